#include "account/mailaccount.h"

#include "text/displaytext.h"

#include <QHostAddress>

namespace {

// The user's text inside an error message: quoted, safe to show, short.
QString quoted(const QString &text)
{
    return QLatin1Char('"') + DisplayText::sanitized(text, 100) + QLatin1Char('"');
}

bool isControl(QChar c)
{
    const char16_t u = c.unicode();
    // C0 controls, DEL and the C1 range: U+0085 is refused although it lies above ASCII.
    return u < 0x20 || (u >= 0x7f && u <= 0x9f);
}

bool validHostName(const QString &host)
{
    // 253 is the longest DNS name in text form. Beyond length, only blanks, controls and
    // characters with a meaning in the Host syntax are refused; non-ASCII letters pass.
    if (host.isEmpty() || host.size() > 253)
        return false;
    for (QChar c : host) {
        if (c.isSpace() || c == QLatin1Char('/') || c == QLatin1Char('@') ||
            c == QLatin1Char('[') || c == QLatin1Char(']') || c == QLatin1Char(':') || isControl(c))
            return false;
    }
    return true;
}

bool isIpv6Address(const QString &text)
{
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv6Protocol;
}

} // namespace

bool HostSpec::parsePort(const QString &text, quint16 *port)
{
    // Five digits at most keep value at or below 99999, so the sum below cannot overflow before
    // the range test. Leading zeros count: "00110" is 110, "000110" is refused.
    if (text.isEmpty() || text.size() > 5)
        return false;
    uint value = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        value = value * 10 + uint(c.unicode() - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    *port = quint16(value);
    return true;
}

bool parsePortField(const QString &text, quint16 *port, QString *error)
{
    const QString field = text.trimmed();
    // The service names are compared first, since parsePort takes digits only.
    if (field.compare(QLatin1String("pop3"), Qt::CaseInsensitive) == 0) {
        *port = 110;
        return true;
    }
    if (field.compare(QLatin1String("pop3s"), Qt::CaseInsensitive) == 0) {
        *port = 995;
        return true;
    }
    // parsePort writes *port only on success, which keeps the caller's value on a refusal.
    if (HostSpec::parsePort(field, port))
        return true;
    if (error)
        *error = QStringLiteral("Not a port number (1 to 65535): \"%1\"")
                     .arg(DisplayText::sanitized(text, 20));
    return false;
}

bool HostSpec::applyPortField(const QString &text)
{
    // The field is not even read when it would not apply, so any text in it gives true.
    if (!takesPortField())
        return true;
    // explicitPort stays false, so a later applyDefaultPort still replaces this port.
    return parsePortField(text, &port, nullptr);
}

void HostSpec::applyDefaultPort(quint16 defaultPort)
{
    if (takesPortField())
        port = defaultPort;
}

bool HostSpec::parse(const QString &text, HostSpec *out, QString *error)
{
    auto failWith = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    // Every refusal returns before *out is written, so the caller's spec survives a failed parse.
    HostSpec spec;
    QString rest = text.trimmed();
    // Trimming came first: a line end after the host is dropped, while a tab inside it is refused.
    for (QChar c : rest) {
        if (isControl(c))
            return failWith(QStringLiteral("Control characters in the host %1").arg(quoted(text)));
    }
    if (rest.startsWith(QLatin1String("pop3s://"), Qt::CaseInsensitive)) {
        spec.security = Security::ImplicitTls;
        spec.port = 995;
        rest = rest.mid(8);
    } else if (rest.startsWith(QLatin1String("pop3://"), Qt::CaseInsensitive)) {
        rest = rest.mid(7);
    } else if (rest.contains(QLatin1String("://"))) {
        return failWith(QStringLiteral("Unknown scheme in %1; use host, host:port or "
                                       "pop3s://host[:port]")
                            .arg(quoted(text)));
    }
    // A URL's one trailing slash is harmless; any other names a path, which POP3 has not.
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    if (rest.isEmpty())
        return failWith(QStringLiteral("No host given"));
    if (rest.contains(QLatin1Char('/')))
        return failWith(QStringLiteral("Unexpected \"/\" in the host %1").arg(quoted(text)));

    QString portText;
    bool portGiven = false;
    if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
        if (close < 0)
            return failWith(
                QStringLiteral("Missing \"]\" after the IPv6 address in %1").arg(quoted(text)));
        // For "[::1]:1100" close is 4: the host is the 3 characters "::1", after is ":1100" and
        // the port text "1100".
        spec.host = rest.mid(1, close - 1);
        const QString after = rest.mid(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(QLatin1Char(':')))
                return failWith(QStringLiteral("Unexpected text after the IPv6 address in %1")
                                    .arg(quoted(text)));
            portText = after.mid(1);
            portGiven = true;
        }
        if (!isIpv6Address(spec.host))
            return failWith(
                QStringLiteral("Not an IPv6 address in brackets: %1").arg(quoted(text)));
    } else if (rest.contains(QLatin1Char('[')) || rest.contains(QLatin1Char(']'))) {
        return failWith(QStringLiteral("Unexpected \"[\" or \"]\" in the host %1; an IPv6 "
                                       "address with a port is written [address]:port")
                            .arg(quoted(text)));
    } else if (rest.count(QLatin1Char(':')) > 1) {
        // A bare IPv6 address names no port; anything else with two colons is a typo.
        if (!isIpv6Address(rest))
            return failWith(QStringLiteral("Not a host, host:port or IPv6 address: %1; an IPv6 "
                                           "address with a port is written [address]:port")
                                .arg(quoted(text)));
        spec.host = rest;
    } else {
        // At most one colon is left here, so it can only separate host and port.
        const qsizetype colon = rest.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            spec.host = rest.left(colon);
            portText = rest.mid(colon + 1);
            portGiven = true;
        } else {
            spec.host = rest;
        }
        if (!validHostName(spec.host))
            return failWith(spec.host.isEmpty()
                                ? QStringLiteral("No host given")
                                : QStringLiteral("Not a host name: %1").arg(quoted(spec.host)));
    }
    // portGiven is kept apart from portText so that "host:" is an error instead of quietly taking
    // the default port.
    if (portGiven) {
        if (portText.isEmpty())
            return failWith(QStringLiteral("No port after \":\" in %1").arg(quoted(text)));
        if (!parsePort(portText, &spec.port))
            return failWith(
                QStringLiteral("Not a port number (1 to 65535): %1").arg(quoted(portText)));
        // Set for "host:110" too: a port equal to the default still keeps later defaults out.
        spec.explicitPort = true;
    }
    if (out)
        *out = spec;
    return true;
}

QString HostSpec::key() const
{
    // Lower case makes "Mail.example" and "mail.example" one key; brackets keep an IPv6 address's
    // colons apart from the port's, as in "[::1]:995". Security is not part of the key.
    const QString h = host.toLower();
    if (h.contains(QLatin1Char(':')))
        return QLatin1Char('[') + h + QStringLiteral("]:") + QString::number(port);
    return h + QLatin1Char(':') + QString::number(port);
}

bool MailAccount::setHost(const QString &hostText, quint16 defaultPort, QString *error)
{
    // Stored before parsing and server cleared, so a failure keeps the typed text but never the
    // previous server.
    host = hostText;
    server = HostSpec();
    HostSpec parsed;
    if (!HostSpec::parse(hostText, &parsed, error))
        return false;
    parsed.applyDefaultPort(defaultPort);
    server = parsed;
    return true;
}

bool MailAccount::serverFromHost() const
{
    HostSpec typed;
    if (!HostSpec::parse(host, &typed, nullptr))
        return false;
    // The port is compared only when the text names one, since setHost may have put any
    // defaultPort into server. Host names compare case-sensitively, as parse keeps their case.
    return typed.host == server.host && typed.security == server.security &&
           typed.explicitPort == server.explicitPort &&
           (!typed.explicitPort || typed.port == server.port);
}
