/*
 * Turns the Host text a user typed into a host, port and security setting, and turns such a spec
 * back into one text key. Parsing peels the text from the outside in: scheme first, then one
 * trailing slash, then the port, and what remains is the host. The work is done on a local spec,
 * so a failure at any stage leaves the caller's output untouched and reports only a reason.
 */
#include "pop3types.h"

namespace {

bool parsePort(const QString &text, quint16 *port)
{
    // Five digits at most keep the value within 99999, so toUInt cannot overflow before the range
    // check.
    if (text.isEmpty() || text.size() > 5)
        return false;
    for (QChar c : text) {
        // isDigit also accepts digits of other scripts; the second test leaves only 0 to 9.
        if (!c.isDigit() || c.unicode() > '9')
            return false;
    }
    const uint value = text.toUInt();
    if (value == 0 || value > 65535)
        return false;
    *port = quint16(value);
    return true;
}

// Colons are not looked for here, since the caller has already split the text at its only one.
bool validHostName(const QString &host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    for (QChar c : host) {
        if (c.isSpace() || c == QLatin1Char('/') || c == QLatin1Char('@') ||
            c == QLatin1Char('[') || c == QLatin1Char(']') || c.unicode() < 0x20)
            return false;
    }
    return true;
}

} // namespace

bool HostSpec::parse(const QString &text, HostSpec *out, QString *error)
{
    auto failWith = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    HostSpec spec;
    QString rest = text.trimmed();
    if (rest.startsWith(QLatin1String("pop3s://"), Qt::CaseInsensitive)) {
        spec.security = Security::ImplicitTls;
        // Set before the port text is read, so a port written in the text replaces it.
        spec.port = 995;
        rest = rest.mid(8);
    } else if (rest.startsWith(QLatin1String("pop3://"), Qt::CaseInsensitive)) {
        rest = rest.mid(7);
    } else if (rest.contains(QLatin1String("://"))) {
        return failWith(QStringLiteral("Unknown scheme in \"%1\"; use host, host:port or "
                                       "pop3s://host[:port]")
                            .arg(text.left(100)));
    }
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    if (rest.isEmpty())
        return failWith(QStringLiteral("No host given"));

    QString portText;
    if (rest.startsWith(QLatin1Char('['))) {
        const int close = rest.indexOf(QLatin1Char(']'));
        if (close < 0)
            return failWith(QStringLiteral("Missing \"]\" after the IPv6 address"));
        // For "[::1]:995" the bracket closes at index 4, so three characters, "::1", are the host
        // and ":995" is left over.
        spec.host = rest.mid(1, close - 1);
        const QString after = rest.mid(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(QLatin1Char(':')))
                return failWith(QStringLiteral("Unexpected text after the IPv6 address"));
            portText = after.mid(1);
            if (portText.isEmpty())
                return failWith(QStringLiteral("No port after \":\""));
        }
        if (spec.host.isEmpty() || !spec.host.contains(QLatin1Char(':')))
            return failWith(QStringLiteral("Not an IPv6 address in brackets"));
    } else if (rest.count(QLatin1Char(':')) > 1) {
        spec.host = rest; // a bare IPv6 address names no port
    } else {
        const int colon = rest.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            spec.host = rest.left(colon);
            portText = rest.mid(colon + 1);
            if (portText.isEmpty())
                return failWith(QStringLiteral("No port after \":\""));
        } else {
            spec.host = rest;
        }
        if (!validHostName(spec.host))
            return failWith(
                spec.host.isEmpty()
                    ? QStringLiteral("No host given")
                    : QStringLiteral("Not a host name: \"%1\"").arg(spec.host.left(100)));
    }
    // Empty here means no port was written, as a colon with nothing after it has already failed;
    // the scheme's port then stands.
    if (!portText.isEmpty()) {
        if (!parsePort(portText, &spec.port))
            return failWith(
                QStringLiteral("Not a port number (1 to 65535): \"%1\"").arg(portText.left(20)));
        spec.explicitPort = true;
    }
    if (out)
        *out = spec;
    return true;
}

QString HostSpec::key() const
{
    const QString h = host.toLower();
    // The brackets keep the port apart from the address: "::1" with 995 gives "[::1]:995".
    if (h.contains(QLatin1Char(':')))
        return QLatin1Char('[') + h + QStringLiteral("]:") + QString::number(port);
    return h + QLatin1Char(':') + QString::number(port);
}
