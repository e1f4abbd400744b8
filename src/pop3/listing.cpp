/*
 * Splits one listing line into words and converts them under strict bounds, writing the caller's
 * outputs only when both words are good.
 */
#include "listing.h"

#include <QList>

#include <limits>

namespace {

bool digits(const QByteArray &text, qint64 cap, qint64 *value)
{
    if (text.isEmpty())
        return false;
    qint64 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const int d = c - '0';
        // Tests before multiplying, so v cannot overflow: with cap 2147483647 and v 214748364, a
        // next digit 7 passes and 8 is refused.
        if (v > (cap - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

bool messageNumber(const QByteArray &text, int *number)
{
    qint64 n = 0;
    if (!digits(text, std::numeric_limits<int>::max(), &n) || n < 1)
        return false;
    *number = int(n);
    return true;
}

} // namespace

bool Pop3Listing::sizeLine(const QByteArray &line, int *number, qint64 *size)
{
    // simplified() folds runs of blanks and tabs, so "1  120" has two words; an empty line yields
    // one empty word and fails.
    const QList<QByteArray> words = line.simplified().split(' ');
    int n = 0;
    qint64 s = 0;
    if (words.size() < 2 || !messageNumber(words[0], &n) ||
        !digits(words[1], std::numeric_limits<qint64>::max(), &s))
        return false;
    *number = n;
    *size = s;
    return true;
}

bool Pop3Listing::uidLine(const QByteArray &line, int *number, QByteArray *uid)
{
    const QList<QByteArray> words = line.simplified().split(' ');
    int n = 0;
    if (words.size() < 2 || !messageNumber(words[0], &n) || words[1].isEmpty() ||
        words[1].size() > MaxUidLength)
        return false;
    *number = n;
    *uid = words[1];
    return true;
}
