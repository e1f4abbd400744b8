#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

// One network connection as the system reports it at one moment.
struct ConnectionState
{
    QString name;           // identity of the connection (on Linux the interface name)
    bool connected = false; // usable now for reaching a mail server
};

// Where the notifier reads the machine's connections from. The real one reads the system
// (systemconnectionsource.h); tests feed their own sequences.
class ConnectionSource
{
public:
    virtual ~ConnectionSource() = default;

    // Fills `out` with the connections that exist now, each with its state, and returns true.
    // Returns false when the system cannot be read at this moment; `out` is then undefined and
    // the caller must not take it as "no connections".
    virtual bool read(QList<ConnectionState> &out) = 0;
};

// The main window's connection notifier: polls a ConnectionSource and
// raises one event per connection that came up or went down.
//
// Contract:
//  - start() takes the first view: the connections present then, with their states, raise
//    nothing by themselves. It then polls every pollInterval() ms (1000 by default) while
//    enabled. stop() ends polling; a later start() takes a fresh first view.
//  - Each poll compares the new list with the last one, by name:
//      connected(name)    for a connection now connected that was not connected at the last
//                         poll, or was not there at all;
//      disconnected(name) for a connection connected at the last poll that is now in another
//                         state or gone.
//    Several changes in one poll raise one event each. Within a poll all disconnects come
//    before all connects, so a link that is replaced by another in one poll leaves the
//    listeners in the "connected" state.
//  - A poll whose read fails changes nothing: the last good view stays, no event is raised.
//    When the first view cannot be read, the first good read later takes its place (raising
//    nothing), so a connection that was up all along never passes for a new one.
//  - Listeners may do anything in their slots, including running nested event loops; a poll
//    that comes due while an earlier one is still delivering its events is skipped.
class ConnectionNotifier : public QObject
{
    Q_OBJECT
public:
    // Takes the source; with none, the system's own (createSystemConnectionSource()).
    explicit ConnectionNotifier(std::unique_ptr<ConnectionSource> source = nullptr,
                                QObject *parent = nullptr);
    ~ConnectionNotifier() override;

    // Replaces the source; the next first view or poll reads the new one. For tests and for
    // platforms that pick their source late.
    void setSource(std::unique_ptr<ConnectionSource> source);

    int pollInterval() const { return m_timer.interval(); }
    void setPollInterval(int ms);

    bool isEnabled() const { return m_timer.isActive(); }
    void start();
    void stop();

    // Takes the first view now without starting the timer; poll() then compares with it.
    // start() calls it; tests call both directly.
    void takeFirstView();
    // One poll now, as the timer would run it.
    void poll();

    // The view of the last good read (for display and tests).
    QList<ConnectionState> lastView() const { return m_last; }

signals:
    void connected(const QString &name);
    void disconnected(const QString &name);

private:
    std::unique_ptr<ConnectionSource> m_source;
    QList<ConnectionState> m_last;
    QTimer m_timer;
    bool m_haveView = false;
    bool m_inPoll = false;
};
