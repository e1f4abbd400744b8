/*
 * Turns connection events and timer ticks into the two signals that ask for a clean. Connection
 * events start or stop the timers, the repeating ticks count up to the length set by the user, and
 * a due clean passes through dispatch, which drops it during a run or picks the signal. A clean by
 * size takes one more timer before its signal goes out.
 */
#include "schedule/cleaningschedule.h"

#include <QTimer>

#include <optional>

namespace {

QTimer *makeTimer(QObject *parent, int interval, bool singleShot)
{
    auto *t = new QTimer(parent);
    t->setInterval(interval);
    t->setSingleShot(singleShot);
    return t;
}

// Starting a running timer must not restart its phase: a second connect in the same second
// leaves the start delay where it is.
void startIfStopped(QTimer *timer)
{
    if (!timer->isActive())
        timer->start();
}

// An empty text is no number and gives nullopt. The result is 64 bits wide so that multiplying any
// int of minutes by 60 cannot overflow.
std::optional<qint64> wholeNumber(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace

CleaningSchedule::CleaningSchedule(QObject *parent) : CleaningSchedule(Intervals(), parent) {}

CleaningSchedule::CleaningSchedule(const Intervals &intervals, QObject *parent)
    : QObject(parent), m_connectDelay(makeTimer(this, intervals.connectDelay, true)),
      m_period(makeTimer(this, intervals.period, false)),
      m_connectWait(makeTimer(this, intervals.connectWait, false)),
      m_sizeClean(makeTimer(this, intervals.sizeClean, true))
{
    connect(m_connectDelay, &QTimer::timeout, this, &CleaningSchedule::connectDelayTick);
    connect(m_period, &QTimer::timeout, this, &CleaningSchedule::periodTick);
    connect(m_connectWait, &QTimer::timeout, this, &CleaningSchedule::connectWaitTick);
    connect(m_sizeClean, &QTimer::timeout, this, &CleaningSchedule::sizeCleanTick);
}

void CleaningSchedule::connectionUp()
{
    const Settings s = settings();
    // The start delay and the wait exclude each other; the period is independent and may run
    // beside either.
    if (s.cleanOnConnect && !s.waitAfterConnect)
        startIfStopped(m_connectDelay);
    if (s.cleanOnConnect && s.waitAfterConnect)
        startIfStopped(m_connectWait);
    if (s.cleanPeriodically) {
        m_periodCount = 0;
        startIfStopped(m_period);
    }
}

void CleaningSchedule::connectionDown()
{
    m_periodCount = 0;
    m_waitCount = 0;
    m_period->stop();
    cancelConnectStart();
}

void CleaningSchedule::startPeriodIfLan()
{
    const Settings s = settings();
    if (s.cleanPeriodically && s.lanUser)
        startIfStopped(m_period);
}

void CleaningSchedule::startPeriod()
{
    m_period->start();
}

void CleaningSchedule::stopPeriod()
{
    m_period->stop();
    m_periodCount = 0;
}

void CleaningSchedule::cancelConnectStart()
{
    // A start delay or wait that outlives its connection would only fail to connect.
    m_connectDelay->stop();
    m_connectWait->stop();
    m_waitCount = 0;
}

void CleaningSchedule::stopWait()
{
    m_connectWait->stop();
    m_waitCount = 0;
}

void CleaningSchedule::resetCounts()
{
    m_periodCount = 0;
    m_waitCount = 0;
}

void CleaningSchedule::dispatch()
{
    // A clean dropped here is not queued. By size, the signal waits for sizeCleanTick.
    if (running())
        return;
    if (settings().bySize)
        startIfStopped(m_sizeClean);
    else
        emit cleanDue();
}

void CleaningSchedule::connectDelayTick()
{
    // A clean on connect puts the next periodic one a full period away.
    m_periodCount = 0;
    m_connectDelay->stop();
    dispatch();
}

void CleaningSchedule::periodTick()
{
    ++m_periodCount;
    const std::optional<qint64> minutes = wholeNumber(settings().minutes);
    // With ticks of 1000 ms, "5" is reached at count 300, after five minutes. The count goes back
    // to 0 before dispatch, so a clean skipped because of a run waits a whole period again.
    if (minutes && m_periodCount == *minutes * 60) {
        m_periodCount = 0;
        dispatch();
    }
}

void CleaningSchedule::connectWaitTick()
{
    ++m_waitCount;
    const std::optional<qint64> seconds = wholeNumber(settings().seconds);
    if (seconds && m_waitCount == *seconds) {
        // The timer repeats, so it is stopped here to give one clean per connect; the cleared
        // count lets the next wait start from 0.
        m_connectWait->stop();
        m_waitCount = 0;
        dispatch();
    }
}

void CleaningSchedule::sizeCleanTick()
{
    m_sizeClean->stop();
    m_periodCount = 0;
    // Asked again because a run may have started since dispatch armed this timer.
    if (!running())
        emit sizeCleanDue();
}
