#pragma once

#include <QByteArray>
#include <QString>

// Where and how to reach a POP3 server, parsed from the one "Host" text the user types:
//   host            port 110, upgraded with STLS when the server offers it
//   host:port       the same on another port
//   pop3s://host[:port]   TLS from the first byte, port 995 by default
// IPv6 literals are written in brackets: [::1]:1100; a bare one (no port) only when it parses as
// an IPv6 address. Control characters, and "/", "[" or "]" anywhere else, are syntax errors.
struct HostSpec
{
    enum class Security
    {
        PlainOrStls,
        ImplicitTls
    };

    QString host;
    quint16 port = 110;
    Security security = Security::PlainOrStls;
    bool explicitPort = false; // the text named a port

    // Parses the Host text; on a syntax error returns false and says why, naming the text (made
    // safe to show).
    static bool parse(const QString &text, HostSpec *out, QString *error);
    // A port number: decimal digits only, 1 to 65535.
    static bool parsePort(const QString &text, quint16 *port);
    // A front end's Port field, for a Host text that names no port: a port number, or the
    // service names "pop3" (110) and "pop3s" (995), blanks around allowed. It applies to a plain
    // host only; a "pop3s://" text without a port keeps 995, a text with a port keeps that.
    // False, the spec unchanged, when the field is none of these and would apply.
    bool applyPortField(const QString &text);
    // The same with a port already read from its field (parsePortField).
    void applyDefaultPort(quint16 defaultPort);
    // Whether a Port field would change this spec (a plain host naming no port).
    bool takesPortField() const { return !explicitPort && security == Security::PlainOrStls; }
    // Stable text for keying trust decisions: "host:port".
    QString key() const;
};

// A front end's Port field read once, where it is typed: a port number 1 to 65535, or the
// service names "pop3" (110) and "pop3s" (995), blanks around allowed. False with *error
// ("Not a port number (1 to 65535): "...""), *port unchanged, for anything else.
bool parsePortField(const QString &text, quint16 *port, QString *error);

// What the client trusts beyond the system's CA store. Nothing else is ever accepted silently.
struct TlsTrust
{
    QString caFile; // extra CA certificate(s), PEM; empty for none
    QByteArray
        pinnedSha256; // SHA-256 of one server certificate (DER), raw 32 bytes; empty for none
    bool requireTls = false; // refuse to send the password over a connection without TLS
    // This host and port spoke TLS (STLS) before: a plain session without STLS is refused.
    bool spokeTlsBefore = false;
};

// One mailbox as every client reaches it: the server (host, port, security), the user, how the
// user signs in, and what the connection trusts. The window, the CLI, the settings' accounts and
// the session all hand this over; the secret itself (password or access token) is not in it and
// goes to the session on its own.
//
// `host` is the Host text as typed and stored: it names the mailbox in the program's own stores
// (deleted-messages log, judged memory, login delays), so it stays exactly as the user wrote it.
// `server` is that text parsed once, by setHost; a text that does not parse leaves it empty and
// the session's open() says why.
struct MailAccount
{
    enum class SignIn
    {
        Password,
        Token, // an OAuth2 access token over SASL (saslMechanism)
    };

    QString host;
    HostSpec server;
    QString user;
    SignIn signIn = SignIn::Password;
    QByteArray saslMechanism = "XOAUTH2"; // for a token: "XOAUTH2" or "OAUTHBEARER"
    TlsTrust trust;

    // Sets host and parses it into server; a plain host naming no port takes defaultPort.
    // False with *error (if given), server cleared, when the text does not parse.
    bool setHost(const QString &hostText, quint16 defaultPort = 110, QString *error = nullptr);
    // Whether host parsed (setHost gave true).
    bool hasServer() const { return !server.host.isEmpty(); }
    // Whether server is what host names (its port aside where the text names none): false
    // when host was set again by hand after it was parsed.
    bool serverFromHost() const;
};
