#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <exception>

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
    // Stable text for keying trust decisions: "host:port".
    QString key() const;
};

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

// One failure of a POP3 operation. The server's text is untrusted: it is kept apart from
// the program's own message, capped in length, and shown only as plain text.
struct Pop3Error : public std::exception
{
    enum class Code
    {
        None,
        HostSyntax,       // the Host text could not be parsed
        ConnectFailed,    // no TCP connection (refused, unreachable, name not found)
        TlsFailed,        // handshake failed or the certificate did not verify
        Timeout,          // the server said nothing within the time limit
        ConnectionClosed, // the server closed the connection, or it was closed before
        ProtocolError,    // a reply that cannot be read: too long, garbage, injected bytes
        ServerError,      // a "-ERR" reply
        Cancelled,        // a wait cut short by Quit (Stop)
        NotConnected,     // an operation other than Quit on a closed connection
    };

    Code code = Code::None;
    QString message;       // the program's own words, safe to show
    QByteArray serverText; // the server's words, capped, for display as plain text only

    // Set for TlsFailed when a certificate was presented: what a "trust this certificate"
    // question shows (issuer, subject, fingerprint) and what it pins.
    QList<QSslError> sslErrors;
    QSslCertificate peerCertificate;

    Pop3Error() = default;
    Pop3Error(Code c, QString msg, QByteArray server = {})
        : code(c), message(std::move(msg)), serverText(std::move(server))
    {
    }
    const char *what() const noexcept override { return "Pop3Error"; }
};
