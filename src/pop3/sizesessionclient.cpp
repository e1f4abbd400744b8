/*
 * Drives one POP3 session over the asynchronous engine and turns the engine's signals into display
 * lines, data events and one completion signal per request. A send call checks busy, connection
 * and phase, marks its request as current and hands the command over; the engine's answer then
 * moves m_phase on and calls finish. finish only queues requestDone, and busy() stays true until
 * that queued call runs, so the next request belongs in the requestDone handler or later. A
 * session goes from open through USER and PASS, or AUTH, to the mailbox commands and QUIT, and a
 * closed connection leads back to Phase::Closed from wherever it was.
 */
#include "sizesessionclient.h"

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

// These texts become part of a single command line, where a line break would end the command early
// and make the rest a second one.
bool hasBreak(const QString &s)
{
    return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n')) || s.contains(QChar(0));
}

} // namespace

SizeSessionClient::SizeSessionClient(QObject *parent)
    : QObject(parent), m_engine(new Pop3Engine(this))
{
    // The session window works in lockstep: one command, one reply.
    m_engine->setPipeliningAllowed(false);
    connect(m_engine, &Pop3Engine::ready, this, &SizeSessionClient::onReady);
    connect(m_engine, &Pop3Engine::replyReceived, this, &SizeSessionClient::onReply);
    connect(m_engine, &Pop3Engine::errorOccurred, this, &SizeSessionClient::onError);
    connect(m_engine, &Pop3Engine::closed, this, &SizeSessionClient::onClosed);
    connect(m_engine, &Pop3Engine::loggedIn, this, &SizeSessionClient::onLoggedIn);
    connect(m_engine, &Pop3Engine::loginFailed, this, &SizeSessionClient::onLoginFailed);
    // Both tests read the engine's log of the wire, so m_quitSent follows the line reported as
    // sent and not the call to sendQuit.
    connect(m_engine, &Pop3Engine::wireLog, this, [this](bool outgoing, const QByteArray &line) {
        if (outgoing && line == "QUIT")
            m_quitSent = true;
        // The token's exchange goes "+" (continue), then "+OK": the first "+OK" is the login's.
        if (m_current == RequestAuth && !outgoing && m_authStatus.isEmpty() &&
            line.left(3).toUpper() == "+OK")
            m_authStatus = line;
    });
}

SizeSessionClient::~SizeSessionClient()
{
    // The engine is a child object and outlives this class's members, so its signals are cut off
    // before the handlers lose the state they use.
    m_engine->disconnect(this);
}

void SizeSessionClient::setTrust(const TlsTrust &trust)
{
    // Kept here as well as in the engine, because sendPass and sendAuth test it themselves before
    // a secret goes out.
    m_requireTls = trust.requireTls;
    m_engine->setTrust(trust);
}

void SizeSessionClient::setTimeout(int milliseconds)
{
    m_engine->setTimeout(milliseconds);
}

// Quitting still counts as connected; Connecting does not, since the engine is not ready for
// commands yet.
bool SizeSessionClient::connected() const
{
    return m_phase != Phase::Closed && m_phase != Phase::Connecting;
}

// Returns false so that a caller can refuse and return in one statement. m_current is left alone,
// so no requestDone follows a refusal.
bool SizeSessionClient::refuse(const QString &text, bool displayLine)
{
    m_errorText = text;
    if (displayLine)
        emit display(text);
    return false;
}

// Clears what the previous request left behind: m_failed, so that an old error cannot fail this
// one, and m_commandId, which is set again once the engine has given the new command its id.
bool SizeSessionClient::begin(Request request)
{
    m_current = request;
    m_done = false;
    m_commandId = 0;
    m_errorText.clear();
    m_failed = false;
    return true;
}

void SizeSessionClient::displayLine(const QByteArray &prefix, const QByteArray &text)
{
    emit display(QString::fromLatin1(prefix) + plainLine(text));
}

bool SizeSessionClient::sendCommand(Request request, const QByteArray &line, bool multiLine,
                                    qint64 maxBodyBytes)
{
    // Must come before enqueue, because begin zeroes the command id that is stored further down.
    begin(request);
    const QByteArray shown = WireLog::shownCommand(line);
    const bool listing = request == RequestList || request == RequestUidl;
    const quint64 id = m_engine->enqueue(
        line, multiLine ? Pop3Engine::Shape::MultiLine : Pop3Engine::Shape::SingleLine,
        listing ? ListingLimit : maxBodyBytes);
    // The engine took nothing, so the request is withdrawn: busy() is false again, no "> " line is
    // shown and no requestDone comes.
    if (id == 0) {
        m_current = -1;
        return refuse(QStringLiteral("Not connected"));
    }
    m_commandId = id;
    displayLine("> ", shown);
    return true;
}

void SizeSessionClient::finish(Error error)
{
    // The first result wins. A close that follows an accepted reply, for example, cannot queue a
    // second requestDone.
    if (m_current < 0 || m_done)
        return;
    m_done = true;
    const int request = m_current;
    // Queued, so that the send call has returned to its caller before requestDone arrives. With
    // this object as the context, the call is dropped if the object is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this, request, error] {
            if (m_current != request || !m_done)
                return;
            // Cleared before the signal, so that a handler can start the next request at once;
            // after it, that request would be refused as busy.
            m_current = -1;
            m_done = false;
            emit requestDone(Request(request), error);
        },
        Qt::QueuedConnection);
}

bool SizeSessionClient::open()
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    if (m_phase != Phase::Closed)
        return refuse(QStringLiteral("Already connected"));
    QString hostText = m_host.trimmed();
    HostSpec spec;
    QString why;
    if (hasBreak(hostText) || !HostSpec::parse(hostText, &spec, &why))
        return refuse(QStringLiteral("Bad host: ") + why);
    spec.applyDefaultPort(m_port);
    begin(RequestConnect);
    // Phase, last error and QUIT flag are reset before the engine opens, so that whatever it
    // reports for the new connection is not wiped afterwards.
    m_phase = Phase::Connecting;
    m_lastError = Pop3Error();
    m_quitSent = false;
    m_engine->open(spec);
    return true;
}

bool SizeSessionClient::sendUser()
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    if (!connected())
        return refuse(QStringLiteral("Not connected"));
    // UserAccepted is allowed too, so another name can be sent before PASS.
    if (m_phase != Phase::Connected && m_phase != Phase::UserAccepted)
        return refuse(QStringLiteral("USER not allowed in this state"), true);
    if (hasBreak(m_userName))
        return refuse(QStringLiteral("Bad character in the user name"));
    return sendCommand(RequestUser, "USER " + m_userName.toLocal8Bit(), false);
}

bool SizeSessionClient::sendPass()
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    if (!connected())
        return refuse(QStringLiteral("Not connected"));
    if (m_phase != Phase::UserAccepted)
        return refuse(QStringLiteral("PASS not allowed in this state"), true);
    if (hasBreak(m_password))
        return refuse(QStringLiteral("Bad character in the password"));
    // Tested at the moment of sending, on the connection as it is now. A refusal leaves the phase
    // at UserAccepted and the connection open.
    if (m_requireTls && !m_engine->isEncrypted())
        return refuse(QStringLiteral("The server offers no TLS; the password was not sent"));
    return sendCommand(RequestPass, "PASS " + m_password.toLocal8Bit(), false);
}

bool SizeSessionClient::sendAuth()
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    if (!connected())
        return refuse(QStringLiteral("Not connected"));
    // An accepted USER rules AUTH out; a refused PASS puts the phase back to Connected and makes
    // it possible again.
    if (m_phase != Phase::Connected)
        return refuse(QStringLiteral("AUTH not allowed in this state"), true);
    if (hasBreak(m_userName))
        return refuse(QStringLiteral("Bad character in the user name"));
    if (m_accessToken.isEmpty())
        return refuse(QStringLiteral("No sign-in token"));
    if (m_requireTls && !m_engine->isEncrypted())
        return refuse(QStringLiteral("The server offers no TLS; the sign-in was not sent"));
    const QByteArray mechanism = m_saslMechanism.toUpper();
    begin(RequestAuth);
    // An old status line would keep the wireLog handler from recording the new "+OK", as it stores
    // one only while this is empty.
    m_authStatus.clear();
    displayLine("> ", "AUTH " + mechanism + " ****");
    // The engine's two steps and the answer to an error challenge; a mechanism the server does
    // not offer fails the connection before anything is sent.
    m_engine->loginWithToken(m_userName.toLocal8Bit(), mechanism, m_accessToken);
    return true;
}

bool SizeSessionClient::sendList()
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    if (!connected())
        return refuse(QStringLiteral("Not connected"));
    if (m_phase != Phase::LoggedIn)
        return refuse(QStringLiteral("LIST not allowed in this state"), true);
    return sendCommand(RequestList, "LIST", true);
}

bool SizeSessionClient::sendUidl()
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    if (!connected())
        return refuse(QStringLiteral("Not connected"));
    if (m_phase != Phase::LoggedIn)
        return refuse(QStringLiteral("UIDL not allowed in this state"), true);
    return sendCommand(RequestUidl, "UIDL", true);
}

bool SizeSessionClient::sendTop()
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    if (!connected())
        return refuse(QStringLiteral("Not connected"));
    if (m_phase != Phase::LoggedIn)
        return refuse(QStringLiteral("TOP not allowed in this state"), true);
    // Zero body lines is a valid request for the header alone. A number beyond the last message is
    // not caught here but left to the server's answer.
    if (m_number < 1 || m_lines < 0)
        return refuse(QStringLiteral("Bad message number"));
    return sendCommand(RequestTop,
                       "TOP " + QByteArray::number(m_number) + ' ' + QByteArray::number(m_lines),
                       true);
}

bool SizeSessionClient::sendDele()
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    if (!connected())
        return refuse(QStringLiteral("Not connected"));
    if (m_phase != Phase::LoggedIn)
        return refuse(QStringLiteral("DELE not allowed in this state"), true);
    if (m_number < 1)
        return refuse(QStringLiteral("Bad message number"));
    return sendCommand(RequestDele, "DELE " + QByteArray::number(m_number), false);
}

bool SizeSessionClient::sendCopy(const QByteArray &command, qint64 maxBodyBytes)
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    if (!connected())
        return refuse(QStringLiteral("Not connected"));
    if (m_phase != Phase::LoggedIn)
        return refuse(QStringLiteral("RETR not allowed in this state"), true);
    const QByteArray number = QByteArray::number(m_number);
    // The blank after the number matters: for message 1, "TOP 12 0" starts with "TOP 1" but not
    // with "TOP 1 ".
    if (m_number < 1 || !(command == "RETR " + number || command.startsWith("TOP " + number + ' ')))
        return refuse(QStringLiteral("Bad message number"));
    // Emptied first, so that a copy that fails cannot leave the previous message's body to be
    // taken for this one.
    m_copyBody.clear();
    return sendCommand(RequestCopy, command, true, maxBodyBytes);
}

bool SizeSessionClient::sendQuit()
{
    if (busy())
        return refuse(QStringLiteral("Client busy"));
    begin(RequestQuit);
    if (!connected()) {
        // Nothing to end: no command goes out.
        finish(ErrorNone);
        return true;
    }
    // Set before quit(), so that onClosed sees the end of the connection as expected and not as a
    // loss.
    m_phase = Phase::Quitting;
    m_commandId = m_engine->quit();
    if (m_commandId == 0) {
        finish(ErrorNone);
        return true;
    }
    displayLine("> ", "QUIT");
    return true;
}

void SizeSessionClient::onReady()
{
    if (m_phase != Phase::Connecting)
        return;
    m_phase = Phase::Connected;
    displayLine("< ", m_engine->greeting());
    finish(ErrorNone);
}

void SizeSessionClient::onLoggedIn()
{
    // Only a token login is completed here; a PASS login moves the phase on in onReply.
    if (m_current != RequestAuth || m_done)
        return;
    m_phase = Phase::LoggedIn;
    displayLine("< ", m_authStatus.isEmpty() ? QByteArray("+OK") : m_authStatus);
    finish(ErrorNone);
}

void SizeSessionClient::onLoginFailed(const Pop3Reply &reply)
{
    if (m_current != RequestAuth || m_done)
        return;
    // The phase is still Connected, since sendAuth does not change it, so AUTH or USER can be
    // tried again on the same connection.
    displayLine("< ", reply.status);
    m_errorText = plainLine(reply.text);
    if (!reply.saslStatus.isEmpty())
        m_errorText +=
            QStringLiteral(" (token status: ") + plainLine(reply.saslStatus) + QLatin1Char(')');
    finish(ErrorReply);
}

void SizeSessionClient::onReply(const Pop3Reply &reply)
{
    // The token's exchange is the engine's own: it ends with loggedIn or loginFailed.
    if (m_current < 0 || m_done || m_current == RequestAuth || reply.id != m_commandId)
        return;
    displayLine("< ", reply.status);
    const int request = m_current;
    if (!reply.ok) {
        // A refused PASS also undoes the accepted USER, so the name has to be sent again. Refusals
        // of other commands leave the phase as it is.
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
        m_copyBody = reply.body;
        break;
    case RequestList:
    case RequestUidl:
        if (request == RequestList)
            emit listBegin();
        else
            emit uidlBegin();
        // Stored in members because the delivery may go on in later turns of the event loop, after
        // this reply is gone. deliverListing calls finish itself, hence the return without it.
        m_listing = reply.lines();
        m_listingAt = 0;
        deliverListing();
        return;
    case RequestTop: {
        // A handler may call setMessageNumber during these events, so the requested number is kept
        // aside and put back before each line and before the end.
        const int number = m_number;
        emit messageBegin();
        for (const QByteArray &line : reply.lines()) {
            m_lastResponse = line;
            m_number = number;
            emit messageLine();
        }
        m_number = number;
        emit messageEnd();
        break;
    }
    default:
        break;
    }
    finish(ErrorNone);
}

void SizeSessionClient::deliverListing(bool whole)
{
    // Makes a slice that is still queued harmless when onClosed has already delivered the rest:
    // the index is then -1.
    if (m_listingAt < 0 || m_done)
        return;
    const bool list = m_current == RequestList;
    QElapsedTimer slice;
    slice.start();
    while (m_listingAt < m_listing.size()) {
        // The index moves on before the line's signal, so a nested or later call continues with
        // the next line and repeats none.
        const QByteArray &line = m_listing.at(m_listingAt++);
        int number = 0;
        if (list) {
            qint64 size = 0;
            // A line that is not "number size" names no message: skip it.
            if (!Pop3Listing::sizeLine(line, &number, &size))
                continue;
            m_number = number;
            m_size = size;
            emit listLine();
        } else {
            QByteArray uid;
            if (!Pop3Listing::uidLine(line, &number, &uid))
                continue;
            m_number = number;
            m_uidl = uid;
            emit uidlLine();
        }
        // The clock is read only when the index is a multiple of 64, which keeps the test cheap. A
        // listing of exactly 64 lines ends in this same call, because 64 < 64 fails and no further
        // turn is queued.
        if (!whole && (m_listingAt & 63) == 0 && slice.elapsed() >= 8 &&
            m_listingAt < m_listing.size()) {
            const int request = m_current;
            QMetaObject::invokeMethod(
                this,
                [this, request] {
                    // By the time this runs the request may have ended; another one must not be
                    // handed these lines.
                    if (m_current == request)
                        deliverListing();
                },
                Qt::QueuedConnection);
            return;
        }
    }
    m_listing = QList<QByteArray>();
    // Reset before the end signal, so that a call made from its handler finds no listing under
    // way.
    m_listingAt = -1;
    if (list)
        emit listEnd();
    else
        emit uidlEnd();
    finish(ErrorNone);
}

// Only records the failure. The request is ended in onClosed, where m_failed decides the result,
// so lastError() is filled in before requestDone is emitted.
void SizeSessionClient::onError(const Pop3Error &error)
{
    m_lastError = error;
    m_failed = true;
}

void SizeSessionClient::onClosed()
{
    // A listing received whole is handed out whole before the connection's end is told.
    deliverListing(true);
    // Both flags are read before m_phase is overwritten, as the choices below depend on the phase
    // the connection ended in.
    const bool wasOpen = m_phase != Phase::Closed && m_phase != Phase::Connecting;
    const bool quitting = m_phase == Phase::Quitting;
    m_phase = Phase::Closed;
    if (m_current >= 0 && !m_done) {
        // The greeting came, but the connection failed before it was usable (an error
        // greeting, TLS): the greeting is a reply like any other.
        if (m_current == RequestConnect && !m_engine->greeting().isEmpty())
            displayLine("< ", m_engine->greeting());
        // A close during QUIT without a reported error is a normal end and gives ErrorNone; with
        // one, or during another request, it gives ErrorFailed.
        finish(m_failed || !quitting ? ErrorFailed : ErrorNone);
        return;
    }
    // Also reached when the listing above was just completed: that request keeps its ErrorNone,
    // and the loss is told separately, ahead of the queued requestDone.
    if (wasOpen && !quitting)
        emit connectionLost();
}

// Only stores the values; they are used at the next sendAuth, which puts the mechanism into upper
// case.
void SizeSessionClient::setAccessToken(const QByteArray &token, const QByteArray &mechanism)
{
    m_accessToken = token;
    m_saslMechanism = mechanism;
}
