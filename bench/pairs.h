#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// A program against its yardstick on a shared machine, where one timing says little: the two
// run one after the other, pair by pair (each pair in the other order than the last, so a load
// that comes and goes weighs on both alike), and the figure is the median of the per-pair
// ratios with their range. Verdicts come only from that median.
class Pairs
{
public:
    static constexpr int DefaultCount = 7;

    void add(double program, double yardstick);
    int count() const { return int(m_ratios.size()); }
    double median() const;
    double low() const;
    double high() const;
    double programMedian() const;
    double yardstickMedian() const;

    // "1.12x (1.05-1.30, 7 pairs; medians 650 ms against 580 ms)"
    QString text(const QString &unit = QStringLiteral("ms")) const;
    // The median ratio at most target, over at least DefaultCount pairs.
    bool within(double target) const;
    // "met" or "MISSED" against a ratio of at most target.
    QString verdict(double target) const;

private:
    QList<double> m_ratios;
    QList<double> m_program;
    QList<double> m_yardstick;
};

// Runs count pairs of program and yardstick, the order flipped every pair. Each returns its
// figure, or a negative number for a run that went wrong: that pair is left out and counted in
// *failures.
Pairs alternate(int count, const std::function<double()> &program,
                const std::function<double()> &yardstick, int *failures);

// "--pairs N" among the arguments, else DefaultCount; never fewer than DefaultCount unless
// asked for with --pairs.
int pairsFromArguments(const QStringList &arguments);
