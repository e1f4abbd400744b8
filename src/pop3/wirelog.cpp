/*
 * Masks the secret part of outgoing POP3 lines and of replies that echo it, and logs single lines;
 * write masks nothing, so callers pass it text already masked.
 */
#include "wirelog.h"

#include "log/logging.h"
#include "text/displaytext.h"

namespace {

constexpr int WireLineLimit = 512;

bool commandIs(const QByteArray &line, const char *verb)
{
    // The blank after the verb is required, so a bare "PASS" does not match.
    const qsizetype n = qsizetype(qstrlen(verb));
    return line.size() > n && line.at(n) == ' ' &&
           line.left(n).compare(verb, Qt::CaseInsensitive) == 0;
}

} // namespace

QByteArray WireLog::shownCommand(const QByteArray &line, bool saslResponse)
{
    if (saslResponse)
        return line.isEmpty() ? QByteArray() : QByteArrayLiteral("****");
    if (commandIs(line, "PASS"))
        return line.left(4) + " ****";
    if (commandIs(line, "APOP")) {
        // "APOP user digest": the digest stands for the password.
        const qsizetype blank = line.lastIndexOf(' ');
        if (blank > 5)
            return line.left(blank) + " ****";
    }
    if (commandIs(line, "AUTH")) {
        // "AUTH mechanism [initial-response]": the mechanism may be shown, the rest not.
        const qsizetype blank = line.indexOf(' ', 5);
        if (blank >= 0)
            return line.left(blank) + " ****";
    }
    return line;
}

QByteArray WireLog::withoutSecret(const QByteArray &reply, const QByteArray &line,
                                  const QByteArray &shown)
{
    // The mask begins where the secret began: "PASS abc" is shown as "PASS ****", so at is 5 and
    // mid(5) gives "abc".
    const qsizetype at = shown.indexOf("****");
    // "PASS " with nothing after it has at equal to its size 5, leaving no secret to search for.
    if (line == shown || at < 0 || at >= line.size())
        return reply;
    const QByteArray secret = line.mid(at);
    QByteArray safe = reply;
    return safe.replace(secret, "****");
}

void WireLog::write(bool outgoing, const QByteArray &line)
{
    qCDebug(lcPop3Wire).noquote() << QLatin1String(outgoing ? "> " : "< ") +
                                         DisplayText::fromBytes(line, WireLineLimit);
}
