#pragma once

#include "account/mailaccount.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <exception>

// What became of a session's deletions, as far as the client can know (RFC 1939 section 6:
// the server removes the marked messages when it answers QUIT "+OK").
enum class QuitOutcome
{
    NotCommitted, // no QUIT went out, or the server refused it ("-ERR"): every message stays
    Committed,    // QUIT answered "+OK": the DELEs it accepted took effect
    Unknown,      // QUIT went out but no readable answer came (garbage, none, the connection
                  // closed or Stop's bound passed): the deletions may or may not have happened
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
        // The server's answers contradict the capabilities remembered from its last session
        // (CapabilityMemory): ended without QUIT, nothing done; the next session asks anew.
        CapabilitiesChanged,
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
