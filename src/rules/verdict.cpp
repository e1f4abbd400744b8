/*
 * Reads the spam filter's verdict out of a header block in two stages. One pass over the fields
 * stores the first value met for each of seven names, in arrays that share one index. The flag,
 * the score and the SCL are then worked out from those values by fixed position, so the order of
 * the names is part of the logic. The helpers above do the text tests without case and the number
 * reading.
 */
#include "verdict.h"

#include <array>
#include <charconv>

namespace {

// The word must end the value or be followed by a separator: "Yes, score=7" and "YES" match "yes",
// while "yesterday" does not. An empty value matches no word, so an absent field needs no test of
// its own.
bool startsWithWord(QByteArrayView value, QByteArrayView w)
{
    if (value.size() < w.size() || qstrnicmp(value.data(), w.data(), std::size_t(w.size())) != 0)
        return false;
    if (value.size() == w.size())
        return true;
    const char next = value[w.size()];
    return next == ',' || next == ' ' || next == '\t' || next == ';';
}

// "-"? digits ( "." digits )?
bool isPlainDecimal(QByteArrayView n)
{
    // For "-12.34" the digits start at 1, the first loop stops at the point at 3, and the second
    // runs from 4 to the end at 6. Digits are needed on both sides of a point, so ".5" and "5."
    // are refused here.
    qsizetype i = n.startsWith('-') ? 1 : 0;
    const qsizetype intFrom = i;
    while (i < n.size() && n[i] >= '0' && n[i] <= '9')
        ++i;
    if (i == intFrom)
        return false;
    if (i == n.size())
        return true;
    if (n[i] != '.' || ++i == n.size())
        return false;
    while (i < n.size() && n[i] >= '0' && n[i] <= '9')
        ++i;
    return i == n.size();
}

// The number at the start of text, up to a blank, "," or "/"; nullopt when none is there.
std::optional<double> leadingNumber(QByteArrayView text)
{
    // "5.2/15.0" gives 5.2. A text that begins with a separator, or is empty, leaves e at 0 and
    // yields nullopt.
    qsizetype e = 0;
    while (e < text.size() && text[e] != ' ' && text[e] != '\t' && text[e] != ',' &&
           text[e] != '/' && text[e] != ';')
        ++e;
    if (e == 0)
        return std::nullopt;
    const QByteArrayView number = text.first(e);
    // The usual "-12.34": std::from_chars rounds exactly as toDouble does, without a copy or
    // locale; any other form (exponent, sign "+", "inf"...) goes to toDouble as before.
    if (isPlainDecimal(number)) {
        double v = 0;
        const auto r = std::from_chars(number.data(), number.data() + number.size(), v);
        if (r.ec == std::errc() && r.ptr == number.data() + number.size())
            return v;
    }
    bool ok = false;
    const double v = number.toByteArray().toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return v;
}

// ASCII case-insensitive; lower in lower case.
bool isLower(QByteArrayView value, QByteArrayView lower)
{
    // The whole value has to match, not just its start, so an action such as "no action" stays
    // unflagged.
    if (value.size() != lower.size())
        return false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if ((c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c) != lower[i])
            return false;
    }
    return true;
}

} // namespace

ProviderVerdict ProviderVerdict::read(const HeaderBlock &block)
{
    ProviderVerdict v;
    // The topmost field of each name, found in one pass over the block.
    static const char *const names[] = {"X-Spam-Flag",
                                        "X-Spam-Status",
                                        "X-Spam",
                                        "X-Rspamd-Action",
                                        "X-Spam-Score",
                                        "X-Rspamd-Score",
                                        "X-MS-Exchange-Organization-SCL"};
    constexpr int count = int(sizeof names / sizeof *names);
    // Worked out on the first call and kept for later ones; entry i belongs to names[i].
    static const std::array<uint, count> keys = [] {
        std::array<uint, count> k{};
        for (int i = 0; i < count; ++i)
            k[std::size_t(i)] = HeaderBlock::nameKey(names[i]);
        return k;
    }();
    // A view in found may point into the buffer of the same index, so each name has its own buffer
    // and both arrays live until the end of the function.
    std::array<QByteArrayView, count> found; // unfolded; seen tells whether the field is there
    std::array<QByteArray, count> buffers;   // for the values that were folded
    std::array<bool, count> seen{};
    // Every name begins with "X", which the key holds in lower case.
    constexpr uint firstByte = 0xFF0000, x = uint('x') << 16;
    for (const HeaderBlock::Field &field : block.fields()) {
        if ((field.key & firstByte) != x)
            continue;
        for (int i = 0; i < count; ++i) {
            // The key comparison is a quick filter and sameName confirms the match. The seen test
            // makes the first field met win, so a lower field of the same name cannot replace its
            // value.
            if (field.key != keys[std::size_t(i)] || seen[std::size_t(i)] ||
                !HeaderBlock::sameName(field.name, names[i]))
                continue;
            seen[std::size_t(i)] = true;
            found[std::size_t(i)] = HeaderBlock::unfolded(field.raw, &buffers[std::size_t(i)]);
        }
    }
    const QByteArrayView flag = found[0];
    const QByteArrayView status = found[1];
    const QByteArrayView rspamd = found[2];
    const QByteArrayView action = found[3];
    v.flagged = startsWithWord(flag, "yes") || startsWithWord(status, "yes") ||
                startsWithWord(rspamd, "yes") || isLower(action, "add header") ||
                isLower(action, "rewrite subject") || isLower(action, "reject");

    bool scoreGiven = false;
    if (seen[1]) {
        // "score=" is tried before "hits=", and has to stand at the start or after a separator. In
        // "Yes, score=7.5 required=5.0" it is found at 5, after a blank, and the text from 11 on
        // gives 7.5.
        for (const QByteArrayView key : {QByteArrayView("score="), QByteArrayView("hits=")}) {
            const qsizetype at = status.indexOf(key);
            if (at >= 0 && (at == 0 || status[at - 1] == ' ' || status[at - 1] == ',' ||
                            status[at - 1] == '\t')) {
                // Set before the number is read: a "score=" without a number ends as unreadable
                // instead of letting a score field below answer in its place.
                scoreGiven = true;
                v.score = leadingNumber(status.sliced(at + key.size()));
                break;
            }
        }
    }
    // Positions 4 and 5 are X-Spam-Score and X-Rspamd-Score. The first one present decides,
    // readable or not.
    for (const int i : {4, 5}) {
        if (scoreGiven)
            break;
        if (!seen[std::size_t(i)])
            continue;
        scoreGiven = true;
        v.score = leadingNumber(found[std::size_t(i)]);
    }
    v.scoreUnreadable = scoreGiven && !v.score;

    if (seen[6]) {
        bool ok = false;
        const int n = found[6].toByteArray().toInt(&ok);
        // "5" sets scl; "10" or a text that is no number sets only sclUnreadable. Without the
        // field, neither is set.
        if (ok && n >= -1 && n <= 9)
            v.scl = n;
        else
            v.sclUnreadable = true;
    }
    return v;
}
