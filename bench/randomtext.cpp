/*
 * Draws words and domains from the caller's generator. Each call advances it, so a seed repeats
 * the text only while the calls keep their order and arguments.
 */
#include "randomtext.h"

namespace RandomText {

QByteArray word(QRandomGenerator &rng, int minLen, int maxLen)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const int n = minLen + rng.bounded(maxLen - minLen + 1);
    QByteArray w;
    for (int i = 0; i < n; ++i)
        w += letters[rng.bounded(36)];
    return w;
}

QByteArray domain(QRandomGenerator &rng)
{
    static const char *const tlds[] = {"com", "net", "org", "de", "info", "biz", "co.uk"};
    return word(rng, 4, 12) + "." + tlds[rng.bounded(7)];
}

} // namespace RandomText
