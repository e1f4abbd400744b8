#include "verdict.h"

#include <array>

namespace {

bool startsWithWord(const QByteArray &value, QByteArrayView w)
{
    if (value.size() < w.size() || qstrnicmp(value.constData(), w.data(), w.size()) != 0)
        return false;
    if (value.size() == w.size())
        return true;
    const char next = value.at(w.size());
    return next == ',' || next == ' ' || next == '\t' || next == ';';
}

// The number at the start of text, up to a blank, "," or "/"; nullopt when none is there.
std::optional<double> leadingNumber(QByteArrayView text)
{
    qsizetype e = 0;
    while (e < text.size() && text[e] != ' ' && text[e] != '\t' && text[e] != ',' &&
           text[e] != '/' && text[e] != ';')
        ++e;
    bool ok = false;
    const double v = text.first(e).toByteArray().toDouble(&ok);
    if (!ok || e == 0)
        return std::nullopt;
    return v;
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
    static const std::array<uint, count> keys = [] {
        std::array<uint, count> k{};
        for (int i = 0; i < count; ++i)
            k[std::size_t(i)] = HeaderBlock::nameKey(names[i]);
        return k;
    }();
    std::array<QByteArray, count> found; // null where the field is not there
    std::array<bool, count> seen{};
    // Every name begins with "X", which the key holds in lower case.
    constexpr uint firstByte = 0xFF0000, x = uint('x') << 16;
    for (const HeaderBlock::Field &field : block.fields()) {
        if ((field.key & firstByte) != x)
            continue;
        for (int i = 0; i < count; ++i) {
            if (field.key != keys[std::size_t(i)] || seen[std::size_t(i)] ||
                qstrnicmp(field.name.data(), names[i], std::size_t(field.name.size())) != 0)
                continue;
            seen[std::size_t(i)] = true;
            found[std::size_t(i)] = HeaderBlock::unfold(field.raw);
        }
    }
    const QByteArray &flag = found[0];
    const QByteArray &status = found[1];
    const QByteArray &rspamd = found[2];
    const QByteArray action = found[3].toLower();
    v.flagged = startsWithWord(flag, "yes") || startsWithWord(status, "yes") ||
                startsWithWord(rspamd, "yes") || action == "add header" ||
                action == "rewrite subject" || action == "reject";

    bool scoreGiven = false;
    if (!status.isNull()) {
        for (const char *key : {"score=", "hits="}) {
            const qsizetype at = status.indexOf(key);
            if (at >= 0 && (at == 0 || status.at(at - 1) == ' ' || status.at(at - 1) == ',' ||
                            status.at(at - 1) == '\t')) {
                scoreGiven = true;
                v.score = leadingNumber(QByteArrayView(status).sliced(at + qstrlen(key)));
                break;
            }
        }
    }
    for (const int i : {4, 5}) {
        if (scoreGiven)
            break;
        const QByteArray &field = found[std::size_t(i)];
        if (field.isNull())
            continue;
        scoreGiven = true;
        v.score = leadingNumber(field);
    }
    v.scoreUnreadable = scoreGiven && !v.score;

    const QByteArray &scl = found[6];
    if (!scl.isNull()) {
        bool ok = false;
        const int n = scl.toInt(&ok);
        if (ok && n >= -1 && n <= 9)
            v.scl = n;
        else
            v.sclUnreadable = true;
    }
    return v;
}
