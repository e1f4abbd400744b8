/*
 * Turns the session window's calls into single POP3 commands on a Pop3Engine and turns the
 * engine's signals back into display lines and events. A request method checks busy, phase and
 * parameters, then goes through begin and usually sendCommand; the reply comes back through
 * onReply, or through onLoggedIn and onLoginFailed for a token sign-in. m_current names the
 * request in progress, m_done says its end is already queued, and m_phase decides which commands
 * are allowed. Ends that report RequestDone pass through finish, which posts it to the event loop.
 * onClosed ends whatever is still open when the connection goes.
 */
#include "pop3requestclient.h"

#include "listing.h"
#include "pop3engine.h"
#include "text/displaytext.h"
#include "wirelog.h"

#include <QElapsedTimer>
#include <QMetaObject>

#include <limits>

namespace {

constexpr int DisplayLimit = 512;
// A listing of a mailbox of a million messages ("n size" or "n uid" lines) fits.
constexpr qint64 ListingLimit = 16 * 1024 * 1024;

// Server text on a display line: one line of plain text, never longer than the cap.
QString plainLine(const QByteArray &bytes)
{
    return DisplayText::fromBytes(bytes, DisplayLimit);
}

// A CR or LF inside a parameter would end the command line early, and the rest would reach the
// server as a second command: a user name "a\r\nQUIT" would send USER and then QUIT. A NUL is
// refused as well.
bool hasBreak(const QString &s)
{
    return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n')) || s.contains(QChar(0));
}

} // namespace

Pop3RequestClient::Pop3RequestClient(QObject *parent)
    : QObject(parent), m_engine(new Pop3Engine(this))
{
    // The session window works in lockstep: one command, one reply.
    m_engine->setPipeliningAllowed(false);
    connect(m_engine, &Pop3Engine::ready, this, &Pop3RequestClient::onReady);
    connect(m_engine, &Pop3Engine::replyReceived, this, &Pop3RequestClient::onReply);
    connect(m_engine, &Pop3Engine::errorOccurred, this, &Pop3RequestClient::onError);
    connect(m_engine, &Pop3Engine::closed, this, &Pop3RequestClient::onClosed);
    connect(m_engine, &Pop3Engine::loggedIn, this, &Pop3RequestClient::onLoggedIn);
    connect(m_engine, &Pop3Engine::loginFailed, this, &Pop3RequestClient::onLoginFailed);
    // m_quitSent is set when QUIT is written, not when it is answered, so a caller can tell a lost
    // answer from a QUIT that never left.
    connect(m_engine, &Pop3Engine::wireLog, this, [this](bool outgoing, const QByteArray &line) {
        if (outgoing && line == "QUIT")
            m_quitSent = true;
        // The token's exchange goes "+" (continue), then "+OK": the first "+OK" is the login's.
        if (m_current == RequestAuth && !outgoing && m_authStatus.isEmpty() &&
            line.left(3).toUpper() == "+OK")
            m_authStatus = line;
    });
}

Pop3RequestClient::~Pop3RequestClient()
{
    // The engine is a child object, so it is deleted by the QObject base destructor, after the
    // members of this class are gone. Disconnecting first keeps a late engine signal from running
    // a handler on destroyed members.
    m_engine->disconnect(this);
}

void Pop3RequestClient::setTrust(const TlsTrust &trust)
{
    // A copy is kept because Pass and Auth check it themselves before they hand over a secret.
    m_requireTls = trust.requireTls;
    m_engine->setTrust(trust);
}

void Pop3RequestClient::setTimeout(int milliseconds)
{
    m_engine->setTimeout(milliseconds);
}

bool Pop3RequestClient::connected() const
{
    // Quitting still counts as connected: the phase becomes Closed only when onClosed runs.
    return m_phase != Phase::Closed && m_phase != Phase::Connecting;
}

// The constant false lets a request method refuse with a single return statement. No RequestDone
// follows a refusal, so errorText() is where the caller finds the reason.
bool Pop3RequestClient::refuse(const QString &text, bool displayLine)
{
    m_errorText = text;
    if (displayLine)
        emit Display(text);
    return false;
}

// Clears what the previous request left behind. A stale m_failed would make onClosed report an old
// error against this request, and a stale m_commandId could match a reply meant for the earlier
// one.
bool Pop3RequestClient::begin(Request request)
{
    m_current = request;
    m_done = false;
    m_commandId = 0;
    m_errorText.clear();
    m_failed = false;
    return true;
}

void Pop3RequestClient::display(const QByteArray &prefix, const QByteArray &text)
{
    emit Display(QString::fromLatin1(prefix) + plainLine(text));
}

bool Pop3RequestClient::sendCommand(Request request, const QByteArray &line, bool multiLine,
                                    qint64 maxBodyBytes)
{
    begin(request);
    // The display gets this form of the line rather than the line itself, so the password in a
    // PASS command does not show.
    const QByteArray shown = WireLog::shownCommand(line);
    const bool listing = request == RequestList || request == RequestUidl;
    const quint64 id = m_engine->enqueue(
        line, multiLine ? Pop3Engine::Shape::MultiLine : Pop3Engine::Shape::SingleLine,
        listing ? ListingLimit : maxBodyBytes);
    // Id 0 means the engine took no command, so no reply will come. m_current must go back to -1
    // here, or busy() would stay true and block later requests.
    if (id == 0) {
        m_current = -1;
        return refuse(QStringLiteral("Not connected"));
    }
    m_commandId = id;
    display("> ", shown);
    return true;
}

// Ends the request in two steps. m_done is set now, so further replies or a close cannot end it
// twice; m_current stays set until the queued call runs, so busy() holds and no new request can
// slip in before RequestDone.
void Pop3RequestClient::finish(int error)
{
    if (m_current < 0 || m_done)
        return;
    m_done = true;
    const int request = m_current;
    QMetaObject::invokeMethod(
        this,
        [this, request, error] {
            if (m_current != request || !m_done)
                return;
            // Cleared before the signal so that a slot on RequestDone can start the next request
            // directly, without being refused as busy.
            m_current = -1;
            m_done = false;
            emit RequestDone(request, error);
        },
        Qt::QueuedConnection);
}

bool Pop3RequestClient::Connect()
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    if (m_phase != Phase::Closed)
        return refuse(QStringLiteral("Already connected"));
    QString hostText = Host.trimmed();
    HostSpec spec;
    QString why;
    if (hasBreak(hostText) || !HostSpec::parse(hostText, &spec, &why))
        return refuse(QStringLiteral("Bad host: ") + why);
    if (!spec.applyPortField(Port))
        return refuse(QStringLiteral("Bad port: ") + DisplayText::sanitized(Port.trimmed(), 40));
    // State changes only after host and port have passed, so a bad address leaves the client
    // closed and idle. The phase must be Connecting before the engine opens, because onReady
    // ignores the signal in other phases.
    begin(RequestConnect);
    m_phase = Phase::Connecting;
    m_lastError = Pop3Error();
    m_quitSent = false;
    m_engine->open(spec);
    return true;
}

bool Pop3RequestClient::User()
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    if (!connected())
        return refuse(QStringLiteral("Not connected"));
    // USER may be repeated after an accepted USER, which lets the caller change the name before
    // PASS.
    if (m_phase != Phase::Connected && m_phase != Phase::UserAccepted)
        return refuse(QStringLiteral("USER not allowed in this state"), true);
    if (hasBreak(UserName))
        return refuse(QStringLiteral("Bad character in the user name"));
    return sendCommand(RequestUser, "USER " + UserName.toLocal8Bit(), false);
}

bool Pop3RequestClient::Pass()
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    if (!connected())
        return refuse(QStringLiteral("Not connected"));
    if (m_phase != Phase::UserAccepted)
        return refuse(QStringLiteral("PASS not allowed in this state"), true);
    if (hasBreak(PassWord))
        return refuse(QStringLiteral("Bad character in the password"));
    // Checked before the PASS line is built: once a password has gone out unencrypted, no later
    // error can take it back.
    if (m_requireTls && !m_engine->isEncrypted())
        return refuse(QStringLiteral("The server offers no TLS; the password was not sent"));
    return sendCommand(RequestPass, "PASS " + PassWord.toLocal8Bit(), false);
}

bool Pop3RequestClient::Auth()
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    if (!connected())
        return refuse(QStringLiteral("Not connected"));
    if (m_phase != Phase::Connected)
        return refuse(QStringLiteral("AUTH not allowed in this state"), true);
    if (hasBreak(UserName))
        return refuse(QStringLiteral("Bad character in the user name"));
    if (AccessToken.isEmpty())
        return refuse(QStringLiteral("No sign-in token"));
    if (m_requireTls && !m_engine->isEncrypted())
        return refuse(QStringLiteral("The server offers no TLS; the sign-in was not sent"));
    const QByteArray mechanism = SaslMechanism.toUpper();
    begin(RequestAuth);
    // The wire log handler stores a "+OK" only while this is empty, so a line left from an earlier
    // sign-in would be shown again for this one.
    m_authStatus.clear();
    display("> ", "AUTH " + mechanism + " ****");
    // The engine's two steps and the answer to an error challenge; a mechanism the server does
    // not offer fails the connection before anything is sent.
    m_engine->loginWithToken(UserName.toLocal8Bit(), mechanism, AccessToken);
    return true;
}

bool Pop3RequestClient::List()
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    if (!connected())
        return refuse(QStringLiteral("Not connected"));
    if (m_phase != Phase::LoggedIn)
        return refuse(QStringLiteral("LIST not allowed in this state"), true);
    return sendCommand(RequestList, "LIST", true);
}

bool Pop3RequestClient::Uidl()
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    if (!connected())
        return refuse(QStringLiteral("Not connected"));
    if (m_phase != Phase::LoggedIn)
        return refuse(QStringLiteral("UIDL not allowed in this state"), true);
    return sendCommand(RequestUidl, "UIDL", true);
}

bool Pop3RequestClient::Top()
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    if (!connected())
        return refuse(QStringLiteral("Not connected"));
    if (m_phase != Phase::LoggedIn)
        return refuse(QStringLiteral("TOP not allowed in this state"), true);
    // Zero lines is valid and asks for the header alone. MsgNum 3 with MsgLines 6 sends "TOP 3 6".
    if (MsgNum < 1 || MsgLines < 0)
        return refuse(QStringLiteral("Bad message number"));
    return sendCommand(
        RequestTop, "TOP " + QByteArray::number(MsgNum) + ' ' + QByteArray::number(MsgLines), true);
}

bool Pop3RequestClient::Dele()
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    if (!connected())
        return refuse(QStringLiteral("Not connected"));
    if (m_phase != Phase::LoggedIn)
        return refuse(QStringLiteral("DELE not allowed in this state"), true);
    if (MsgNum < 1)
        return refuse(QStringLiteral("Bad message number"));
    return sendCommand(RequestDele, "DELE " + QByteArray::number(MsgNum), false);
}

bool Pop3RequestClient::Copy(const QByteArray &command, qint64 maxBodyBytes)
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    if (!connected())
        return refuse(QStringLiteral("Not connected"));
    if (m_phase != Phase::LoggedIn)
        return refuse(QStringLiteral("RETR not allowed in this state"), true);
    const QByteArray number = QByteArray::number(MsgNum);
    // The command must name the same message as MsgNum, so the copy belongs to the message about
    // to be deleted. For 12, "RETR 12" passes and "RETR 123" fails the exact comparison; the blank
    // after the number lets "TOP 12 0" pass but not "TOP 123 0".
    if (MsgNum < 1 || !(command == "RETR " + number || command.startsWith("TOP " + number + ' ')))
        return refuse(QStringLiteral("Bad message number"));
    // Emptied first, so after a failed copy the caller cannot take the previous message's body for
    // this one.
    CopyBody.clear();
    return sendCommand(RequestCopy, command, true, maxBodyBytes);
}

bool Pop3RequestClient::Quit()
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    begin(RequestQuit);
    if (!connected()) {
        // Nothing to end: no command goes out.
        finish(ErrorNone);
        return true;
    }
    // Set before the engine is asked to quit, so that onClosed sees the close as expected and
    // emits no ConnectionLost.
    m_phase = Phase::Quitting;
    m_commandId = m_engine->quit();
    if (m_commandId == 0) {
        finish(ErrorNone);
        return true;
    }
    display("> ", "QUIT");
    return true;
}

void Pop3RequestClient::onReady()
{
    if (m_phase != Phase::Connecting)
        return;
    m_phase = Phase::Connected;
    display("< ", m_engine->greeting());
    finish(ErrorNone);
}

void Pop3RequestClient::onLoggedIn()
{
    if (m_current != RequestAuth || m_done)
        return;
    m_phase = Phase::LoggedIn;
    // The plain "+OK" stands in when no accepting line was caught on the wire, so the sign-in
    // still gets its reply line.
    display("< ", m_authStatus.isEmpty() ? QByteArray("+OK") : m_authStatus);
    finish(ErrorNone);
}

// The phase is left at Connected, so a refused token does not by itself rule out another Auth or a
// User call.
void Pop3RequestClient::onLoginFailed(const Pop3Reply &reply)
{
    if (m_current != RequestAuth || m_done)
        return;
    display("< ", reply.status);
    m_errorText = plainLine(reply.text);
    if (!reply.saslStatus.isEmpty())
        m_errorText +=
            QStringLiteral(" (token status: ") + plainLine(reply.saslStatus) + QLatin1Char(')');
    finish(ErrorReply);
}

void Pop3RequestClient::onReply(const Pop3Reply &reply)
{
    // The token's exchange is the engine's own: it ends with loggedIn or loginFailed.
    if (m_current < 0 || m_done || m_current == RequestAuth || reply.id != m_commandId)
        return;
    display("< ", reply.status);
    const int request = m_current;
    if (!reply.ok) {
        // A refused USER or PASS drops back to Connected, so PASS needs a new accepted USER first.
        // Other refusals leave the phase alone: a failed DELE does not end the login.
        if (request == RequestUser || request == RequestPass)
            m_phase = Phase::Connected;
        finish(ErrorReply);
        return;
    }
    switch (request) {
    case RequestUser:
        m_phase = Phase::UserAccepted;
        break;
    case RequestPass:
        m_phase = Phase::LoggedIn;
        break;
    case RequestCopy:
        if (reply.overBounds) {
            // Read to its end but not kept: an empty copy is no copy, so the message stays.
            m_errorText = QStringLiteral("The reply to %1 has %2")
                              .arg(QString::fromLatin1(reply.command), reply.boundBroken);
            finish(ErrorReply);
            return;
        }
        CopyBody = reply.body;
        break;
    case RequestList:
    case RequestUidl:
        if (request == RequestList)
            emit ListBegin();
        else
            emit UidlBegin();
        m_listing = reply.lines();
        m_listingAt = 0;
        deliverListing();
        // Returns instead of breaking out to finish below, because the listing may need several
        // turns of the event loop; deliverListing calls finish after the last line.
        return;
    case RequestTop: {
        // MsgNum is a public field that a slot may change during the events, so the requested
        // number is kept here and put back before each line and before MessageEnd.
        const int number = MsgNum;
        emit MessageBegin();
        for (const QByteArray &line : reply.lines()) {
            LastResponse = line;
            MsgNum = number;
            emit MessageLine();
        }
        MsgNum = number;
        emit MessageEnd();
        break;
    }
    // DELE and QUIT carry nothing beyond their status line, so success needs no further work.
    default:
        break;
    }
    finish(ErrorNone);
}

void Pop3RequestClient::deliverListing(bool whole)
{
    // Makes a late call harmless: a slice still queued when onClosed has handed out the rest finds
    // -1 or m_done and does nothing.
    if (m_listingAt < 0 || m_done)
        return;
    const bool list = m_current == RequestList;
    QElapsedTimer slice;
    slice.start();
    while (m_listingAt < m_listing.size()) {
        const QByteArray &line = m_listing.at(m_listingAt++);
        int number = 0;
        if (list) {
            qint64 size = 0;
            // A line that is not "number size" names no message: skip it.
            if (!Pop3Listing::sizeLine(line, &number, &size))
                continue;
            MsgNum = number;
            MsgSize = size;
            emit ListLine();
        } else {
            QByteArray uid;
            if (!Pop3Listing::uidLine(line, &number, &uid))
                continue;
            MsgNum = number;
            MsgUidl = uid;
            emit UidlLine();
        }
        // The clock is read only when the index is a multiple of 64, to keep its cost off most
        // lines. At index 128 with 9 ms gone the rest is queued; at 5 ms the loop runs on to 192
        // or beyond. With no lines left it falls through to the end event instead of queueing an
        // empty turn.
        if (!whole && (m_listingAt & 63) == 0 && slice.elapsed() >= 8 &&
            m_listingAt < m_listing.size()) {
            const int request = m_current;
            QMetaObject::invokeMethod(
                this,
                [this, request] {
                    // The request may have ended while this call sat in the queue, and its slice
                    // must not run under a different one.
                    if (m_current == request)
                        deliverListing();
                },
                Qt::QueuedConnection);
            return;
        }
    }
    m_listing = QList<QByteArray>();
    m_listingAt = -1;
    if (list)
        emit ListEnd();
    else
        emit UidlEnd();
    finish(ErrorNone);
}

// Only records the failure; the request is ended in onClosed, which reads m_failed to choose the
// error code.
void Pop3RequestClient::onError(const Pop3Error &error)
{
    m_lastError = error;
    m_failed = true;
}

void Pop3RequestClient::onClosed()
{
    // A listing received whole is handed out whole before the connection's end is told.
    deliverListing(true);
    // Both facts are read before the phase is overwritten, since the code below needs to know what
    // the connection was doing when it ended.
    const bool wasOpen = m_phase != Phase::Closed && m_phase != Phase::Connecting;
    const bool quitting = m_phase == Phase::Quitting;
    m_phase = Phase::Closed;
    if (m_current >= 0 && !m_done) {
        // The greeting came, but the connection failed before it was usable (an error
        // greeting, TLS): the greeting is a reply like any other.
        if (m_current == RequestConnect && !m_engine->greeting().isEmpty())
            display("< ", m_engine->greeting());
        // A close with a request still open is a failure, except during QUIT with no engine error:
        // the server may then simply have hung up, and the request ends with ErrorNone.
        finish(m_failed || !quitting ? ErrorFailed : ErrorNone);
        return;
    }
    // A connection that never got past Connecting was not lost, and one closed by QUIT ended as
    // asked, so neither is announced.
    if (wasOpen && !quitting)
        emit ConnectionLost();
}
