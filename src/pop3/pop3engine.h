#pragma once

#include "capabilitymemory.h"
#include "pop3types.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSslCertificate>
#include <QSslCipher>

class QSslSocket;
class QTimer;

// One framed POP3 reply (RFC 1939 section 3).
struct Pop3Reply
{
    quint64 id = 0;     // what Pop3Engine::enqueue returned for the command
    QByteArray command; // the command line as sent, without CR LF; "PASS ****" for PASS
    bool ok = false;    // "+OK" (any case); false for "-ERR" (see Pop3Framer::classify)
    QByteArray status;  // the status line as received, without its line end
    QByteArray text;    // the status text after "+OK" / "-ERR", trimmed
    // A multi-line success reply: from the LF that ends the status line up to and including
    // the terminating "." line, byte for byte as received (still dot-stuffed). Empty otherwise.
    QByteArray body;
    // The reply broke a bound of its command (a line or the body too long): read to its end,
    // the connection still in step, but its body is not kept.
    bool overBounds = false;
    QString boundBroken;
    // A refused token (loginFailed after AUTH XOAUTH2 / OAUTHBEARER): the "status" of the
    // server's JSON challenge ("401", "invalid_token"), empty when none came.
    QByteArray saslStatus;
    // A SASL "+" line (only ever passed on inside the engine's login).
    bool continuation = false;

    // The body's lines without line ends, dot-unstuffed, without the final "." (LIST, UIDL, CAPA).
    QList<QByteArray> lines() const;
};

// The asynchronous POP3 protocol engine: one connection, signals only, no nested event loops.
//
// It owns the socket, frames replies through Pop3Framer and keeps a FIFO of commands, each with
// the reply shape it expects (POP3 has no tags: replies come strictly in the order of the
// commands, so any doubt about that order ends the connection).
//
// Life of a connection:
//   open()      TCP (or TLS from the first byte for HostSpec::Security::ImplicitTls), greeting,
//               CAPA (a refused CAPA is fine), STLS when the server offers it on a plain
//               connection, CAPA again after TLS; then ready(). STLS offered means TLS or
//               nothing: refused or a failed handshake ends the connection before USER; so does
//               a plain connection without STLS to a server that TlsTrust says spoke TLS before.
//   login()     SASL PLAIN where CAPA's SASL line offers it, else USER, then PASS after a
//               success reply to USER; then CAPA again; then loggedIn() or loginFailed() (the
//               connection stays open; the caller decides). Where the server pipelines, PASS
//               goes out with USER (and the SASL response with AUTH): a refused USER / AUTH
//               fails the login once the reply to the line behind it has come, which must be a
//               refusal too (else ProtocolError); and loggedIn() comes with the login's success
//               reply, the CAPA after login sent ahead of whatever is queued next, so it shares
//               their round trip (its reply updates the capabilities when it comes).
//   loginWithToken()  SASL XOAUTH2 or OAUTHBEARER (RFC 7628) with a bearer token.
//               The token mechanisms (RFC 5034) always take two steps: "AUTH <mechanism>",
//               the server's "+", then the base64 response on a line of its own (Microsoft
//               refuses the one-line form). PLAIN in lockstep goes on one line with its initial
//               response ("AUTH PLAIN <base64>", within 255 octets), saving the "+"'s round
//               trip; where the server pipelines, the two lines go out in one write anyway. A
//               refused token is answered with a base64 JSON challenge; the engine answers it with
//               an empty line, and loginFailed() carries its status.
//   enqueue()   any further command; its reply comes as replyReceived(), in order.
//   quit()      QUIT behind the queued commands; it goes out only when every earlier reply has
//               come (never in a pipeline), and after its reply the connection closes: closed().
//   abort()     closes at once without QUIT (the server then forgets this connection's DELEs).
//
// A known host (setKnownCapabilities): the CAPA before login is not asked; the capabilities
// remembered from its last session stand for it until the CAPA after login answers. STLS goes
// out right after the greeting where the memory says the host took it, and nothing secret goes
// before TLS; a memory without STLS is not used on a plain connection that must have TLS
// (TlsTrust::requireTls, spokeTlsBefore): that one asks as on first contact. Where the memory
// says PIPELINING, the CAPA after login goes out with the login, and commands enqueued after
// login() (sendsBehindLogin) follow in the same write, before the login's answer. A CAPA after
// login that is refused, or that no longer lists the PIPELINING the login went out by, ends
// the connection (CapabilitiesChanged) before any reply behind it is passed on.
//
// Pipelining (RFC 2449): while the server lists PIPELINING in CAPA (and it is allowed), up to
// pipelineWindow() commands are on the wire at once and refilled as replies come in; otherwise
// the window is 1 (lockstep). Without PIPELINING login runs in lockstep.
//
// Failures end the connection: errorOccurred() carries the code, the program's message and the
// server's text apart; closed() follows. No reply signal comes after errorOccurred(). Failures:
// no TCP connection; TLS handshake or certificate (checked against the system CAs, TlsTrust's
// extra CA file, or its one pinned SHA-256; the peer name is the host, sent as SNI); an error
// greeting; bytes buffered behind the STLS "+OK" (injected plaintext); the time limit (restarted
// whenever data arrives) while a reply is due; the server closing the connection; a reply the
// framer cannot take (a status line that is not "+OK"/"-ERR", bytes nobody asked for, a status
// line over 8 KiB, a reply over 64 MiB); a CAPA reply over its bounds.
// An error reply ("-ERR") to an ordinary command is not a failure: it is a reply with ok false;
// nor is a reply over its command's bounds (body line 64 KiB, body size): it comes with
// overBounds set.
// A password is never sent without TLS when TlsTrust::requireTls is set, and never appears in
// wireLog().
//
// Every signal may be handled by a slot that calls back into the engine (enqueue, abort, even
// deleteLater); the engine copes. Slots must not run a nested event loop for long while the
// engine is emitting; replies that arrive meanwhile are delivered after the slot returns.
class Pop3Engine : public QObject
{
    Q_OBJECT
public:
    enum class State
    {
        Closed,      // no connection (also after an error or QUIT)
        Connecting,  // TCP / TLS connection being made, greeting awaited
        Negotiating, // CAPA / STLS / handshake after the greeting
        Ready,       // greeted and negotiated; login() or enqueue()
        LoggingIn,   // USER / PASS / CAPA in progress
        LoggedIn,    // after a successful login
        Quitting,    // QUIT sent or queued
    };
    enum class Shape
    {
        SingleLine,
        MultiLine,
        HeaderBlock // multi-line, of which only the lines up to the first empty one are kept
    };

    explicit Pop3Engine(QObject *parent = nullptr);
    ~Pop3Engine() override;

    // Settings, before open().
    void setTrust(const TlsTrust &trust);
    void setTimeout(int milliseconds); // default 60000; a time limit for every step
    int timeout() const;
    void setPipeliningAllowed(bool allowed); // false: lockstep even where PIPELINING is offered
    void setPipelineWindow(int commands);    // default 512
    int pipelineWindow() const;

    // What the host said in its last session (empty: first contact); for the next open().
    void setKnownCapabilities(const KnownCapabilities &known);
    // Whether this connection went by the remembered capabilities instead of a CAPA.
    bool usedKnownCapabilities() const;
    // What this connection learned, once its login was accepted and the CAPA after login
    // answered "+OK"; empty before, and where a CAPA before login was refused.
    KnownCapabilities learnedCapabilities() const;
    // Commands enqueued now go out before the login's answer (a known host that pipelines).
    bool sendsBehindLogin() const;
    // The same on first contact, where the CAPA before login lists PIPELINING: for a caller that
    // counts right after login (the next login() only).
    void setSendBehindLogin(bool send);

    // Starts a connection; any previous one is aborted first.
    void open(const HostSpec &host);
    // USER / PASS on a Ready connection. The texts must not contain CR, LF or NUL.
    void login(const QByteArray &user, const QByteArray &password);
    // A bearer token through SASL (mechanism XOAUTH2 or OAUTHBEARER) on a Ready connection.
    // Fails the connection (ProtocolError) when the server does not offer the mechanism, or
    // when the response would be longer than Sasl::kMaxResponseLength, before anything is sent.
    void loginWithToken(const QByteArray &user, const QByteArray &mechanism,
                        const QByteArray &token);
    // How the last login went out: "USER/PASS", "PLAIN", "XOAUTH2", "OAUTHBEARER"; empty before.
    QByteArray loginMechanism() const;
    // Queues a command line (without CR LF) expecting a reply of the given shape and returns its
    // id (never 0). A multi-line success body larger than maxBodyBytes comes with overBounds
    // (default: 1 MiB, the bound of a header block). Commands may be queued before ready(); they go
    // out once the connection is Ready / LoggedIn. Returns 0 (and queues nothing) on a closed
    // connection or a line with CR, LF or NUL.
    quint64 enqueue(const QByteArray &command, Shape shape, qint64 maxBodyBytes = -1);
    // Removes a queued command that has not been sent yet; false when it is on the wire already
    // (its reply will still come).
    bool cancel(quint64 id);
    // Queues QUIT behind every queued command; the connection closes after its reply.
    quint64 quit();
    // Closes at once, without QUIT. Emits closed() if a connection was open.
    void abort();

    State state() const;
    bool isOpen() const; // neither Closed nor failed
    bool isEncrypted() const;
    // Commands queued or on the wire whose replies have not come yet.
    int pendingCount() const;
    // The capabilities of the last CAPA reply, first word of each line, upper case.
    QSet<QByteArray> capabilities() const;
    bool capaAnswered() const; // false when CAPA was refused (capabilities unknown)
    // Whether the server accepted "UTF8" (sent after login where CAPA lists UTF8, before any
    // command queued after the count).
    bool utf8Enabled() const;
    // A CAPA's reply is still due (after a pipelined login: the CAPA after login).
    bool capaDue() const;
    bool hasCapability(const QByteArray &name) const;
    // The lines of the last CAPA reply as the server sent them (for SASL, LOGIN-DELAY, a check).
    QList<QByteArray> capabilityLines() const;
    bool pipelining() const; // PIPELINING offered and allowed: window above 1
    QByteArray greeting() const;
    Pop3Error lastError() const;
    QSslCertificate peerCertificate() const;
    // The TLS session of an encrypted connection (a connection check shows them).
    QSslCipher sessionCipher() const;
    QSsl::SslProtocol sessionProtocol() const;

    // Server text made fit for an error message: DisplayText's rules, capped at 512 characters.
    static QByteArray displayText(const QByteArray &serverText);

signals:
    void ready();
    void loggedIn();
    void loginFailed(const Pop3Reply &reply);
    // After a pipelined login: the reply to the CAPA after login has come (capabilities() hold
    // it, a refused one changed nothing). No replyReceived() comes for it.
    void capaAfterLoginAnswered();
    void replyReceived(const Pop3Reply &reply);
    void errorOccurred(const Pop3Error &error);
    void closed();
    // Every line sent (outgoing true, PASS masked) and every status line received.
    void wireLog(bool outgoing, const QByteArray &line);
    // Bytes arrived (for progress displays); the time limit restarts on it.
    void dataArrived(qint64 bytes);

private:
    struct Private;
    Private *d;
    friend struct Private;
};
