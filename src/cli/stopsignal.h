#pragma once

#include <QObject>

class QSocketNotifier;

// Ctrl-C (SIGINT, and SIGTERM) as an event: the signal handler only writes one byte into a
// pipe; a socket notifier on the other end emits `stopRequested` from the event loop, also from
// the nested loops a client operation waits in. One instance per process.
class StopSignal : public QObject
{
    Q_OBJECT
public:
    explicit StopSignal(QObject *parent = nullptr);
    ~StopSignal() override;

    bool isValid() const { return m_notifier != nullptr; }

signals:
    void stopRequested();

private:
    void readPipe();

    QSocketNotifier *m_notifier = nullptr;
};
