/*
 * Measures event-loop stalls and reads the process's memory use from procfs. start() resets the
 * gap list and the clock, the timer's handler appends the nanoseconds since the previous tick, and
 * stop() appends the last gap; worstMs() and percentileMs() then turn that shared list into
 * milliseconds. Separately, residentMiBAfterTrim() builds on processStatusKb().
 */
#include "stallmeter.h"

#include <QFile>

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

StallMeter::StallMeter(int intervalMs)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(intervalMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        const qint64 now = m_clock.nsecsElapsed();
        m_gaps.append(now - m_last);
        m_last = now;
    });
}

void StallMeter::start()
{
    m_gaps.clear();
    m_clock.start();
    m_last = 0;
    m_timer.start();
}

void StallMeter::stop()
{
    m_timer.stop();
    if (m_clock.isValid())
        m_gaps.append(m_clock.nsecsElapsed() - m_last);
}

double StallMeter::worstMs() const
{
    return m_gaps.isEmpty() ? 0 : *std::max_element(m_gaps.begin(), m_gaps.end()) / 1e6;
}

double StallMeter::percentileMs(double p) const
{
    if (m_gaps.isEmpty())
        return 0;
    QList<qint64> sorted = m_gaps;
    std::sort(sorted.begin(), sorted.end());
    // With 10 gaps, p = 0.5 picks index 5; p = 1 gives 10, which the clamp brings back to 9.
    return sorted[qMin(sorted.size() - 1, qsizetype(sorted.size() * p))] / 1e6;
}

qint64 processStatusKb(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray &l : lines) {
        if (l.startsWith(field))
            return l.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

double residentMiBAfterTrim()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    const qint64 kb = processStatusKb("VmRSS:");
    return kb < 0 ? -1 : kb / 1024.0;
}
