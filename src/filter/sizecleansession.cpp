/*
 * Runs a POP3 session that lists a mailbox, deletes messages by size or by hand and commits with
 * QUIT. Timers drive it: step ticks send the login requests and LIST, choosing each from the
 * number of lines logged so far, and every answer returns through onRequestDone. LIST, and UIDL
 * where the earlier headers had ids, fill the entry list in slices; after that, automatic deletion
 * sends at most one request per tick. With a deletion store set, a DELE waits until its copy or
 * log row is committed. setAccount and setMessages belong before start(); end() sends QUIT once
 * the client is idle.
 */
#include "filter/sizecleansession.h"

#include "deleted/binsettings.h"
#include "deleted/messagetext.h"
#include "filter/guard.h"
#include "learn/learnedstep.h"
#include "learn/mailsource.h"
#include "text/displaytext.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

constexpr int LineLimit = 4096;

// Header text is the server's: plain text on one line, capped.
QString plainText(const QByteArray &bytes)
{
    return DisplayText::fromBytes(bytes, LineLimit);
}

// A whole number in decimal digits only: a blank place-holder makes no number.
bool wholeNumber(const QString &text, qint64 *value)
{
    // Nine digits at most, so toLongLong cannot overflow; on false the caller's value is left as
    // it was. "100" gives 100, while "-5", "1.5" and an empty text are refused.
    if (text.isEmpty() || text.size() > 9)
        return false;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    *value = text.toLongLong();
    return true;
}

QString listingLine(int number, qint64 octets)
{
    // Integer division rounds down: 2500 octets show as 2 KB and 1023 octets as 0 KB.
    return QStringLiteral("No. ") + QString::number(number) + QStringLiteral(" Size ") +
           QString::number(octets / 1024) + QStringLiteral(" KB");
}

} // namespace

SizeCleanSession::SizeCleanSession(QObject *parent) : SizeCleanSession(Intervals(), parent) {}

SizeCleanSession::SizeCleanSession(const Intervals &intervals, QObject *parent)
    : QObject(parent), m_client(new SizeSessionClient(this)), m_stepTimer(new QTimer(this)),
      m_buildTimer(new QTimer(this)), m_autoDeleteTimer(new QTimer(this)),
      m_entries(new SizeCleanEntries(this)), m_sliceTimer(new QTimer(this))
{
    // Single shot with interval 0: the next slice of the list runs on a later pass of the event
    // loop, so input and painting get their turn between slices.
    m_sliceTimer->setSingleShot(true);
    m_sliceTimer->setInterval(0);
    connect(m_sliceTimer, &QTimer::timeout, this, [this] { guarded([this] { buildSome(); }); });
    m_stepTimer->setObjectName(QStringLiteral("Timer1"));
    m_buildTimer->setObjectName(QStringLiteral("Timer2"));
    m_autoDeleteTimer->setObjectName(QStringLiteral("Timer3"));
    // These three timers repeat by default. The build and deletion ticks therefore stop their own
    // timer first, while the step timer runs on until end() or a new start().
    m_stepTimer->setInterval(intervals.step);
    m_buildTimer->setInterval(intervals.build);
    m_autoDeleteTimer->setInterval(intervals.autoDelete);
    connect(m_stepTimer, &QTimer::timeout, this, [this] { guarded([this] { stepTick(); }); });
    connect(m_buildTimer, &QTimer::timeout, this, [this] { guarded([this] { buildTick(); }); });
    connect(m_autoDeleteTimer, &QTimer::timeout, this,
            [this] { guarded([this] { autoDeleteTick(); }); });

    SizeSessionClient *c = m_client;
    connect(c, &SizeSessionClient::display, this, [this](const QString &line) { appendLog(line); });
    // The lines logged here and below also count in m_logLineCount. They push it past the value at
    // which stepTick sends LIST, so later ticks send no second one.
    connect(c, &SizeSessionClient::listBegin, this, [this] {
        m_listing.clear();
        appendLog(QStringLiteral("*** List begin ***"));
    });
    connect(c, &SizeSessionClient::listLine, this, [this] {
        m_listing.append({m_client->messageNumber(), m_client->messageSize()});
        appendLog(listingLine(m_client->messageNumber(), m_client->messageSize()));
    });
    // The build is left to a timer tick instead of being done here, because the completion of LIST
    // may still send UIDL, whose ids the build needs.
    connect(c, &SizeSessionClient::listEnd, this, [this] {
        appendLog(QStringLiteral("*** List End ***"));
        if (!ending())
            m_buildTimer->start();
    });
    connect(c, &SizeSessionClient::uidlBegin, this, [this] { m_sessionUids.clear(); });
    connect(c, &SizeSessionClient::uidlLine, this,
            [this] { m_sessionUids.insert(m_client->messageNumber(), m_client->messageUidl()); });
    connect(c, &SizeSessionClient::messageBegin, this, [this] {
        appendLog(QStringLiteral("*** Message ") + QString::number(m_client->messageNumber()) +
                  QStringLiteral(" begin ***"));
    });
    connect(c, &SizeSessionClient::messageLine, this,
            [this] { appendLog(plainText(m_client->lastResponse())); });
    connect(c, &SizeSessionClient::messageEnd, this, [this] {
        appendLog(QStringLiteral("*** Message ") + QString::number(m_client->messageNumber()) +
                  QStringLiteral(" end ***"));
    });
    connect(c, &SizeSessionClient::requestDone, this,
            [this](SizeSessionClient::Request request, SizeSessionClient::Error error) {
                guarded([&] { onRequestDone(request, error); });
            });
    connect(c, &SizeSessionClient::connectionLost, this, [this] {
        guarded([this] { deletionsLost(QStringLiteral("the connection was lost")); });
    });
}

SizeCleanSession::~SizeCleanSession() = default;

// Wipes any token of the previous account, so setToken has to come after this call, as
// SizeCleanRun does it. An account without a token then logs in with USER and PASS.
void SizeCleanSession::setAccount(const MailAccount &account, const QString &password)
{
    m_account = account;
    m_password = password;
    m_client->setTrust(account.trust);
    m_accessToken.fill('\0');
    m_accessToken.clear();
    m_saslMechanism.clear();
}

void SizeCleanSession::setToken(const QByteArray &mechanism, const QByteArray &token)
{
    m_saslMechanism = mechanism;
    m_accessToken = token;
}

void SizeCleanSession::setMessages(const SizeCleanMessages &messages)
{
    // The build's index points into the records it had.
    m_sliceTimer->stop();
    m_buildAt = -1;
    m_byUid.clear();
    m_messages = messages;
    m_wantUidl = false;
    // One record with an id is enough to make the session ask for UIDL; with none there is nothing
    // to compare the session's ids with.
    for (const SizeCleanMessage &m : m_messages) {
        if (!m.uid.isEmpty()) {
            m_wantUidl = true;
            break;
        }
    }
}

void SizeCleanSession::appendLog(const QString &line)
{
    m_activityLog.append(line);
    // Counted apart from the log's own size because preview() empties the log. If the count fell
    // back to 0 with it, the next step tick would try to connect again.
    ++m_logLineCount;
}

void SizeCleanSession::start()
{
    // The last session is still ending (its QUIT waits for a request, or is under way): the
    // new one starts when it has ended, so the step counts begin from a closed connection.
    if (m_client->busy() || m_client->connected() || m_quitWhenIdle) {
        // The queued start is picked up by onQuitDone, which calls start() again once the old
        // session is over.
        m_startWhenIdle = true;
        // With this cleared, a later end() is not turned away by its first check and can still
        // cancel the queued start.
        m_closing = false;
        emit statusText(QStringLiteral("Wait a moment, please..."));
        if (!m_client->busy() && !m_quitWhenIdle)
            quitSession();
        return;
    }
    m_startWhenIdle = false;
    // Nothing of the last session's list building, deletion or preview carries over.
    m_buildTimer->stop();
    m_autoDeleteTimer->stop();
    m_sliceTimer->stop();
    m_buildAt = -1;
    m_byUid.clear();
    m_listing.clear();
    m_sessionUids.clear();
    m_uidlRunning = false;
    m_buildDue = false;
    m_changed = false;
    m_unchecked = false;
    m_pendingDelete.reset();
    m_pendingCopy.reset();
    m_copies.reset();
    // The keeper lives for one session: finishCopies gives it up with the outcome. Without a
    // deletion store m_copies stays empty, and requestDeletion sends DELE directly.
    if (m_policy.deletedStore) {
        const BinSettings settings = BinSettings::load();
        m_copies = std::make_unique<CopyKeeper>(
            DeletionFlow::BySize, DeletedAccount{QString(), m_account.host, m_account.user},
            settings, settings.keepCopies, m_policy.deletedStore);
        m_copies->begin();
    }
    m_refused.clear();
    m_deletedAccepted = 0;
    m_handDeleted.clear();
    // The notice belongs to the one session that starts here. A move does not promise an empty
    // source, so the waiting one is cleared explicitly.
    m_notice = std::move(m_nextNotice);
    m_nextNotice = nullptr;
    m_closing = false;

    // A count of 0 is what makes the first step tick connect, so it has to be reset before the
    // timer starts.
    m_logLineCount = 0;
    m_activityLog.clear();
    emit statusText(QStringLiteral("Wait a moment, please..."));
    m_stepTimer->start();
}

void SizeCleanSession::end()
{
    // The session ends with QUIT once the request in progress is done.
    if (m_closing)
        return;
    m_closing = true;
    // Closed again before the last session had ended: no new one starts after it.
    m_startWhenIdle = false;
    m_stepTimer->stop();
    m_buildTimer->stop();
    m_autoDeleteTimer->stop();
    m_sliceTimer->stop();
    m_buildAt = -1;
    // With a request in progress, onRequestDone first books its result and then sends the QUIT. A
    // DELE answered meanwhile is thus still counted among the accepted deletions.
    if (m_client->busy())
        m_quitWhenIdle = true;
    else
        quitSession();
}

// Hands the client the account data afresh and sends one request. True means only that the client
// took the request; its result arrives later in onRequestDone. Callers that record something as
// pending do so after a true result, so a refused request leaves nothing waiting for an answer.
bool SizeCleanSession::runRequest(SizeSessionClient::Request request, const QString &name,
                                  int number)
{
    m_client->setHost(m_account.host);
    m_client->setPort(m_account.server.port);
    m_client->setUserName(m_account.user);
    m_client->setPassword(m_password);
    m_client->setAccessToken(m_accessToken, m_saslMechanism);
    m_client->setMessageNumber(number);
    m_requestInfo = name + QStringLiteral(" started");

    bool accepted = false;
    switch (request) {
    case SizeSessionClient::RequestConnect:
        accepted = m_client->open();
        break;
    case SizeSessionClient::RequestUser:
        accepted = m_client->sendUser();
        break;
    case SizeSessionClient::RequestPass:
        accepted = m_client->sendPass();
        break;
    case SizeSessionClient::RequestAuth:
        accepted = m_client->sendAuth();
        break;
    case SizeSessionClient::RequestQuit:
        accepted = m_client->sendQuit();
        break;
    case SizeSessionClient::RequestList:
        accepted = m_client->sendList();
        break;
    case SizeSessionClient::RequestTop:
        accepted = m_client->sendTop();
        break;
    case SizeSessionClient::RequestDele:
        accepted = m_client->sendDele();
        break;
    case SizeSessionClient::RequestUidl:
        accepted = m_client->sendUidl();
        break;
    case SizeSessionClient::RequestCopy:
        accepted = m_client->sendCopy(m_copyCommand, m_copyBound);
        break;
    }
    m_requestInfo =
        accepted ? name + QStringLiteral(" ok")
                 : name + QStringLiteral(" failed (") + m_client->errorText() + QLatin1Char(')');
    return accepted;
}

// Picks the request from the logged lines. Connecting is expected to bring the count from 0 to 2,
// and USER and PASS add three lines each: 2 to 5, then 5 to 8, where stepTick lists. Each step
// includes the "Request Done" line. At other counts an answer is still due and the tick does
// nothing, so an additional log line during login would break the sequence.
void SizeCleanSession::loginStep()
{
    switch (m_logLineCount) {
    case 0:
        runRequest(SizeSessionClient::RequestConnect, QStringLiteral("Connect"));
        break;
    case 2:
        if (withToken())
            runRequest(SizeSessionClient::RequestAuth, QStringLiteral("Auth"));
        else
            runRequest(SizeSessionClient::RequestUser, QStringLiteral("User"));
        break;
    // With a token, stepTick already sends LIST at this count, so PASS must not go out here.
    case 5:
        if (!withToken())
            runRequest(SizeSessionClient::RequestPass, QStringLiteral("Pass"));
        break;
    default:
        break;
    }
}

void SizeCleanSession::listAll()
{
    // Refused for the state (the login failed, the connection is gone): no listing will come.
    if (!runRequest(SizeSessionClient::RequestList, QStringLiteral("List All")) &&
        !m_client->busy() && !m_client->loggedIn() && !ending())
        emit sequenceFailed();
}

void SizeCleanSession::quitSession()
{
    runRequest(SizeSessionClient::RequestQuit, QStringLiteral("Quit"));
}

void SizeCleanSession::stepTick()
{
    // AUTH is one request where USER and PASS are two: three lines fewer before the listing.
    if (m_logLineCount == (withToken() ? 5 : 8))
        listAll();
    else
        loginStep();
}

void SizeCleanSession::onRequestDone(SizeSessionClient::Request request,
                                     SizeSessionClient::Error error)
{
    // This line is part of the count the login steps wait for; a request that logged nothing on
    // completion would hold up the next step.
    appendLog(QStringLiteral("Request Done Rq=") + QString::number(request) +
              QStringLiteral(" Error=") + QString::number(error));

    switch (request) {
    // m_uidlRunning takes what sendUidl returns: if the client refuses the request, buildTick does
    // not wait for ids and builds the list without them.
    case SizeSessionClient::RequestList:
        m_requestInfo = QStringLiteral("List ok, ") + QString::number(m_client->messageNumber()) +
                        QStringLiteral(" message ") + QString::number(m_client->messageSize()) +
                        QStringLiteral(" bytes");
        // The ids tell whether the numbers still name the messages the headers came from.
        if (error == 0 && !ending() && m_wantUidl)
            m_uidlRunning = m_client->sendUidl();
        break;
    case SizeSessionClient::RequestUidl:
        m_uidlRunning = false;
        // A partial set of ids would make the messages without one look changed. With none at all,
        // buildList reports the mailbox as unchecked instead.
        if (error != 0)
            m_sessionUids.clear();
        // Rows an earlier session left pending or unknown are settled by these ids before this
        // session deletes anything; a refused UIDL leaves nothing to tell them by.
        if (m_copies && error != SizeSessionClient::ErrorFailed)
            m_copies->settle(m_sessionUids.values(), error != 0 ? CopyKeeper::Ids::None
                                                     : m_sessionUids.isEmpty()
                                                         ? CopyKeeper::Ids::Empty
                                                         : CopyKeeper::Ids::Listed);
        // The build timer ticked while UIDL was running and has stopped itself, so the build has
        // to be started from here.
        if (m_buildDue) {
            m_buildDue = false;
            if (!ending())
                buildList();
        }
        break;
    case SizeSessionClient::RequestDele:
        onDeleDone(error);
        break;
    case SizeSessionClient::RequestCopy:
        onCopyDone(error);
        break;
    case SizeSessionClient::RequestQuit:
        onQuitDone(error);
        // Leaves at once, since onQuitDone may already have started the next session, and the
        // steps below would then act on that one's state.
        return;
    case SizeSessionClient::RequestAuth:
        // A token that expired or was revoked since the first half: say so, where a refused
        // PASS leaves the status as it was.
        if (error != 0)
            loginRefused(error);
        break;
    default:
        if (error == SizeSessionClient::ErrorFailed)
            deletionsLost(QStringLiteral("the connection was lost"));
        break;
    }

    // Comes after the switch so that the finished request is booked first. If its handling has
    // sent another request, the QUIT waits for that one too.
    if (m_quitWhenIdle && !m_client->busy()) {
        m_quitWhenIdle = false;
        quitSession();
    }
    // Without these requests there is no listing to work on. UIDL is not among them: the session
    // goes on without ids, and TOP, DELE and copies concern single messages.
    const bool sequence =
        request == SizeSessionClient::RequestConnect || request == SizeSessionClient::RequestUser ||
        request == SizeSessionClient::RequestPass || request == SizeSessionClient::RequestAuth ||
        request == SizeSessionClient::RequestList;
    if (sequence && error != 0 && !ending())
        emit sequenceFailed();
}

void SizeCleanSession::loginRefused(int error)
{
    // The server's text and the token's status, never the secret: nothing else to list.
    const QString why = error == SizeSessionClient::ErrorReply ? m_client->errorText()
                                                               : m_client->lastError().message;
    emit statusText(why.isEmpty() ? QStringLiteral("Unauthorized access...")
                                  : QStringLiteral("Unauthorized access... ") + why);
    if (error == SizeSessionClient::ErrorFailed)
        deletionsLost(QStringLiteral("the connection was lost"));
}

// Books the answer to one DELE. A success is only accepted so far, as POP3 removes messages at
// QUIT; m_deletedAccepted holds the number until onQuitDone or deletionsLost settles it. An
// automatic deletion restarts the timer for the next message, unless the session is ending or the
// connection failed.
void SizeCleanSession::onDeleDone(int error)
{
    if (!m_pendingDelete)
        return;
    const PendingDelete p = *m_pendingDelete;
    m_pendingDelete.reset();
    const QString number = QString::number(p.number);
    if (error == 0) {
        ++m_deletedAccepted;
        // onCopyDone passes an empty header for automatic deletions, so those teach the learned
        // score nothing.
        if (!p.header.isEmpty())
            m_handDeleted << p.header;
        m_entries->removeNumber(p.number);
        emit statusText(p.automatic
                            ? QStringLiteral("Message ") + number + QStringLiteral(" deleted")
                            : QStringLiteral("OK message ") + number + QStringLiteral(" deleted"));
    } else {
        // Without this the next automatic scan would stop at the same row again and never get
        // beyond it.
        m_refused.insert(p.number);
        emit statusText(QStringLiteral("Message ") + number + QStringLiteral(" not deleted"));
    }
    if (p.automatic && !ending() && error != SizeSessionClient::ErrorFailed)
        m_autoDeleteTimer->start();
    if (error == SizeSessionClient::ErrorFailed)
        deletionsLost(QStringLiteral("the connection was lost"));
    if (p.automatic)
        checkAutomaticOver();
}

// Settles the session in one of three ways. QUIT accepted: the deletions are committed. QUIT sent
// but its answer lost, with deletions accepted: unknown. Any other error: the messages are kept.
// With 3 accepted deletions these give committed = 3, a "may or may not" report, or a report that
// 3 messages stay.
void SizeCleanSession::onQuitDone(int error)
{
    // QUIT went out and its answer was lost: the deletions may or may not have been carried out.
    const bool unknown =
        error == SizeSessionClient::ErrorFailed && m_client->quitSent() && m_deletedAccepted > 0;
    // Goes first because it gives up m_copies: when deletionsLost below calls finishCopies again,
    // nothing is left to settle and the first outcome stands.
    finishCopies(error == 0 ? DeletedRow::Outcome::Deleted
                 : unknown  ? DeletedRow::Outcome::Unknown
                            : DeletedRow::Outcome::Kept);
    int committed = 0;
    if (unknown) {
        const QString text = QStringLiteral("The answer to QUIT was lost: %1 deletion(s) may or "
                                            "may not have been carried out.")
                                 .arg(m_deletedAccepted);
        m_deletedAccepted = 0;
        m_handDeleted.clear();
        emit statusText(text);
        emit reportError(text);
    } else if (error != 0) {
        deletionsLost(QStringLiteral("the server did not accept QUIT"));
    } else {
        committed = m_deletedAccepted;
        m_deletedAccepted = 0;
        // What the user deleted by hand teaches the learned score: spam.
        if (!m_policy.learnedPath.isEmpty() && !m_handDeleted.isEmpty()) {
            QList<LearnedScore::UserDecision> spam;
            for (const QByteArray &h : std::as_const(m_handDeleted))
                spam.append({h, true});
            QString learnError;
            LearnedScore::learnInto(m_policy.learnedPath, spam, &learnError);
        }
        m_handDeleted.clear();
        if (m_notice && committed > 0)
            guarded([&] { m_notice(committed); });
    }
    m_notice = nullptr;
    // releaseMailbox is skipped on this path: it would throw away the header records the next
    // session needs. No sessionEnded is sent for the old session either.
    if (m_startWhenIdle) {
        start();
        return;
    }
    releaseMailbox();
    emit sessionEnded(error == 0, committed);
}

// Reports that automatic deletion has nothing left to do: no DELE or copy is awaiting its answer,
// no further tick is due and the list is fully built. It runs after each automatic step, so
// callers must have set the pending request or the timer before it. An unattended SizeCleanRun
// ends the session on this signal.
void SizeCleanSession::checkAutomaticOver()
{
    if (!ending() && !m_pendingDelete && !m_pendingCopy && !m_autoDeleteTimer->isActive() &&
        m_buildAt < 0)
        emit automaticDeletionOver();
}

void SizeCleanSession::releaseMailbox()
{
    // Nothing of it is needed once the session has ended; a mailbox of many thousand messages
    // takes tens of megabytes.
    m_sliceTimer->stop();
    m_buildAt = -1;
    // Assigning an empty container lets go of the storage, where clear() on a Qt list may keep its
    // capacity. The id index goes before m_messages because it points into those records.
    m_byUid = {};
    m_listing = {};
    m_sessionUids = {};
    m_messages = {};
    m_wantUidl = false;
    m_refused = {};
    m_entries->clear();
#if defined(__GLIBC__)
    // Freed blocks between live ones go back to the system too, not only the top of the heap.
    malloc_trim(0);
#endif
}

// Deletes one message by the path the copy settings call for: DELE at once without a keeper, a
// committed log row and then DELE with copies off, otherwise a fetch whose completion in
// onCopyDone leads to the DELE. When the keeper is unusable or the row cannot be committed, the
// message stays on the server.
void SizeCleanSession::requestDeletion(int number, bool automatic)
{
    if (!m_copies) {
        sendDele(number, automatic);
        return;
    }
    KeptMessage details;
    details.number = number;
    // The size comes from this session's LIST; it sets how the copy is fetched and how many bytes
    // are accepted.
    for (const Listed &l : std::as_const(m_listing))
        if (l.number == number)
            details.size = l.octets;
    qint64 limit = 0;
    details.why = automatic && m_policy.limitText && wholeNumber(m_policy.limitText(), &limit)
                      ? QStringLiteral("size %1 KB, limit %2 KB")
                            .arg(std::max<qint64>(0, details.size) / 1024)
                            .arg(limit)
                      : QStringLiteral("deleted by hand in the session window");
    m_copies->setFlow(automatic ? DeletionFlow::BySize : DeletionFlow::ByHand);
    if (!m_copies->usable()) {
        m_copies->copyFailed(number, m_copies->problem());
        keptWithoutCopy(number, automatic);
        return;
    }
    if (!m_copies->copies()) {
        // Copies off: the row alone, then the DELE.
        if (m_copies->keepLogOnly(details) && !m_copies->commit().isEmpty())
            sendDele(number, automatic);
        else
            keptWithoutCopy(number, automatic);
        return;
    }
    const CopyKeeper::Fetch fetch = m_copies->fetchFor(details.size);
    m_copyCommand = m_copies->fetchCommand(number, details.size);
    // A whole message may take twice its listed size plus 64 KB, since the answer need not match
    // the size LIST gave: 100000 octets allow 265536 bytes. Any other kind of fetch gets a fixed
    // 16 MB.
    m_copyBound =
        fetch == CopyKeeper::Fetch::Whole ? details.size * 2 + 64 * 1024 : 16 * 1024 * 1024;
    if (runRequest(SizeSessionClient::RequestCopy, QStringLiteral("Copy"), number))
        m_pendingCopy = PendingCopy{details, automatic, fetch};
}

// A refused DELE leaves m_pendingDelete empty; for an automatic deletion checkAutomaticOver then
// finds nothing under way and reports the end.
void SizeCleanSession::sendDele(int number, bool automatic, const QByteArray &header)
{
    if (runRequest(SizeSessionClient::RequestDele, QStringLiteral("Delete"), number))
        m_pendingDelete = PendingDelete{number, automatic, header};
}

void SizeCleanSession::onCopyDone(int error)
{
    if (!m_pendingCopy)
        return;
    const PendingCopy p = *m_pendingCopy;
    m_pendingCopy.reset();
    // Runs on each way out below, after sendDele has had the chance to set m_pendingDelete.
    // Checked any earlier, automatic deletion would be reported as over while its DELE was still
    // on the way.
    const auto over = qScopeGuard([this, &p] {
        if (p.automatic)
            checkAutomaticOver();
    });
    const int number = p.details.number;
    // The failure is noted with the keeper before deletionsLost, which gives the keeper up.
    if (error != 0) {
        m_copies->copyFailed(number, QStringLiteral("The server did not send message %1 for its "
                                                    "copy")
                                         .arg(number));
        keptWithoutCopy(number, p.automatic);
        if (error == SizeSessionClient::ErrorFailed)
            deletionsLost(QStringLiteral("the connection was lost"));
        return;
    }
    // The header for the learned score, before the copy takes the body.
    const QByteArray header =
        p.automatic ? QByteArray()
                    : MailSource::headerOf(MessageText::fromReplyBody(m_client->copyBody()));
    // DELE only once the copy is on disk and its row committed.
    if (!m_copies->keepCopy(p.details, m_client->copyBody(), p.fetch) ||
        m_copies->commit().isEmpty()) {
        keptWithoutCopy(number, p.automatic);
        return;
    }
    if (ending())
        return;
    sendDele(number, p.automatic, header);
}

// Leaves the message on the server and goes on with the next. m_refused is also handed to the
// keeper in finishCopies.
void SizeCleanSession::keptWithoutCopy(int number, bool automatic)
{
    // Not tried again automatically: the next pass goes on with the others.
    m_refused.insert(number);
    emit statusText(QStringLiteral("Message ") + QString::number(number) +
                    QStringLiteral(" kept: no copy could be made"));
    if (automatic && !ending())
        m_autoDeleteTimer->start();
}

// Takes effect once per session: m_copies is empty afterwards, so the first outcome given is the
// one recorded. The report is read before the keeper goes.
void SizeCleanSession::finishCopies(DeletedRow::Outcome outcome)
{
    if (!m_copies)
        return;
    m_copies->finish(outcome, m_refused);
    const QString report = m_copies->keptReport();
    m_copies.reset();
    if (!report.isEmpty())
        emit reportError(report);
}

// One broken connection can arrive here twice, through the failed request and through
// connectionLost. Setting m_deletedAccepted to 0 keeps the second call from reporting again, and
// with no accepted deletions there is no report at all.
void SizeCleanSession::deletionsLost(const QString &why)
{
    // The server keeps this session's messages: their rows say so.
    finishCopies(DeletedRow::Outcome::Kept);
    if (m_deletedAccepted == 0)
        return;
    const QString text =
        QStringLiteral("The deleted messages were not removed from the server (") + why +
        QStringLiteral("): ") + QString::number(m_deletedAccepted) +
        (m_deletedAccepted == 1 ? QStringLiteral(" message stays in the mailbox.")
                                : QStringLiteral(" messages stay in the mailbox."));
    m_deletedAccepted = 0;
    m_handDeleted.clear();
    emit statusText(text);
    emit reportError(text);
}

void SizeCleanSession::buildTick()
{
    m_buildTimer->stop();
    if (m_uidlRunning) {
        m_buildDue = true; // built when the ids have come in
        return;
    }
    buildList();
}

// Decides how entries find their header records and whether automatic deletion may run, then
// starts the sliced build. If headers of 10 messages were read and LIST now gives 8 without ids,
// the entries stay without header lines and m_changed blocks automatic deletion. With the same
// number or more, records are matched by message number.
void SizeCleanSession::buildList()
{
    // With ids on both sides each entry takes the record of the message with its id, and
    // any number that now names another message marks the mailbox as changed.
    m_withIds = !m_sessionUids.isEmpty() && m_wantUidl;
    m_byUid.clear();
    if (m_withIds) {
        m_byUid.reserve(m_messages.size());
        // std::as_const keeps the loop from detaching the container; a detach would move the
        // records that the stored pointers refer to.
        for (const SizeCleanMessage &m : std::as_const(m_messages)) {
            if (!m.uid.isEmpty())
                m_byUid.insert(m.uid, &m);
        }
    }
    // Without ids, fewer messages than the headers were read of means numbers have moved:
    // a number's old lines would label another message, so entries show none.
    m_shifted = !m_withIds && m_listing.size() < m_messages.size();
    m_changed = m_shifted;
    // The first half had ids but this session got none (UIDL refused, lost or unreadable):
    // whether the numbers still name the same messages is not known.
    m_unchecked = !m_withIds && m_wantUidl && !m_listing.isEmpty();
    m_buildAt = 0;
    buildSome();
}

// Builds entries from m_buildAt, the next index into m_listing, until the list is done or the time
// slice is used up. A value of -1 means no build is under way, so a late slice tick does nothing.
void SizeCleanSession::buildSome()
{
    if (m_buildAt < 0 || ending())
        return;
    QElapsedTimer slice;
    slice.start();
    QList<SizeCleanEntries::Entry> built;
    const SizeCleanMessage none;
    while (m_buildAt < m_listing.size()) {
        const Listed &l = m_listing.at(m_buildAt++);
        const SizeCleanMessage *record = &none;
        if (m_withIds) {
            const QByteArray uid = m_sessionUids.value(l.number);
            record = m_byUid.value(uid, &none);
            // A number unknown to the earlier headers is new mail and does not mark a change. If 1
            // was A and 2 was B, a listing with 1 as B sets m_changed and the entry shows B's
            // record; a new number 3 only gets blank header lines.
            const auto then = m_messages.constFind(l.number);
            if (uid.isEmpty() || (then != m_messages.constEnd() && then->uid != uid))
                m_changed = true;
        } else if (!m_shifted) {
            const auto it = m_messages.constFind(l.number);
            if (it != m_messages.constEnd())
                record = &*it;
        }
        built.append({l.number, l.octets, record->from, record->subject});
        // The clock is read at every 256th message only. A slow build of 1000 messages can pause
        // after 256, 512 and 768; a fast one finishes in a single slice.
        if ((m_buildAt & 255) == 0 && slice.elapsed() >= 8)
            break;
    }
    m_entries->append(built);
    if (m_buildAt < m_listing.size()) {
        m_sliceTimer->start();
        return;
    }
    // Set before the deletion timer starts, because checkAutomaticOver takes any index from 0 up
    // as a build still running.
    m_buildAt = -1;
    m_byUid = {};
    emit statusText(QStringLiteral("You have ") + QString::number(m_entries->size()) +
                    QStringLiteral(" messages"));
    m_autoDeleteTimer->start();
}

// Starts at most one automatic deletion per tick; onDeleDone or keptWithoutCopy restarts the timer
// for the next. For two messages over the limit that makes two deleting ticks and a third that
// finds nothing, after which the guard reports the end.
void SizeCleanSession::autoDeleteTick()
{
    m_autoDeleteTimer->stop();
    const auto over = qScopeGuard([this] { checkAutomaticOver(); });
    // The option and the limit are asked for again at each tick, so a change made during the
    // session applies from the next message on.
    if (!m_policy.autoDelete || !m_policy.autoDelete() || ending())
        return;
    if (m_changed) {
        emit statusText(QStringLiteral("The mailbox changed since its headers were read: "
                                       "no automatic deletion"));
        return;
    }
    if (m_unchecked) {
        emit statusText(QStringLiteral("The mailbox could not be checked against its headers: "
                                       "no automatic deletion"));
        return;
    }
    qint64 limit = 0;
    if (!m_policy.limitText || !wholeNumber(m_policy.limitText(), &limit))
        return;
    if (m_pendingDelete || m_pendingCopy || m_client->busy()) {
        m_autoDeleteTimer->start(); // another request first; scan again at the next tick
        return;
    }
    // Scans from the first row each time, since an accepted deletion has removed its row and
    // shifted those after it.
    for (int row = 0; row < m_entries->size(); ++row) {
        const SizeCleanEntries::Entry &entry = m_entries->at(row);
        // The limit itself counts as too large: with a limit of 100, an entry of 100 KB is deleted
        // and one of 99 KB stays.
        if (entry.sizeKb() < limit || m_refused.contains(entry.number))
            continue;
        requestDeletion(entry.number, true);
        return;
    }
}

// There is one slot each for a pending copy and a pending DELE, so a request made while either is
// taken is dropped, not queued. The checks for a changed mailbox do not apply here: they hold back
// automatic deletion alone.
void SizeCleanSession::deleteByHand(int number)
{
    if (m_pendingDelete || m_pendingCopy)
        return;
    requestDeletion(number, false);
}

void SizeCleanSession::preview(int number)
{
    emit statusText(QStringLiteral("Wait a moment, please"));
    // Leaves only the previewed message's lines in the log. m_logLineCount is left alone on
    // purpose, as the step timer is still reading it.
    m_activityLog.clear();
    runRequest(SizeSessionClient::RequestTop, QStringLiteral("Top"), number);
}
