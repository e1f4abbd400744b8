#include "pop3engine.h"

#include "log/logging.h"
#include "pop3framer.h"
#include "sasl.h"
#include "text/displaytext.h"
#include "wirelog.h"

#include <QCryptographicHash>
#include <QFile>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <deque>

namespace {

// Applies where enqueue() is given a negative maxBodyBytes; a bound of 0 is kept as given.
constexpr qint64 DefaultBodyLimit = 1024 * 1024;
constexpr qint64 CapaBodyLimit = 64 * 1024;
// A list of 256 lines passes; one of 257 ends the connection in onCapa().
constexpr int CapaLineLimit = 256;
constexpr int ServerTextLimit = 512;

bool isBlankOrControl(char c)
{
    // Plain char may be signed: the byte 0xE9 would then be negative, compare as below 0x20 and be
    // trimmed as a blank.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
}

// Trims from both ends, so " \tUIDL\r" gives "UIDL". For a string of blanks b reaches e, the
// second loop stops at once and the result is empty.
QByteArray trimmedBlanks(const QByteArray &s)
{
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && isBlankOrControl(s[b]))
        ++b;
    while (e > b && isBlankOrControl(s[e - 1]))
        --e;
    return s.mid(b, e - b);
}

// Server text goes into error messages: the display rules, capped.
QByteArray safeServerText(const QByteArray &s)
{
    return DisplayText::fromBytes(s, ServerTextLimit).toLocal8Bit();
}

// A line break inside a command would end it early and make the rest a second command, whose reply
// has no entry in `sent`. Text from callers is tested with this before it becomes a command.
bool hasLineBreakOrNul(const QByteArray &s)
{
    return s.contains('\r') || s.contains('\n') || s.contains('\0');
}

enum class Kind
{
    User,
    Capa,
    Stls,
    UserCmd,
    PassCmd,
    Apop,         // "APOP user digest" (RFC 1939), where no TLS is to be had
    AuthStart,    // "AUTH <mechanism>"
    AuthResponse, // the base64 response
    AuthCancel,   // the empty line that answers an error challenge
    // A PASS or SASL response that went out with its USER / AUTH in one write, whose USER / AUTH
    // was refused: its reply must be a refusal too, and then the login fails with the first.
    VoidLogin,
    Utf8, // "UTF8" (RFC 6856): headers as UTF-8, not made ASCII by the server
    Quit
};
// What the next CAPA reply leads to, since the reply itself does not show why it was asked for. It
// moves to AfterTls when STLS is sent and to AfterLogin when the login is accepted.
enum class CapaPhase
{
    Initial,
    AfterTls,
    AfterLogin
};

// `line` is what goes on the wire, without its CRLF; `shown` is the form for the log and for
// Pop3Reply::command. Where the two differ, `line` holds a secret and complete() overwrites it.
struct Command
{
    quint64 id = 0;
    QByteArray line;
    QByteArray shown;
    Pop3Engine::Shape shape = Pop3Engine::Shape::SingleLine;
    qint64 maxBody = DefaultBodyLimit;
    Kind kind = Kind::User;
};

// The bytes are overwritten first because clear() alone just lets go of the buffer. fill()
// detaches shared data, so wiping pendingSasl leaves the copy in Command::line intact, which
// frameOne() still needs to find the secret in a reply.
void wipe(QByteArray &secret)
{
    secret.fill('\0');
    secret.clear();
}

} // namespace

// Turns a raw body into text lines: skips the LF that ended the status line, drops one CR per line
// and undoes dot-stuffing. For example "\nUIDL\r\n..x\r\n.\r\n" gives "UIDL" and ".x".
QList<QByteArray> Pop3Reply::lines() const
{
    QList<QByteArray> out;
    if (body.isEmpty())
        return out;
    qsizetype pos = body.startsWith('\n') ? 1 : 0;
    while (pos < body.size()) {
        qsizetype nl = body.indexOf('\n', pos);
        // A last line without LF runs to the end of the body; pos then passes the size and the
        // loop ends.
        if (nl < 0)
            nl = body.size();
        QByteArray line = body.mid(pos, nl - pos);
        if (line.endsWith('\r'))
            line.chop(1);
        pos = nl + 1;
        // This test has to come before the leading dot is removed: a stuffed ".." becomes "." and
        // would otherwise be taken for the end of the body.
        if (line == ".")
            break;
        if (line.startsWith('.'))
            line.remove(0, 1);
        out.append(line);
    }
    return out;
}

struct Pop3Engine::Private
{
    Pop3Engine *q;
    QSslSocket *socket = nullptr;
    QTimer *timer = nullptr;

    TlsTrust trust;
    int timeoutMs = 60000;
    bool pipeliningAllowed = true;
    int window = 512;

    HostSpec host;
    State state = State::Closed;
    // Besides marking the first reply, this tells onEncrypted() whether TLS began with the
    // connection or after STLS.
    bool greeted = false;
    // Keeps the time-out running while `sent` is empty during a handshake, and lets
    // onSocketError() put a failure down to TLS.
    bool handshaking = false;
    CapaPhase capaPhase = CapaPhase::Initial;
    // Once set, enqueue() refuses further commands, so QUIT stays the last entry of `unsent`.
    // open() clears it.
    bool quitQueued = false;

    std::deque<Command> unsent;
    std::deque<Command> sent;
    quint64 nextId = 1;

    Pop3Framer framer;
    // True while processInput() is handing out replies. Commands queued by a signal handler then
    // just wait in `unsent`, and the pump() at the end sends them together.
    bool processing = false;
    // Raised by dropSocket(), so that processInput() notices when a handler closed the connection,
    // even if it has already opened a new one and the state looks open again.
    quint64 generation = 0;

    QSet<QByteArray> caps;
    QList<QByteArray> capaLines;
    bool capaOk = false;
    bool utf8Sent = false;
    bool utf8 = false;
    QByteArray pendingSasl; // the base64 response, sent after the server's "+"
    QByteArray saslStatus;  // of an error challenge
    QByteArray mechanism;   // how the login goes out
    QByteArray greetingLine;
    QByteArray pendingPassword;
    QByteArray pendingUser; // for USER/PASS after a refused APOP
    // What this session sent that is secret (the password, the token, their SASL and base64
    // forms): no reply, whatever it answers, and no log line may show them.
    QList<QByteArray> sessionSecrets;
    // STLS sent without CAPA offering it (CAPA was refused): a refusal is no failure.
    bool stlsProbe = false;
    // Pipelined login: the second line went out with the first (see login()).
    bool secondSent = false;
    // The refusal of the first line while the reply to the second is still due.
    Pop3Reply firstRefusal;

    // A known host: what its last session said, and how this connection used it.
    KnownCapabilities known;
    bool fromMemory = false;      // no CAPA before login: the memory stands for it
    bool capaWithLogin = false;   // the CAPA after login went out with the login
    bool sendBehindLogin = false; // setSendBehindLogin: also on first contact
    bool behindLogin = false;     // commands go out before the login's answer
    bool stlsTaken = false;       // TLS reached by STLS
    bool loginAcceptedOnce = false;
    QList<QByteArray> loginCapaLines; // the lines the login went by
    QList<QByteArray> afterLoginLines;
    bool afterLoginAnswered = false; // the CAPA after login answered "+OK"

    Pop3Error error;
    QSslCertificate peerCert;
    QList<QSslError> sslErrors;

    explicit Private(Pop3Engine *qq) : q(qq) {}

    bool canSendUserCommands() const
    {
        return state == State::Ready || state == State::LoggedIn ||
               (state == State::LoggingIn && behindLogin);
    }
    bool awaiting() const { return state == State::Connecting || handshaking || !sent.empty(); }
    void armTimer()
    {
        if (state != State::Closed && awaiting())
            timer->start(timeoutMs);
        else
            timer->stop();
    }

    // Must be called once per command, in the order of writing. The kind is read at this moment,
    // so a SASL response later turned into VoidLogin may still be answered by a continuation,
    // which complete() tests for.
    void expectReply(const Command &c)
    {
        Pop3Framer::Expect e;
        e.shape = c.shape == Shape::SingleLine ? Pop3Framer::Shape::SingleLine
                                               : Pop3Framer::Shape::MultiLine;
        e.headerOnly = c.shape == Shape::HeaderBlock;
        e.maxBody = c.maxBody;
        e.saslContinuation = c.kind == Kind::AuthStart || c.kind == Kind::AuthResponse;
        framer.expect(e);
    }

    // Every line of the conversation: to the signal and to quellmail.pop3.wire.
    void logLine(bool outgoing, const QByteArray &line)
    {
        WireLog::write(outgoing, line);
        emit q->wireLog(outgoing, line);
    }

    // Sends at once, past `unsent` and the window. Negotiation and login need this, because pump()
    // holds queued commands back in those states.
    void writeNow(Command c)
    {
        logLine(true, c.shown);
        expectReply(c);
        socket->write(c.line + "\r\n");
        sent.push_back(std::move(c));
        armTimer();
    }

    // saslResponse tells WireLog that the line is a bare answer within a SASL exchange and not a
    // command.
    void sendInternal(Kind kind, const QByteArray &line, Shape shape, qint64 maxBody,
                      bool saslResponse = false)
    {
        Command c;
        c.id = nextId++;
        c.line = line;
        c.shown = WireLog::shownCommand(line, saslResponse);
        c.shape = shape;
        c.maxBody = maxBody;
        c.kind = kind;
        writeNow(std::move(c));
    }

    // Moves commands from `unsent` to `sent` while the window has room and writes them in one go.
    // With a window of 512 and 500 replies due, 12 more go out; without pipelining the window is
    // 1, so the next command waits for the reply to the last.
    void pump()
    {
        if (!canSendUserCommands() || !socket)
            return;
        const int win = q->pipelining() ? window : 1;
        QByteArray batch;
        while (!unsent.empty() && int(sent.size()) < win && state != State::Quitting) {
            // QUIT only once every earlier reply has come and been judged: it commits.
            if (unsent.front().kind == Kind::Quit && (!sent.empty() || !batch.isEmpty()))
                break;
            Command c = std::move(unsent.front());
            unsent.pop_front();
            logLine(true, c.shown);
            expectReply(c);
            batch += c.line;
            batch += "\r\n";
            // Ends this loop and makes canSendUserCommands() false, so no queued command follows
            // QUIT.
            if (c.kind == Kind::Quit)
                state = State::Quitting;
            sent.push_back(std::move(c));
        }
        if (!batch.isEmpty()) {
            socket->write(batch);
            armTimer();
        }
    }

    // Forgets the socket, the queues and the login secrets but leaves `state` to the caller, which
    // sets Closed beforehand. Commands still queued or awaiting a reply vanish without a
    // replyReceived().
    void dropSocket()
    {
        timer->stop();
        if (socket) {
            QSslSocket *s = socket;
            socket = nullptr;
            // Disconnecting first keeps the signals that abort() raises from re-entering the
            // engine. deleteLater() is needed because this can run inside a slot called by that
            // same socket.
            s->disconnect(q);
            s->abort();
            s->deleteLater();
        }
        unsent.clear();
        sent.clear();
        framer.clear();
        pendingPassword.fill('\0');
        pendingPassword.clear();
        wipe(pendingSasl);
        handshaking = false;
        ++generation;
    }

    void addSecret(const QByteArray &secret)
    {
        if (secret.isEmpty())
            return;
        for (const QByteArray &form : {secret, secret.toBase64()}) {
            if (!sessionSecrets.contains(form))
                sessionSecrets.append(form);
        }
    }
    // Longest first: a secret inside a longer one (the password in its base64 PLAIN
    // response) must not leave the rest of the longer one behind.
    QByteArray scrubbed(QByteArray text) const
    {
        QList<QByteArray> bySize = sessionSecrets;
        std::sort(bySize.begin(), bySize.end(),
                  [](const QByteArray &a, const QByteArray &b) { return a.size() > b.size(); });
        for (const QByteArray &secret : std::as_const(bySize))
            text.replace(secret, "****");
        return text;
    }
    void forgetSecrets()
    {
        for (QByteArray &secret : sessionSecrets)
            secret.fill('\0');
        sessionSecrets.clear();
    }

    // State, error and socket are settled before the signals go out, so a handler finds the engine
    // closed and can read lastError(). Setting Closed first also makes a nested call return at
    // once; the first failure is the one reported.
    void fail(Pop3Error::Code code, const QString &message, const QByteArray &server = {})
    {
        if (state == State::Closed)
            return;
        state = State::Closed;
        error = Pop3Error(code, message, safeServerText(server));
        qCDebug(lcPop3).noquote() << "The connection to" << where() << "ended:" << message
                                  << DisplayText::fromBytes(server, ServerTextLimit);
        if (code == Pop3Error::Code::TlsFailed) {
            error.sslErrors = sslErrors;
            error.peerCertificate = peerCert;
        }
        dropSocket();
        emit q->errorOccurred(error);
        emit q->closed();
    }

    QString where() const { return host.host + QLatin1Char(':') + QString::number(host.port); }

    void onConnected() { armTimer(); }

    void onEncrypted()
    {
        handshaking = false;
        peerCert = socket->peerCertificate();
        armTimer();
        if (!greeted)
            return;
        stlsTaken = true;
        if (fromMemory) {
            adoptKnown();
            state = State::Ready;
            emit q->ready();
            return;
        }
        // After STLS: ask again, the answer may differ under TLS.
        sendInternal(Kind::Capa, "CAPA", Shape::MultiLine, CapaBodyLimit);
    }

    // The pin is an exception for a certificate that failed verification, not an extra condition:
    // Qt emits this signal just when there are errors, so one that verifies normally is not
    // compared. On a match, the errors listed are ignored, whatever their kind. digest() returns
    // raw bytes, so pinnedSha256 must be the raw 32 bytes and not hex text.
    void onSslErrors(const QList<QSslError> &errors)
    {
        sslErrors = errors;
        peerCert = socket->peerCertificate();
        if (!trust.pinnedSha256.isEmpty() && !peerCert.isNull() &&
            peerCert.digest(QCryptographicHash::Sha256) == trust.pinnedSha256) {
            socket->ignoreSslErrors(errors);
            // Leftover entries would make a later handshake failure read as a rejected
            // certificate.
            sslErrors.clear();
        }
    }

    // Sorts a socket error into one of the Pop3Error codes. The order of the tests matters, since
    // several can hold at once.
    void onSocketError(QAbstractSocket::SocketError e)
    {
        if (state == State::Closed || !socket)
            return;
        // Take in what came before the error: a reply may sit in front of a close.
        readAll();
        // Handling the last bytes may have ended the connection already, for instance by the reply
        // to QUIT or a protocol error; that outcome stands and this error is dropped.
        if (state == State::Closed || !socket)
            return;
        const QString reason = socket->errorString();
        if (e == QAbstractSocket::SslHandshakeFailedError ||
            e == QAbstractSocket::SslInternalError ||
            e == QAbstractSocket::SslInvalidUserDataError ||
            (handshaking && !sslErrors.isEmpty())) {
            QStringList why;
            for (const QSslError &err : std::as_const(sslErrors))
                why << err.errorString();
            if (why.isEmpty())
                fail(Pop3Error::Code::TlsFailed,
                     QStringLiteral("The TLS handshake with %1 failed: %2").arg(where(), reason));
            else
                fail(Pop3Error::Code::TlsFailed,
                     QStringLiteral("The certificate of %1 was not accepted: %2")
                         .arg(where(), why.join(QStringLiteral("; "))));
            return;
        }
        // Comes before the plain `handshaking` test because open() sets that flag for pop3s before
        // the TCP connection exists; a refused port is thus a failed connection, not a TLS
        // failure. A server that accepts and then hangs up before its greeting is left to the
        // tests below.
        if (state == State::Connecting && !greeted &&
            socket->state() != QAbstractSocket::ConnectedState &&
            e != QAbstractSocket::RemoteHostClosedError) {
            fail(Pop3Error::Code::ConnectFailed,
                 QStringLiteral("Could not connect to %1: %2").arg(where(), reason));
            return;
        }
        if (handshaking) {
            fail(Pop3Error::Code::TlsFailed,
                 QStringLiteral("The TLS handshake with %1 failed: %2").arg(where(), reason));
            return;
        }
        if (e == QAbstractSocket::RemoteHostClosedError) {
            fail(Pop3Error::Code::ConnectionClosed,
                 framer.inReply()
                     ? QStringLiteral("The server closed the connection in the middle of a reply")
                     : QStringLiteral("The server closed the connection"));
            return;
        }
        fail(Pop3Error::Code::ConnectionClosed,
             QStringLiteral("The connection to %1 failed: %2").arg(where(), reason));
    }

    // Covers a close that came without an error signal, by treating it as a remote close. After a
    // reported error the state is Closed already, and the engine's own closes disconnect the
    // signals first.
    void onDisconnected()
    {
        if (state == State::Closed)
            return;
        onSocketError(QAbstractSocket::RemoteHostClosedError);
    }

    // Can run while processInput() is active further up the stack. The bytes are then just added
    // to the framer, and the outer loop takes them.
    void readAll()
    {
        if (!socket)
            return;
        const qint64 avail = socket->bytesAvailable();
        if (avail <= 0)
            return;
        framer.feed(socket->readAll());
        armTimer();
        emit q->dataArrived(avail);
        processInput();
    }

    void processInput();
    void startNegotiation();
    void adoptKnown();
    void sendCapaWithLogin();
    void loginAccepted();
    void enterLoggedIn();
    void firstLineRefused(const Pop3Reply &reply);
    bool frameOne(); // false: no complete reply yet, or the connection ended
    void complete(Pop3Reply reply);
    void onCapa(const Pop3Reply &reply);
    void startSasl(const QByteArray &mechanism, QByteArray response);
    void saslRefused(Pop3Reply reply);
};

void Pop3Engine::Private::startSasl(const QByteArray &mech, QByteArray response)
{
    if (response.size() > Sasl::kMaxResponseLength) {
        wipe(response);
        fail(Pop3Error::Code::ProtocolError,
             QStringLiteral("The sign-in for %1 is longer than a server takes in one line (%2 "
                            "characters)")
                 .arg(where())
                 .arg(Sasl::kMaxResponseLength));
        return;
    }
    state = State::LoggingIn;
    mechanism = mech;
    saslStatus.clear();
    addSecret(response);
    // The decoded response too (a server may answer with what it decoded).
    addSecret(QByteArray::fromBase64(response));
    // In lockstep PLAIN's initial response goes on the AUTH line (RFC 5034 section 4, RFC
    // 4616): no round trip for the server's "+". Not where the line would pass POP3's 255
    // octets, nor for the token mechanisms, which some providers take only in two steps.
    const QByteArray oneLine = "AUTH " + mech + ' ' + response;
    if (mech == "PLAIN" && !q->pipelining() && oneLine.size() + 2 <= 255) {
        secondSent = false;
        sendInternal(Kind::AuthResponse, oneLine, Shape::SingleLine, 0);
        wipe(response);
        return;
    }
    pendingSasl = std::move(response);
    sendInternal(Kind::AuthStart, "AUTH " + mech, Shape::SingleLine, 0);
    // Where the server pipelines, the response follows at once: the server reads it after its
    // "+", or, having refused AUTH, as a line it refuses too (see firstLineRefused).
    secondSent = q->pipelining();
    if (secondSent) {
        sendInternal(Kind::AuthResponse, pendingSasl, Shape::SingleLine, 0, true);
        wipe(pendingSasl);
    }
}

void Pop3Engine::Private::startNegotiation()
{
    state = State::Negotiating;
    if (!known.isEmpty()) {
        const bool tls = host.security == HostSpec::Security::ImplicitTls;
        if (!tls && known.stls) {
            // TLS first, as the host wants: no secret before it.
            fromMemory = true;
            capaPhase = CapaPhase::AfterTls;
            sendInternal(Kind::Stls, "STLS", Shape::SingleLine, 0);
            return;
        }
        // A memory without STLS never stands for the CAPA that would show a downgrade.
        if (tls || (!trust.requireTls && !trust.spokeTlsBefore)) {
            adoptKnown();
            state = State::Ready;
            emit q->ready();
            return;
        }
    }
    sendInternal(Kind::Capa, "CAPA", Shape::MultiLine, CapaBodyLimit);
}

void Pop3Engine::Private::adoptKnown()
{
    fromMemory = true;
    capaPhase = CapaPhase::AfterTls;
    capaLines = known.beforeLogin;
    caps.clear();
    for (const QByteArray &line : std::as_const(capaLines)) {
        const QByteArray word = trimmedBlanks(line).split(' ').value(0).toUpper();
        if (!word.isEmpty())
            caps.insert(word);
    }
    capaOk = true;
}

void Pop3Engine::Private::sendCapaWithLogin()
{
    // A known host that pipelines: the CAPA after login, and what the caller queues next (the
    // count), share the login's round trip.
    // Not behind a token: its refusal is a challenge the client answers, and lines sent behind
    // it would be read as that answer.
    if ((!fromMemory && !sendBehindLogin) || state != State::LoggingIn || !q->pipelining() ||
        mechanism == "APOP" || mechanism == "XOAUTH2" || mechanism == "OAUTHBEARER")
        return;
    capaPhase = CapaPhase::AfterLogin;
    capaWithLogin = true;
    behindLogin = true;
    sendInternal(Kind::Capa, "CAPA", Shape::MultiLine, CapaBodyLimit);
}

void Pop3Engine::Private::loginAccepted()
{
    loginAcceptedOnce = true;
    behindLogin = false;
    capaPhase = CapaPhase::AfterLogin;
    if (!capaWithLogin)
        sendInternal(Kind::Capa, "CAPA", Shape::MultiLine, CapaBodyLimit);
    if (!q->pipelining())
        return;
    // The CAPA after login goes out first; the commands queued from loggedIn() follow it in
    // the same round trip, and its reply updates the capabilities when it comes.
    enterLoggedIn();
}

// complete() has already taken the refused line off `sent`, and the login lines were written back
// to back, so the front is the PASS or SASL response. loginFailed() is held until its reply is in;
// a retry started earlier would have that stray reply ahead of its own.
void Pop3Engine::Private::firstLineRefused(const Pop3Reply &reply)
{
    // The second line is on the wire: its reply comes next and decides nothing but whether the
    // server is in step.
    Command &second = sent.front();
    second.kind = Kind::VoidLogin;
    firstRefusal = reply;
}

// A refused login keeps the connection open. The state is Ready before the signal goes out, so a
// handler may try another login at once.
void Pop3Engine::Private::saslRefused(Pop3Reply reply)
{
    wipe(pendingSasl);
    reply.saslStatus = saslStatus;
    state = State::Ready;
    emit q->loginFailed(reply);
}

// Hands out the complete replies, then sends what their handlers queued. Handlers may re-enter
// through readAll(), delete the engine, or close and reopen the connection, and the checks below
// cover these cases.
void Pop3Engine::Private::processInput()
{
    if (processing)
        return; // the outer call goes on with what arrived meanwhile
    processing = true;
    QPointer<Pop3Engine> guard(q);
    const quint64 gen = generation;
    while (frameOne()) {
        // Has to come before the generation check: once the engine is deleted, `generation` is
        // gone with it.
        if (!guard)
            return;
        if (gen != generation)
            break;
    }
    if (!guard)
        return;
    // Reset even when the connection changed during the loop, because the next connection uses the
    // same Private and would otherwise ignore its input.
    processing = false;
    if (gen != generation)
        return;
    pump();
    armTimer();
}

bool Pop3Engine::Private::frameOne()
{
    if (state == State::Closed)
        return false;
    Pop3Framer::Reply framed;
    const Pop3Framer::Result result = framer.next(&framed);
    if (result == Pop3Framer::Result::NeedMore)
        return false;
    if (result == Pop3Framer::Result::Error) {
        fail(Pop3Error::Code::ProtocolError, framer.errorMessage(),
             scrubbed(framer.errorServerText()));
        return false;
    }
    if (!sent.empty()) {
        // Neither the log nor an error text may carry a password a server repeats.
        const Command &answered = sent.front();
        framed.status = WireLog::withoutSecret(framed.status, answered.line, answered.shown);
        framed.text = WireLog::withoutSecret(framed.text, answered.line, answered.shown);
    }
    // And any secret of the session, whatever the reply answers: a server may quote a
    // pipelined PASS in its answer to USER, or the password in a later reply. An error's
    // words become what the user is shown; a "+OK" line is read for its numbers (a short
    // password may look like one), so it is scrubbed only where it is shown: the log.
    if (!framed.ok && !framed.continuation) {
        framed.status = scrubbed(std::move(framed.status));
        framed.text = scrubbed(std::move(framed.text));
    }
    logLine(false, scrubbed(framed.status));
    if (state == State::Closed)
        return false;
    Pop3Reply reply;
    reply.ok = framed.ok;
    reply.status = std::move(framed.status);
    reply.text = std::move(framed.text);
    reply.body = std::move(framed.body);
    reply.overBounds = framed.overBounds;
    reply.continuation = framed.continuation;
    reply.boundBroken = framed.boundBroken;
    if (!greeted) {
        greeted = true;
        greetingLine = reply.status;
        if (!reply.ok) {
            fail(Pop3Error::Code::ServerError,
                 QStringLiteral("The server at %1 refused the connection").arg(where()),
                 reply.text);
            return false;
        }
        startNegotiation();
        return true;
    }
    complete(std::move(reply));
    return true;
}

void Pop3Engine::Private::complete(Pop3Reply reply)
{
    Command cmd = std::move(sent.front());
    sent.pop_front();
    reply.id = cmd.id;
    reply.command = cmd.shown;
    if (cmd.line != cmd.shown)
        cmd.line.fill('\0'); // the password leaves memory with its command
    armTimer();

    switch (cmd.kind) {
    case Kind::Capa:
        onCapa(reply);
        return;
    case Kind::Utf8:
        // Refused: the headers come as the server makes them, as without UTF8.
        utf8 = reply.ok;
        return;
    case Kind::Stls:
        if (!reply.ok && stlsProbe && !trust.spokeTlsBefore) {
            // Tried because CAPA was refused, and refused too: this server speaks no TLS
            // here. The login goes on as for a server that lists no STLS.
            stlsProbe = false;
            capaPhase = CapaPhase::AfterTls;
            state = State::Ready;
            emit q->ready();
            return;
        }
        if (!reply.ok) {
            // Offered and refused: going on in plain text would send the password in clear.
            fail(Pop3Error::Code::TlsFailed,
                 QStringLiteral("The server at %1 offered STLS but refused it; the password "
                                "was not sent")
                     .arg(where()),
                 reply.text);
            return;
        }
        if (framer.buffered() > 0 || socket->bytesAvailable() > 0) {
            fail(Pop3Error::Code::ProtocolError,
                 QStringLiteral("Bytes arrived behind the server's STLS answer before TLS began "
                                "(injected plain text)"));
            return;
        }
        framer.clear();
        handshaking = true;
        socket->startClientEncryption();
        armTimer();
        return;
    case Kind::UserCmd:
        if (!reply.ok) {
            pendingPassword.fill('\0');
            pendingPassword.clear();
            if (secondSent) {
                firstLineRefused(reply);
                return;
            }
            state = State::Ready;
            emit q->loginFailed(reply);
            return;
        }
        if (!secondSent)
            sendInternal(Kind::PassCmd, "PASS " + pendingPassword, Shape::SingleLine, 0);
        pendingPassword.fill('\0');
        pendingPassword.clear();
        return;
    case Kind::VoidLogin:
        // A server that refused USER (or AUTH) cannot accept the PASS (or response) behind it:
        // anything but a refusal means the replies are not what this connection sent.
        if (reply.ok || reply.continuation) {
            fail(Pop3Error::Code::ProtocolError,
                 QStringLiteral("The server refused %1 but accepted the line after it")
                     .arg(QString::fromLatin1(firstRefusal.command)),
                 reply.status);
            return;
        }
        if (mechanism == "USER/PASS") {
            state = State::Ready;
            emit q->loginFailed(firstRefusal);
        } else {
            saslRefused(firstRefusal);
        }
        return;
    case Kind::AuthStart:
        if (reply.continuation && secondSent)
            return; // the response is on its way already
        if (reply.continuation) {
            QByteArray response = std::move(pendingSasl);
            sendInternal(Kind::AuthResponse, response, Shape::SingleLine, 0, true);
            wipe(response);
            return;
        }
        if (reply.ok) {
            // Logged in without hearing the secret: nothing a server may do.
            // (Pipelined, the secret is on the wire, but the "+OK" still came before it.)
            fail(Pop3Error::Code::ProtocolError,
                 QStringLiteral("The server accepted AUTH %1 before the sign-in was sent")
                     .arg(QString::fromLatin1(mechanism)),
                 reply.status);
            return;
        }
        if (secondSent) {
            firstLineRefused(reply);
            return;
        }
        saslRefused(std::move(reply));
        return;
    case Kind::AuthResponse:
        if (reply.continuation) {
            // RFC 7628 section 3.2.2: the error challenge; an empty line ends the exchange.
            saslStatus = Sasl::errorStatus(reply.text);
            sendInternal(Kind::AuthCancel, QByteArray(), Shape::SingleLine, 0, true);
            return;
        }
        if (!reply.ok) {
            saslRefused(std::move(reply));
            return;
        }
        loginAccepted();
        return;
    case Kind::AuthCancel:
        if (reply.ok) {
            fail(Pop3Error::Code::ProtocolError,
                 QStringLiteral("The server accepted a sign-in it had refused"), reply.status);
            return;
        }
        saslRefused(std::move(reply));
        return;
    case Kind::PassCmd:
        if (!reply.ok) {
            state = State::Ready;
            emit q->loginFailed(reply);
            return;
        }
        loginAccepted();
        return;
    case Kind::Apop:
        if (reply.ok) {
            wipe(pendingPassword);
            loginAccepted();
            return;
        }
        // Refused: a server that takes USER still gets it, as without APOP (the connection
        // has no TLS either way); one that does not has said no.
        if (capaOk && !caps.contains("USER")) {
            wipe(pendingPassword);
            state = State::Ready;
            emit q->loginFailed(reply);
            return;
        }
        mechanism = "USER/PASS";
        secondSent = false;
        sendInternal(Kind::UserCmd, "USER " + pendingUser, Shape::SingleLine, 0);
        return;
    case Kind::Quit: {
        QPointer<Pop3Engine> guard(q);
        emit q->replyReceived(reply);
        if (!guard || state == State::Closed)
            return;
        state = State::Closed;
        if (socket) {
            QSslSocket *s = socket;
            socket = nullptr;
            s->disconnect(q);
            s->disconnectFromHost();
            QObject::connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
            QTimer::singleShot(5000, s, &QObject::deleteLater);
        }
        dropSocket();
        emit q->closed();
        return;
    }
    case Kind::User:
        emit q->replyReceived(reply);
        return;
    }
}

void Pop3Engine::Private::onCapa(const Pop3Reply &reply)
{
    // Sent with a login that was refused: the answer of a session not logged in, which
    // changes nothing.
    if (capaPhase == CapaPhase::AfterLogin && !loginAcceptedOnce)
        return;
    // A refused CAPA changes nothing: what an earlier CAPA said still holds.
    if (reply.ok && reply.overBounds) {
        fail(Pop3Error::Code::ProtocolError,
             QStringLiteral("The server's capability list breaks a bound: %1")
                 .arg(reply.boundBroken));
        return;
    }
    if (reply.ok) {
        caps.clear();
        capaOk = true;
        const QList<QByteArray> lines = reply.lines();
        capaLines = lines.mid(0, CapaLineLimit);
        if (lines.size() > CapaLineLimit) {
            fail(Pop3Error::Code::ProtocolError,
                 QStringLiteral("The server listed more than %1 capabilities").arg(CapaLineLimit));
            return;
        }
        for (const QByteArray &line : lines) {
            const QByteArray word = trimmedBlanks(line).split(' ').value(0).toUpper();
            if (!word.isEmpty())
                caps.insert(word);
        }
    }
    switch (capaPhase) {
    case CapaPhase::Initial:
        if (!socket->isEncrypted() && caps.contains("STLS")) {
            sendInternal(Kind::Stls, "STLS", Shape::SingleLine, 0);
            capaPhase = CapaPhase::AfterTls;
            return;
        }
        // No capability list (refused, or a man in the middle made it so): STLS is tried
        // before any secret; only its refusal lets a plain login go on.
        if (!socket->isEncrypted() && !reply.ok && !capaOk) {
            stlsProbe = true;
            sendInternal(Kind::Stls, "STLS", Shape::SingleLine, 0);
            capaPhase = CapaPhase::AfterTls;
            return;
        }
        if (!socket->isEncrypted() && trust.spokeTlsBefore) {
            // Someone on the way may have taken STLS out of the list.
            fail(Pop3Error::Code::TlsFailed,
                 QStringLiteral("The server at %1 offered TLS before but does not now; the "
                                "password was not sent")
                     .arg(where()));
            return;
        }
        state = State::Ready;
        emit q->ready();
        return;
    case CapaPhase::AfterTls:
        state = State::Ready;
        emit q->ready();
        return;
    case CapaPhase::AfterLogin:
        afterLoginAnswered = reply.ok;
        if (reply.ok)
            afterLoginLines = capaLines;
        if (capaWithLogin && fromMemory && (!reply.ok || !caps.contains("PIPELINING"))) {
            // The login and the count went out in one write by a memory the server now
            // contradicts: nothing behind them is taken.
            fail(Pop3Error::Code::CapabilitiesChanged,
                 QStringLiteral("The server at %1 no longer offers what it did in the last "
                                "session (%2); nothing was done, and the next session asks for "
                                "its capabilities anew")
                     .arg(where(), reply.ok ? QStringLiteral("PIPELINING")
                                            : QStringLiteral("CAPA refused")));
            return;
        }
        // A server that offers UTF8 may otherwise replace a header's 8-bit text by its own:
        // asked for before any header is read (the commands queued so far are STAT and LAST).
        if (caps.contains("UTF8") && !utf8Sent && state != State::Quitting) {
            utf8Sent = true;
            sendInternal(Kind::Utf8, "UTF8", Shape::SingleLine, 0);
        }
        if (state == State::LoggedIn || state == State::Quitting) {
            // Pipelined: loggedIn() came with the login's success reply.
            emit q->capaAfterLoginAnswered();
            return;
        }
        enterLoggedIn();
        return;
    }
}

// LoggedIn is set before the signal, so that commands a handler queues can be sent by the next
// pump().
void Pop3Engine::Private::enterLoggedIn()
{
    state = State::LoggedIn;
    qCDebug(lcPop3).noquote() << "Logged in at" << where() << "with"
                              << QString::fromLatin1(mechanism);
    emit q->loggedIn();
}

Pop3Engine::Pop3Engine(QObject *parent) : QObject(parent), d(new Private(this))
{
    d->timer = new QTimer(this);
    d->timer->setSingleShot(true);
    // Dividing by 1000.0 keeps fractions, so 1500 ms reads as 1.5 seconds.
    connect(d->timer, &QTimer::timeout, this, [this] {
        d->fail(Pop3Error::Code::Timeout,
                QStringLiteral("The server at %1 did not answer within %2 seconds")
                    .arg(d->where())
                    .arg(d->timeoutMs / 1000.0));
    });
}

Pop3Engine::~Pop3Engine()
{
    d->forgetSecrets();
    d->pendingPassword.fill('\0');
    wipe(d->pendingSasl);
    if (d->socket) {
        d->socket->disconnect(this);
        d->socket->abort();
    }
    delete d;
}

// Set this before open(): the CA file is read there, while the pin and the TLS requirements are
// consulted later in the same connection.
void Pop3Engine::setTrust(const TlsTrust &trust)
{
    d->trust = trust;
}

// Takes effect when the timer is next armed; a wait already running keeps its old length. Zero and
// negative values become 1 ms and do not switch the time-out off.
void Pop3Engine::setTimeout(int milliseconds)
{
    d->timeoutMs = std::max(1, milliseconds);
}

int Pop3Engine::timeout() const
{
    return d->timeoutMs;
}

void Pop3Engine::setPipeliningAllowed(bool allowed)
{
    d->pipeliningAllowed = allowed;
}

void Pop3Engine::setSendBehindLogin(bool send)
{
    d->sendBehindLogin = send;
}

void Pop3Engine::setKnownCapabilities(const KnownCapabilities &known)
{
    d->known = known;
}

bool Pop3Engine::usedKnownCapabilities() const
{
    return d->fromMemory;
}

KnownCapabilities Pop3Engine::learnedCapabilities() const
{
    if (!d->loginAcceptedOnce || !d->afterLoginAnswered || d->loginCapaLines.isEmpty())
        return {};
    KnownCapabilities learned;
    learned.stls = d->stlsTaken;
    learned.beforeLogin = d->loginCapaLines;
    learned.afterLogin = d->afterLoginLines;
    return learned;
}

bool Pop3Engine::sendsBehindLogin() const
{
    return d->behindLogin && d->state == State::LoggingIn;
}

// A window of 1 makes pipelining() false, whatever the server offers.
void Pop3Engine::setPipelineWindow(int commands)
{
    d->window = std::max(1, commands);
}

int Pop3Engine::pipelineWindow() const
{
    return d->window;
}

void Pop3Engine::open(const HostSpec &host)
{
    abort();
    d->forgetSecrets();
    d->host = host;
    d->greeted = false;
    d->stlsProbe = false;
    d->handshaking = false;
    d->capaPhase = CapaPhase::Initial;
    d->quitQueued = false;
    d->caps.clear();
    d->capaLines.clear();
    d->capaOk = false;
    d->utf8Sent = d->utf8 = false;
    d->fromMemory = d->capaWithLogin = d->behindLogin = d->stlsTaken = false;
    d->sendBehindLogin = false;
    d->loginAcceptedOnce = d->afterLoginAnswered = false;
    d->loginCapaLines.clear();
    d->afterLoginLines.clear();
    d->mechanism.clear();
    d->greetingLine.clear();
    d->error = Pop3Error();
    d->peerCert = QSslCertificate();
    d->sslErrors.clear();
    d->framer.clear();
    Pop3Framer::Expect greeting;
    d->framer.expect(greeting);

    d->socket = new QSslSocket(this);
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    if (!d->trust.caFile.isEmpty()) {
        QList<QSslCertificate> extra = QSslCertificate::fromPath(d->trust.caFile, QSsl::Pem);
        if (extra.isEmpty())
            extra = QSslCertificate::fromPath(d->trust.caFile, QSsl::Der);
        if (extra.isEmpty()) {
            d->state = State::Connecting;
            d->fail(Pop3Error::Code::TlsFailed,
                    QStringLiteral("The CA file %1 holds no certificate").arg(d->trust.caFile));
            return;
        }
        conf.addCaCertificates(extra);
    }
    d->socket->setSslConfiguration(conf);
    d->socket->setPeerVerifyName(host.host);
    d->socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    connect(d->socket, &QAbstractSocket::connected, this, [this] { d->onConnected(); });
    connect(d->socket, &QSslSocket::encrypted, this, [this] { d->onEncrypted(); });
    connect(d->socket, &QSslSocket::sslErrors, this,
            [this](const QList<QSslError> &e) { d->onSslErrors(e); });
    connect(d->socket, &QIODevice::readyRead, this, [this] { d->readAll(); });
    connect(d->socket, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError e) { d->onSocketError(e); });
    connect(d->socket, &QAbstractSocket::disconnected, this, [this] { d->onDisconnected(); });

    d->state = State::Connecting;
    d->armTimer();
    if (host.security == HostSpec::Security::ImplicitTls) {
        d->handshaking = true;
        d->socket->connectToHostEncrypted(host.host, host.port, host.host);
    } else {
        d->socket->connectToHost(host.host, host.port);
    }
}

void Pop3Engine::login(const QByteArray &user, const QByteArray &password)
{
    if (d->state != State::Ready)
        return;
    if (hasLineBreakOrNul(user) || hasLineBreakOrNul(password)) {
        d->fail(Pop3Error::Code::ProtocolError,
                QStringLiteral("The user name or password contains a line break"));
        return;
    }
    if (d->trust.requireTls && !isEncrypted()) {
        d->fail(Pop3Error::Code::TlsFailed,
                QStringLiteral("The server at %1 offers no TLS; the password was not sent")
                    .arg(d->where()));
        return;
    }
    d->addSecret(password);
    d->loginCapaLines = d->capaOk ? d->capaLines : QList<QByteArray>();
    if (Sasl::offeredMechanisms(d->capaLines).contains("PLAIN")) {
        d->startSasl("PLAIN", Sasl::plainResponse(user, password));
        d->sendCapaWithLogin();
        return;
    }
    // No TLS here (and none to be had: STLS would have been taken) and no SASL: APOP keeps the
    // password off the wire where the greeting offers it.
    const QByteArray stamp = Sasl::apopTimestamp(d->greetingLine);
    if (!isEncrypted() && !stamp.isEmpty()) {
        d->state = State::LoggingIn;
        d->mechanism = "APOP";
        d->pendingUser = user;
        d->pendingPassword = password;
        const QByteArray digest = Sasl::apopDigest(stamp, password);
        d->addSecret(digest);
        d->sendInternal(Kind::Apop, "APOP " + user + ' ' + digest, Shape::SingleLine, 0);
        return;
    }
    d->state = State::LoggingIn;
    d->mechanism = "USER/PASS";
    d->pendingPassword = password;
    d->sendInternal(Kind::UserCmd, "USER " + user, Shape::SingleLine, 0);
    // Where the server pipelines, PASS goes with USER; a refused USER then voids it.
    d->secondSent = pipelining();
    if (d->secondSent) {
        d->sendInternal(Kind::PassCmd, "PASS " + d->pendingPassword, Shape::SingleLine, 0);
        d->pendingPassword.fill('\0');
        d->pendingPassword.clear();
    }
    d->sendCapaWithLogin();
}

void Pop3Engine::loginWithToken(const QByteArray &user, const QByteArray &mechanism,
                                const QByteArray &token)
{
    if (d->state != State::Ready)
        return;
    const QByteArray mech = mechanism.toUpper();
    if (hasLineBreakOrNul(user) || hasLineBreakOrNul(token) || user.contains('\x01') ||
        token.contains('\x01')) {
        d->fail(Pop3Error::Code::ProtocolError,
                QStringLiteral("The user name or sign-in token contains a control character"));
        return;
    }
    if (d->trust.requireTls && !isEncrypted()) {
        d->fail(Pop3Error::Code::TlsFailed,
                QStringLiteral("The server at %1 offers no TLS; the sign-in was not sent")
                    .arg(d->where()));
        return;
    }
    if ((mech != "XOAUTH2" && mech != "OAUTHBEARER") ||
        !Sasl::offeredMechanisms(d->capaLines).contains(mech)) {
        d->fail(Pop3Error::Code::ProtocolError,
                QStringLiteral("The server at %1 does not offer the token sign-in %2 (SASL: %3)")
                    .arg(d->where(), QString::fromLatin1(mech),
                         QString::fromLatin1(Sasl::offeredMechanisms(d->capaLines).join(' '))));
        return;
    }
    d->addSecret(token);
    d->loginCapaLines = d->capaOk ? d->capaLines : QList<QByteArray>();
    d->startSasl(mech, mech == "XOAUTH2" ? Sasl::xoauth2Response(user, token)
                                         : Sasl::oauthBearerResponse(user, token));
    d->sendCapaWithLogin();
}

QByteArray Pop3Engine::loginMechanism() const
{
    return d->mechanism;
}

// Accepts commands in any open state; before Ready they simply wait. Returns 0 when refused, which
// cannot be confused with a command because ids start at 1.
quint64 Pop3Engine::enqueue(const QByteArray &command, Shape shape, qint64 maxBodyBytes)
{
    if (d->state == State::Closed || d->quitQueued || hasLineBreakOrNul(command))
        return 0;
    Command c;
    c.id = d->nextId++;
    c.line = command;
    c.shown = WireLog::shownCommand(command);
    c.shape = shape;
    c.maxBody = maxBodyBytes < 0 ? DefaultBodyLimit : maxBodyBytes;
    c.kind = Kind::User;
    const quint64 id = c.id;
    d->unsent.push_back(std::move(c));
    if (!d->processing)
        d->pump();
    return id;
}

// Works on commands not yet written. One already in `sent` has to stay, because its reply will
// come and must find its entry; QUIT cannot be withdrawn either.
bool Pop3Engine::cancel(quint64 id)
{
    for (auto it = d->unsent.begin(); it != d->unsent.end(); ++it) {
        if (it->id == id && it->kind == Kind::User) {
            d->unsent.erase(it);
            return true;
        }
    }
    return false;
}

// QUIT lines up behind everything queued, and pump() holds it until the replies before it are in.
// A second call returns 0.
quint64 Pop3Engine::quit()
{
    if (d->state == State::Closed || d->quitQueued)
        return 0;
    Command c;
    c.id = d->nextId++;
    c.line = c.shown = "QUIT";
    c.kind = Kind::Quit;
    const quint64 id = c.id;
    d->unsent.push_back(std::move(c));
    d->quitQueued = true;
    if (!d->processing)
        d->pump();
    return id;
}

// Closes without QUIT and without errorOccurred(), leaving lastError() as it was. On a closed
// engine it clears leftovers and emits nothing.
void Pop3Engine::abort()
{
    if (d->state == State::Closed) {
        d->dropSocket();
        return;
    }
    d->state = State::Closed;
    d->dropSocket();
    emit closed();
}

Pop3Engine::State Pop3Engine::state() const
{
    return d->state;
}

bool Pop3Engine::isOpen() const
{
    return d->state != State::Closed;
}

bool Pop3Engine::isEncrypted() const
{
    return d->socket && d->socket->isEncrypted();
}

// Counts the engine's own commands too, such as a CAPA still awaiting its reply.
int Pop3Engine::pendingCount() const
{
    return int(d->unsent.size() + d->sent.size());
}

QSet<QByteArray> Pop3Engine::capabilities() const
{
    return d->caps;
}

QList<QByteArray> Pop3Engine::capabilityLines() const
{
    return d->capaLines;
}

QSslCipher Pop3Engine::sessionCipher() const
{
    return d->socket ? d->socket->sessionCipher() : QSslCipher();
}

QSsl::SslProtocol Pop3Engine::sessionProtocol() const
{
    return d->socket ? d->socket->sessionProtocol() : QSsl::UnknownProtocol;
}

bool Pop3Engine::utf8Enabled() const
{
    return d->utf8;
}

// A refused CAPA does not set this, and the answer outlives the connection until the next open().
bool Pop3Engine::capaAnswered() const
{
    return d->capaOk;
}

// Looking through `sent` is enough, as CAPA is written directly and does not pass through
// `unsent`.
bool Pop3Engine::capaDue() const
{
    for (const Command &c : d->sent) {
        if (c.kind == Kind::Capa)
            return true;
    }
    return false;
}

// Matches first words in any case: "sasl" is found, "SASL PLAIN" is not.
bool Pop3Engine::hasCapability(const QByteArray &name) const
{
    return d->caps.contains(name.toUpper());
}

// Worked out anew on each call, so a later CAPA reply can switch it. Commands already sent keep
// their place, and pump() applies the new window from its next run.
bool Pop3Engine::pipelining() const
{
    return d->pipeliningAllowed && d->window > 1 && d->caps.contains("PIPELINING");
}

QByteArray Pop3Engine::greeting() const
{
    return d->greetingLine;
}

Pop3Error Pop3Engine::lastError() const
{
    return d->error;
}

QSslCertificate Pop3Engine::peerCertificate() const
{
    return d->peerCert;
}

QByteArray Pop3Engine::displayText(const QByteArray &serverText)
{
    return safeServerText(serverText);
}
