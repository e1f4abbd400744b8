/*
 * Keeps three parallel lists with one entry per accepted pair, the two raw figures and their
 * ratio, and works out medians, range and verdict from them on demand. alternate fills a Pairs
 * from two callbacks and leaves out pairs with an unusable figure, so count() can end below the
 * number asked for. The verdict therefore checks the count before it looks at the median.
 */
#include "pairs.h"

#include <algorithm>

namespace {

double medianOf(QList<double> v)
{
    if (v.isEmpty())
        return 0;
    // v is a copy, so sorting leaves the caller's run order alone. Sorted {1, 3, 4} gives v[1] =
    // 3; {1, 3, 4, 8} gives (3 + 4) / 2 = 3.5.
    std::sort(v.begin(), v.end());
    const qsizetype n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

void Pairs::add(double program, double yardstick)
{
    m_program << program;
    m_yardstick << yardstick;
    // The floor keeps the ratio finite when a yardstick of 0 is added directly.
    m_ratios << program / std::max(yardstick, 1e-9);
}

double Pairs::median() const
{
    return medianOf(m_ratios);
}

double Pairs::low() const
{
    return m_ratios.isEmpty() ? 0 : *std::min_element(m_ratios.begin(), m_ratios.end());
}

double Pairs::high() const
{
    return m_ratios.isEmpty() ? 0 : *std::max_element(m_ratios.begin(), m_ratios.end());
}

double Pairs::programMedian() const
{
    return medianOf(m_program);
}

double Pairs::yardstickMedian() const
{
    return medianOf(m_yardstick);
}

QString Pairs::text(const QString &unit) const
{
    if (m_ratios.isEmpty())
        return QStringLiteral("no pair finished");
    return QStringLiteral("%1x (%2-%3, %4 pairs; medians %5 %7 against %6 %7)")
        .arg(median(), 0, 'f', 2)
        .arg(low(), 0, 'f', 2)
        .arg(high(), 0, 'f', 2)
        .arg(count())
        .arg(programMedian(), 0, 'f', 0)
        .arg(yardstickMedian(), 0, 'f', 0)
        .arg(unit);
}

bool Pairs::within(double target) const
{
    return count() >= DefaultCount && median() <= target;
}

QString Pairs::verdict(double target) const
{
    if (count() < DefaultCount)
        return QStringLiteral("MISSED (only %1 pairs)").arg(count());
    return within(target) ? QStringLiteral("met") : QStringLiteral("MISSED");
}

Pairs alternate(int count, const std::function<double()> &program,
                const std::function<double()> &yardstick, int *failures)
{
    Pairs pairs;
    for (int i = 0; i < count; ++i) {
        double p = 0;
        double y = 0;
        if (i % 2 == 0) {
            p = program();
            y = yardstick();
        } else {
            y = yardstick();
            p = program();
        }
        // A program figure of 0 is accepted, but a yardstick of 0 is not, since it is the divisor.
        if (p < 0 || y <= 0) {
            if (failures)
                ++*failures;
            continue;
        }
        pairs.add(p, y);
    }
    return pairs;
}

int pairsFromArguments(const QStringList &arguments)
{
    const qsizetype at = arguments.indexOf(QStringLiteral("--pairs"));
    // toInt() gives 0 for text that is no number, so "--pairs x" runs one pair.
    if (at >= 0 && at + 1 < arguments.size())
        return std::max(1, arguments.at(at + 1).toInt());
    return Pairs::DefaultCount;
}
