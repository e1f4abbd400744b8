#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>

// How long the event loop of the thread it lives on stalls: a precise timer ticks every
// interval, and each gap between two ticks is kept. The gap still open at stop() counts too, so
// a stall that lasts to the end is not missed.
class StallMeter : public QObject
{
public:
    explicit StallMeter(int intervalMs = 10);

    void start();
    void stop();

    double worstMs() const;
    double percentileMs(double p) const; // p in [0, 1]
    int ticks() const { return int(m_gaps.size()); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    QList<qint64> m_gaps; // nanoseconds
};

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), -1 where there is none.
qint64 processStatusKb(const char *field);

// The resident size in MiB after giving freed memory back to the system where the C library
// can, so what is measured is what is still held.
double residentMiBAfterTrim();
