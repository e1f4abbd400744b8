#include "verdict.h"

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
    const QByteArray flag = block.first("X-Spam-Flag");
    const QByteArray status = block.first("X-Spam-Status");
    const QByteArray rspamd = block.first("X-Spam");
    const QByteArray action = block.first("X-Rspamd-Action").toLower();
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
    for (const char *name : {"X-Spam-Score", "X-Rspamd-Score"}) {
        if (scoreGiven)
            break;
        const QByteArray field = block.first(name);
        if (field.isNull())
            continue;
        scoreGiven = true;
        v.score = leadingNumber(field);
    }
    v.scoreUnreadable = scoreGiven && !v.score;

    const QByteArray scl = block.first("X-MS-Exchange-Organization-SCL");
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
