#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QTimer;

// The automatic-cleaning schedule: when a connection coming up, the period or the wait after a
// connect makes a clean due, and whether it goes by sender or by size.
//
// It owns its four timers, created stopped with the intervals it is given: the start delay
// after a connect (one-shot), the period (repeating, counts periodCount), the wait after a
// connect (repeating, counts waitCount) and the deferred clean by size (one-shot). Their ticks
// are public so tests call them directly. It reads its settings from its owner at the moment it
// decides, as plain values; it knows no widget.
//
// Starting a timer that runs changes nothing (its phase and the counts stay); a one-shot timer
// stops itself first thing in its tick. A minutes or seconds text that is no whole number makes
// its tick end after the count went up: the timer runs on and never cleans. Runs never overlap
// on the one connection: a clean that comes due while a run is in progress is skipped and the
// next one comes on its schedule.
class CleaningSchedule : public QObject
{
    Q_OBJECT
public:
    struct Intervals
    {
        int connectDelay = 2000; // ms, one-shot
        int period = 1000;       // ms, one tick of the period count
        int connectWait = 1000;  // ms, one tick of the wait count
        int sizeClean = 1000;    // ms, one-shot
    };
    // The options the schedule follows, read at each decision.
    struct Settings
    {
        bool cleanOnConnect = false;    // "When I connect to the Internet"
        bool lanUser = false;           // "I'm LAN User"
        bool cleanPeriodically = false; // "Clean my mailbox every"
        bool waitAfterConnect = false;  // "Wait"
        bool bySize = false;            // "Clean by message size" or "Auto delete msgs ..."
        QString minutes;                // the period's length, as picked
        QString seconds;                // the wait's length, as picked
    };

    explicit CleaningSchedule(QObject *parent = nullptr);
    CleaningSchedule(const Intervals &intervals, QObject *parent = nullptr);

    void setSettings(std::function<Settings()> settings) { m_settings = std::move(settings); }
    // Whether a cleaning run (by sender or by size) is in progress; default never.
    void setRunInProgress(std::function<bool()> running) { m_running = std::move(running); }

    QTimer *connectDelayTimer() const { return m_connectDelay; }
    QTimer *periodTimer() const { return m_period; }
    QTimer *connectWaitTimer() const { return m_connectWait; }
    QTimer *sizeCleanTimer() const { return m_sizeClean; }
    qint32 periodCount() const { return m_periodCount; }
    qint32 waitCount() const { return m_waitCount; }

    // A connection came up: the start delay or the wait in dial-up mode; with the period on
    // (in either mode) the period counts anew and its timer starts.
    void connectionUp();
    // A connection went down: the period stops, and a pending start delay or wait ends.
    void connectionDown();
    // A cleaning run started: the period counts anew.
    void runStarted() { m_periodCount = 0; }
    // The period timer starts (if stopped) while the period is on in LAN mode.
    void startPeriodIfLan();
    // The period was turned on in LAN mode: its timer starts.
    void startPeriod();
    // The period, or the mode it ran in, was turned off: its timer stops, its count is 0.
    void stopPeriod();
    // A pending start delay or wait ends (dial-up mode left, the connection gone).
    void cancelConnectStart();
    // The wait was turned off: left running it could never clean (its seconds are gone) and it
    // would keep the next connect from starting a new one.
    void stopWait();
    // Both counts 0, as when the window was made.
    void resetCounts();

    void connectDelayTick();
    void periodTick();
    void connectWaitTick();
    void sizeCleanTick();

signals:
    // A clean by sender is due.
    void cleanDue();
    // The deferred clean by size is due.
    void sizeCleanDue();

private:
    void dispatch();
    bool running() const { return m_running && m_running(); }
    Settings settings() const { return m_settings ? m_settings() : Settings(); }

    QTimer *m_connectDelay;
    QTimer *m_period;
    QTimer *m_connectWait;
    QTimer *m_sizeClean;
    std::function<Settings()> m_settings;
    std::function<bool()> m_running;
    qint32 m_periodCount = 0;
    qint32 m_waitCount = 0;
};
