#pragma once

#include <QByteArray>
#include <QRandomGenerator>

// Generated text for the benchmarks' lists and headers: the same seed gives the same text.
namespace RandomText {

// minLen to maxLen letters and digits.
QByteArray word(QRandomGenerator &rng, int minLen, int maxLen);
// A word and one of a few top-level domains.
QByteArray domain(QRandomGenerator &rng);

} // namespace RandomText
