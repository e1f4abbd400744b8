/*
 * Compares successive readings of the machine's connections by name and emits a signal for each
 * change. start() stores a first reading silently, then the timer drives poll(), with m_last
 * carrying the reading from one poll to the next. m_haveView tells whether m_last is a real
 * reading that can be compared with.
 */
#include "connectionnotifier.h"

#include "systemconnectionsource.h"

#include <QHash>
#include <QScopedValueRollback>

ConnectionNotifier::ConnectionNotifier(std::unique_ptr<ConnectionSource> source, QObject *parent)
    : QObject(parent), m_source(source ? std::move(source) : createSystemConnectionSource())
{
    m_timer.setInterval(1000);
    m_timer.setSingleShot(false);
    connect(&m_timer, &QTimer::timeout, this, &ConnectionNotifier::poll);
}

ConnectionNotifier::~ConnectionNotifier() = default;

void ConnectionNotifier::setSource(std::unique_ptr<ConnectionSource> source)
{
    if (source)
        m_source = std::move(source);
}

void ConnectionNotifier::setPollInterval(int ms)
{
    // A zero interval would fire on each pass of the event loop, so values below 1 become 1 ms.
    m_timer.setInterval(ms > 0 ? ms : 1);
}

void ConnectionNotifier::start()
{
    if (m_timer.isActive())
        return;
    takeFirstView();
    m_timer.start();
}

void ConnectionNotifier::stop()
{
    m_timer.stop();
}

void ConnectionNotifier::takeFirstView()
{
    QList<ConnectionState> now;
    // Unreadable now: the next good read becomes the first view, so a connection that was up
    // all along never passes for a new one.
    m_haveView = m_source->read(now);
    m_last = m_haveView ? now : QList<ConnectionState>();
}

void ConnectionNotifier::poll()
{
    if (m_inPoll)
        return;
    QScopedValueRollback<bool> guard(m_inPoll, true);

    QList<ConnectionState> now;
    if (!m_source->read(now))
        return;
    if (!m_haveView) {
        m_last = now;
        m_haveView = true;
        return;
    }

    QHash<QString, bool> before;
    for (const ConnectionState &c : std::as_const(m_last))
        before.insert(c.name, c.connected);
    QHash<QString, bool> after;
    for (const ConnectionState &c : std::as_const(now))
        after.insert(c.name, c.connected);

    // A name missing from a list counts as not connected: eth0 up and then gone gives
    // disconnected(eth0), while a new name that is down gives nothing. The contains() test keeps a
    // name listed twice to one event.
    QStringList wentDown;
    for (const ConnectionState &c : std::as_const(m_last)) {
        if (c.connected && !after.value(c.name, false) && !wentDown.contains(c.name))
            wentDown.append(c.name);
    }
    QStringList cameUp;
    for (const ConnectionState &c : std::as_const(now)) {
        if (c.connected && !before.value(c.name, false) && !cameUp.contains(c.name))
            cameUp.append(c.name);
    }
    // Stored before the signals go out, so a slot that calls lastView() sees the new state, and a
    // first view taken inside a slot is not overwritten afterwards.
    m_last = now;

    for (const QString &name : std::as_const(wentDown))
        emit disconnected(name);
    for (const QString &name : std::as_const(cameUp))
        emit connected(name);
}
