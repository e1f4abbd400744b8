#include "pop3client.h"
#include "sasl.h"

#include "listing.h"
#include "pop3engine.h"
#include "text/displaytext.h"

#include <QEventLoop>
#include <QHash>
#include <QList>
#include <QSet>
#include <QTimer>

#include <deque>
#include <functional>
#include <limits>
#include <utility>

namespace {

// Bytes of read-ahead replies held before more TOPs go out: keeps memory flat on big mailboxes.
constexpr qint64 ReadAheadBytes = 8 * 1024 * 1024;
constexpr qint64 ListBodyLimit = 16 * 1024 * 1024;
// Message counts and numbers: a count a server reports above this is taken as this.
constexpr quint32 MaxCount = std::numeric_limits<int>::max();

// A decimal count; true with *value capped at `cap` when the text is all digits.
bool parseCount(const QByteArray &text, quint32 cap, quint32 *value)
{
    if (text.isEmpty())
        return false;
    quint64 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        if (v <= cap)
            v = v * 10 + quint64(c - '0');
    }
    *value = quint32(std::min<quint64>(v, cap));
    return true;
}

QByteArray firstWord(const QByteArray &text)
{
    const qsizetype blank = text.indexOf(' ');
    return blank < 0 ? text : text.left(blank);
}

} // namespace

struct Pop3Client::Private
{
    Pop3Client *q;
    Pop3Engine *engine = nullptr;

    TlsTrust trust;
    int timeoutMs = 60000;
    bool pipeliningAllowed = true;
    int readAheadWindow = 1024;

    QSet<quint64> tracked;             // replies kept when they come
    QHash<quint64, Pop3Reply> replies; // came, not yet taken
    qint64 bufferedBytes = 0;
    qint64 topBytesSeen = 0; // for the mean header size that sizes the read-ahead
    qint64 topsSeen = 0;

    struct Dele
    {
        quint64 id;
        int n;
    };
    std::deque<Dele> pendingDeletes; // caller order; see settle() and settleSentBefore()
    QList<int> heldDeletes;          // pipelined: DELEs held until every TOP reply is judged
    int acceptedDeletes = 0;         // DELEs answered "+OK" on this connection
    QList<int> acceptedNumbers;      // and their message numbers
    QList<QPair<int, QString>> refusedDeletes;
    QString headerProblem;
    QMap<int, quint64> readAhead; // TOPs the caller has not reached yet
    int lastAhead = 0;
    std::vector<bool> skipped; // headers the caller will not ask for
    bool listInStep = false;   // the last LIST and UIDL named 1..count once each, in order
    bool uidlInStep = false;
    int statCount = 0;
    bool statKnown = false;  // STAT answered on this connection
    qint64 statBaseline = 0; // its count plus the DELEs accepted before it
    quint64 currentTop = 0;

    bool loginDone = false;
    bool loginOk = false;
    Pop3Reply loginReply;

    QList<QEventLoop *> loops;
    int cancelEpoch = 0;
    int errorSeq = 0;
    bool quitting = false;
    QTimer quitTimer; // the bound of the Quit under way: a fixed deadline
    bool quitBoundPassed = false;
    Pop3Error error;

    explicit Private(Pop3Client *qq) : q(qq)
    {
        quitTimer.setSingleShot(true);
        quitTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&quitTimer, &QTimer::timeout, q, [this] {
            quitBoundPassed = true;
            wake();
        });
    }

    // A tighter bound for the Quit under way (never a looser one).
    void boundQuit(int milliseconds)
    {
        if (milliseconds < 0 || quitBoundPassed)
            return;
        if (quitTimer.isActive() && quitTimer.interval() <= milliseconds)
            return;
        quitTimer.start(milliseconds);
    }

    void wake()
    {
        for (QEventLoop *loop : std::as_const(loops))
            loop->quit();
    }

    void resetConnectionState()
    {
        tracked.clear();
        replies.clear();
        bufferedBytes = 0;
        pendingDeletes.clear();
        heldDeletes.clear();
        readAhead.clear();
        lastAhead = 0;
        skipped.clear();
        listInStep = uidlInStep = false;
        statCount = 0;
        statKnown = false;
        currentTop = 0;
        loginDone = loginOk = false;
        listAhead = uidlAhead = 0;
        stepCheck = 0;
        lastSent = 0;
        heldFetches.clear();
        fetchIds.clear();
        loginReply = Pop3Reply();
        topBytesSeen = topsSeen = 0;
    }

    // Waits in a nested event loop until done() holds. Throws Cancelled when Quit cut the wait
    // short, and the failure when the connection ended meanwhile.
    void wait(const std::function<bool()> &done)
    {
        const int epoch = cancelEpoch;
        const int seq = errorSeq;
        for (;;) {
            if (epoch != cancelEpoch)
                throw Pop3Error(Pop3Error::Code::Cancelled, QStringLiteral("Stopped"));
            if (done())
                return;
            if (!engine->isOpen()) {
                if (seq != errorSeq)
                    throw error;
                throw Pop3Error(Pop3Error::Code::ConnectionClosed,
                                QStringLiteral("The connection is closed"));
            }
            QEventLoop loop;
            loops.append(&loop);
            loop.exec();
            loops.removeOne(&loop);
        }
    }

    Pop3Reply take(quint64 id)
    {
        Pop3Reply r = replies.take(id);
        tracked.remove(id);
        bufferedBytes -= r.body.size();
        return r;
    }

    Pop3Reply waitReply(quint64 id)
    {
        wait([this, id] { return replies.contains(id); });
        return take(id);
    }

    quint64 send(const QByteArray &command, Pop3Engine::Shape shape, qint64 maxBody = -1)
    {
        sendHeldFetches();
        return enqueue(command, shape, maxBody);
    }

    quint64 enqueue(const QByteArray &command, Pop3Engine::Shape shape, qint64 maxBody)
    {
        const quint64 id = engine->enqueue(command, shape, maxBody);
        if (id == 0)
            throw Pop3Error(Pop3Error::Code::NotConnected, QStringLiteral("Not connected"));
        tracked.insert(id);
        lastSent = id;
        return id;
    }

    void checkOpen() const
    {
        if (quitting || !engine->isOpen() || engine->state() == Pop3Engine::State::Quitting)
            throw Pop3Error(Pop3Error::Code::NotConnected, QStringLiteral("Not connected"));
    }

    // An error reply ends the connection without QUIT: the server keeps every message.
    void failOnReply(const QByteArray &what, const Pop3Reply &r)
    {
        q->Failed = true;
        error = Pop3Error(Pop3Error::Code::ServerError,
                          QStringLiteral("The server refused %1").arg(QString::fromLatin1(what)),
                          Pop3Engine::displayText(r.text));
        ++errorSeq;
        engine->abort();
    }

    [[noreturn]] void protocolError(const QString &message, const QByteArray &server = {})
    {
        q->Failed = true;
        error = Pop3Error(Pop3Error::Code::ProtocolError, message, Pop3Engine::displayText(server));
        ++errorSeq;
        engine->abort();
        throw error;
    }

    // Every DELE still held goes out and every DELE reply still due takes effect before this
    // operation, as in lockstep.
    void settle()
    {
        sendHeldDeletes([this](const std::function<bool()> &done) { wait(done); });
        while (!pendingDeletes.empty())
            settleFront();
    }

    // The held DELEs go out only when every reply before them has come and the session is shown
    // to be in step: a STAT answered with the count of this session. A reply that answered
    // nothing (a duplicate, one too many) shifts the replies after it, and then the count is
    // not what STAT answers here.
    using Waiter = std::function<void(const std::function<bool()> &)>;
    void sendHeldDeletes(const Waiter &waitFor)
    {
        // A STAT queued ahead (QueueStepCheck) is judged like the one below; when nothing went
        // out after it, its answer covers every reply before the DELEs and saves a round trip.
        bool inStep = false;
        if (stepCheck != 0) {
            const quint64 id = std::exchange(stepCheck, 0);
            inStep = id == lastSent;
            waitFor([this, id] { return replies.contains(id); });
            checkStep(take(id));
        }
        if (heldDeletes.isEmpty())
            return;
        waitFor([this] { return engine->pendingCount() == 0; });
        if (!inStep) {
            const quint64 statId = send("STAT", Pop3Engine::Shape::SingleLine);
            waitFor([this, statId] { return replies.contains(statId); });
            checkStep(take(statId));
        }
        const QList<int> held = heldDeletes;
        heldDeletes.clear();
        for (int n : held)
            pendingDeletes.push_back(
                {send("DELE " + QByteArray::number(n), Pop3Engine::Shape::SingleLine), n});
    }

    // The STAT before the held DELEs: it must answer this session's count, else a reply that
    // answered nothing has shifted the ones after it.
    void checkStep(const Pop3Reply &stat)
    {
        quint32 count = 0;
        if (!stat.ok || !parseCount(firstWord(stat.text), MaxCount, &count) ||
            (statKnown && qint64(count) != statBaseline - acceptedDeletes))
            protocolError(QStringLiteral("The server's replies are out of step (STAT answered "
                                         "another count); nothing was deleted"),
                          stat.status);
    }

    // Replies to DELEs sent before the command whose reply was just taken: in a pipeline they
    // have come in already (replies keep command order), so no wait is needed and the outcome
    // does not depend on timing. A refused one closes the connection as in lockstep; the caller
    // learns it at this operation, at most a read-ahead window later than in lockstep, and the
    // server keeps every message since no QUIT follows.
    void settleSentBefore(quint64 id)
    {
        while (!pendingDeletes.empty() && pendingDeletes.front().id < id &&
               replies.contains(pendingDeletes.front().id))
            settleFront();
    }

    void settleFront()
    {
        const Dele del = pendingDeletes.front();
        const Pop3Reply r = waitReply(del.id);
        pendingDeletes.pop_front();
        judgeDelete(del.n, r);
    }

    // A refused DELE keeps that message and costs nothing else.
    void judgeDelete(int n, const Pop3Reply &r)
    {
        if (r.ok) {
            ++acceptedDeletes;
            acceptedNumbers.append(n);
            if (q->MsgCount > 0)
                --q->MsgCount;
            return;
        }
        refusedDeletes.append(
            {n, QString::fromLocal8Bit(Pop3Engine::displayText(r.text)).left(200)});
    }

    // Fetches held back (FetchMessage): they go out, in order, ahead of the next command or
    // when their reply is wanted.
    struct HeldFetch
    {
        quint64 ticket;
        QByteArray command;
        qint64 maxBody;
    };
    std::deque<HeldFetch> heldFetches;
    QHash<quint64, quint64> fetchIds; // ticket -> command id, 0 while held
    quint64 lastTicket = 0;

    void sendHeldFetches()
    {
        while (!heldFetches.empty()) {
            const HeldFetch f = heldFetches.front();
            heldFetches.pop_front();
            fetchIds.insert(f.ticket, enqueue(f.command, Pop3Engine::Shape::MultiLine, f.maxBody));
        }
    }

    quint64 stepCheck = 0; // the STAT queued ahead of the held DELEs (QueueStepCheck)
    quint64 lastSent = 0;  // the last command sent
    quint64 listAhead = 0; // LIST and UIDL queued ahead (QueueSizesAndIds)
    quint64 uidlAhead = 0;
    QMap<int, qint64> listSizes(const Pop3Reply &r);
    QMap<int, QByteArray> uniqueIds(const Pop3Reply &r);

    void dropReadAhead(int below)
    {
        for (auto it = readAhead.begin(); it != readAhead.end() && it.key() < below;) {
            const quint64 id = it.value();
            engine->cancel(id);
            tracked.remove(id);
            if (replies.contains(id))
                take(id);
            it = readAhead.erase(it);
        }
    }

    void topUp(int n)
    {
        if (!engine->pipelining() || readAheadWindow <= 0)
            return;
        quint32 next = std::max<quint32>(quint32(n) + 1, quint32(lastAhead) + 1);
        // Bound the bytes on their way as well as those held: mean header size so far times
        // the TOPs outstanding stays within ReadAheadBytes.
        const qint64 mean = topsSeen > 0 ? std::max<qint64>(256, topBytesSeen / topsSeen) : 4096;
        const auto passSkipped = [this, &next] {
            while (next < skipped.size() && skipped[next])
                ++next;
        };
        passSkipped();
        while (readAhead.size() < readAheadWindow && next <= quint32(statCount) &&
               bufferedBytes + (readAhead.size() + 1) * mean <= ReadAheadBytes) {
            const quint64 id =
                send("TOP " + QByteArray::number(next) + " 0", Pop3Engine::Shape::HeaderBlock);
            readAhead.insert(int(next), id);
            lastAhead = int(next);
            ++next;
            passSkipped();
        }
    }
};

Pop3Client::Pop3Client(QObject *parent) : QObject(parent), d(new Private(this))
{
    d->engine = new Pop3Engine(this);
    connect(d->engine, &Pop3Engine::replyReceived, this, [this](const Pop3Reply &r) {
        if (d->tracked.contains(r.id)) {
            d->bufferedBytes += r.body.size();
            if (r.command.startsWith("TOP ")) {
                d->topBytesSeen += r.body.size();
                ++d->topsSeen;
            }
            d->replies.insert(r.id, r);
        }
        d->wake();
    });
    connect(d->engine, &Pop3Engine::errorOccurred, this, [this](const Pop3Error &e) {
        d->error = e;
        ++d->errorSeq;
        Failed = true;
        d->wake();
    });
    connect(d->engine, &Pop3Engine::closed, this, [this] { d->wake(); });
    // The CAPA after a pipelined login counts among the replies Quit waits for.
    connect(d->engine, &Pop3Engine::capaAfterLoginAnswered, this, [this] { d->wake(); });
    connect(d->engine, &Pop3Engine::ready, this, [this] { d->wake(); });
    connect(d->engine, &Pop3Engine::loggedIn, this, [this] {
        d->loginDone = d->loginOk = true;
        d->wake();
    });
    connect(d->engine, &Pop3Engine::loginFailed, this, [this](const Pop3Reply &r) {
        d->loginDone = true;
        d->loginOk = false;
        d->loginReply = r;
        d->wake();
    });
}

Pop3Client::~Pop3Client()
{
    d->wake();
    delete d->engine; // before d: its last signals reach handlers that use d
    delete d;
}

void Pop3Client::Connect()
{
    if (d->engine->isOpen())
        d->engine->abort();
    d->resetConnectionState();
    d->acceptedDeletes = 0;
    d->acceptedNumbers.clear();
    d->refusedDeletes.clear();
    d->headerProblem.clear();
    Failed = false;
    MsgCount = 0;
    d->error = Pop3Error();

    HostSpec spec;
    QString why;
    if (!HostSpec::parse(Host, &spec, &why)) {
        Failed = true;
        d->error = Pop3Error(Pop3Error::Code::HostSyntax, why);
        return;
    }
    if (!spec.applyPortField(Port)) {
        Failed = true;
        d->error = Pop3Error(Pop3Error::Code::HostSyntax,
                             QStringLiteral("Not a port number (1 to 65535): \"%1\"")
                                 .arg(DisplayText::sanitized(Port, 20)));
        return;
    }

    d->engine->setTrust(d->trust);
    d->engine->setTimeout(d->timeoutMs);
    d->engine->setPipeliningAllowed(d->pipeliningAllowed);
    d->engine->setPipelineWindow(std::max(2, d->readAheadWindow + 16));
    d->engine->open(spec);
    try {
        d->wait([this] { return d->engine->state() == Pop3Engine::State::Ready; });
    } catch (const Pop3Error &e) {
        Failed = true;
        if (e.code == Pop3Error::Code::Cancelled)
            throw;
    }
}

bool Pop3Client::Login()
{
    d->checkOpen();
    if (d->engine->state() != Pop3Engine::State::Ready)
        throw Pop3Error(Pop3Error::Code::NotConnected, QStringLiteral("Not ready for login"));
    d->loginDone = d->loginOk = false;
    if (!AccessToken.isEmpty())
        d->engine->loginWithToken(UserId.toLocal8Bit(), SaslMechanism, AccessToken);
    else
        d->engine->login(UserId.toLocal8Bit(), Passwd.toLocal8Bit());
    d->wait([this] { return d->loginDone; });
    if (!d->loginOk) {
        const QByteArray how = d->engine->loginMechanism();
        if (how == "XOAUTH2" || how == "OAUTHBEARER") {
            // The token's own status ("401", "invalid_token") says more than "-ERR [AUTH]".
            Pop3Reply r = d->loginReply;
            if (!r.saslStatus.isEmpty())
                r.text += " (token status: " + r.saslStatus + ")";
            d->failOnReply("the sign-in token", r);
        } else {
            d->failOnReply(how == "PLAIN"                             ? "the user name or password"
                           : d->loginReply.command.startsWith("PASS") ? "the password"
                                                                      : "the user name",
                           d->loginReply);
        }
        return false;
    }
    return true;
}

int Pop3Client::CountNewMessages()
{
    d->checkOpen();
    d->settle();
    const quint64 statId = d->send("STAT", Pop3Engine::Shape::SingleLine);
    // Where the server pipelines, LAST goes out with STAT: one round trip for both.
    quint64 lastId = d->engine->pipelining() ? d->send("LAST", Pop3Engine::Shape::SingleLine) : 0;
    const Pop3Reply stat = d->waitReply(statId);
    if (!stat.ok) {
        d->failOnReply("STAT", stat);
        throw d->error;
    }
    quint32 count = 0;
    if (!parseCount(firstWord(stat.text), MaxCount, &count))
        d->protocolError(QStringLiteral("The server's answer to STAT holds no message count"),
                         stat.status);
    MsgCount = int(count);
    d->statCount = MsgCount;
    d->statKnown = true;
    d->statBaseline = qint64(count) + d->acceptedDeletes;

    if (lastId == 0)
        lastId = d->send("LAST", Pop3Engine::Shape::SingleLine);
    const Pop3Reply last = d->waitReply(lastId);
    quint32 seen = 0;
    if (!last.ok || !parseCount(firstWord(last.text), MaxCount, &seen))
        return 0;
    return seen >= quint32(MsgCount) ? 0 : MsgCount - int(seen);
}

QByteArray Pop3Client::RetrieveHeader(int n)
{
    // No wait for the DELE replies still due: a scan with deletions keeps the pipeline full.
    d->checkOpen();
    quint64 id = d->readAhead.value(n, 0);
    d->dropReadAhead(n);
    if (id != 0)
        d->readAhead.remove(n);
    else
        id = d->send("TOP " + QByteArray::number(n) + " 0", Pop3Engine::Shape::HeaderBlock);
    d->topUp(n);

    d->currentTop = id;
    Pop3Reply r;
    try {
        r = d->waitReply(id);
    } catch (...) {
        if (d->currentTop == id)
            d->currentTop = 0;
        throw;
    }
    d->currentTop = 0;
    d->settleSentBefore(id);
    d->headerProblem.clear();
    // One unreadable message costs nothing else: it is kept, the run goes on.
    if (!r.ok) {
        d->headerProblem = QStringLiteral("the server refused TOP");
        const QByteArray text = Pop3Engine::displayText(r.text);
        if (!text.isEmpty())
            d->headerProblem +=
                QStringLiteral(" (") + QString::fromLocal8Bit(text).left(200) + QLatin1Char(')');
        return {};
    }
    if (r.overBounds) {
        d->headerProblem = QStringLiteral("the header has ") + r.boundBroken;
        return {};
    }
    return r.body;
}

QString Pop3Client::headerProblem() const
{
    return d->headerProblem;
}

void Pop3Client::DeleteMessage(int n)
{
    d->checkOpen();
    if (d->engine->pipelining()) {
        d->heldDeletes.append(n);
        return;
    }
    const quint64 id = d->send("DELE " + QByteArray::number(n), Pop3Engine::Shape::SingleLine);
    d->pendingDeletes.push_back({id, n});
}

int Pop3Client::acceptedDeletions() const
{
    return d->acceptedDeletes;
}

QList<int> Pop3Client::acceptedDeletionNumbers() const
{
    return d->acceptedNumbers;
}

QList<QPair<int, QString>> Pop3Client::refusedDeletions() const
{
    return d->refusedDeletes;
}

void Pop3Client::Quit()
{
    quitWithin(-1);
}

bool Pop3Client::quitWithin(int milliseconds)
{
    if (d->quitting) {
        d->boundQuit(milliseconds);
        return false; // the Quit under way finishes the job
    }
    if (!d->engine->isOpen()) {
        d->resetConnectionState();
        return false;
    }
    d->quitting = true;
    ++d->cancelEpoch;
    d->wake();
    struct Reset
    {
        Private *d;
        ~Reset()
        {
            d->quitting = false;
            d->quitTimer.stop();
            d->quitBoundPassed = false;
            d->resetConnectionState();
        }
    } reset{d};
    d->boundQuit(milliseconds);

    if (!Connected()) {
        d->engine->abort();
        return false;
    }
    // TOPs the caller never reached need no answer; those on the wire still get one. Held
    // fetches are not sent: no DELE can follow them now.
    d->dropReadAhead(std::numeric_limits<int>::max());
    d->heldFetches.clear();
    // Waits until done() holds or the bound passes; at the bound the connection ends without
    // QUIT, so deletions requested on it do not take effect.
    auto waitBounded = [this](const std::function<bool()> &done) {
        d->wait([this, &done] { return done() || d->quitBoundPassed; });
        if (done())
            return;
        Failed = true;
        d->error = Pop3Error(Pop3Error::Code::Timeout,
                             QStringLiteral("Stopped: the server did not answer in time, so the "
                                            "connection was closed without QUIT"));
        ++d->errorSeq;
        d->engine->abort();
        throw d->error;
    };
    try {
        if (d->engine->state() == Pop3Engine::State::LoggingIn)
            waitBounded([this] { return d->engine->state() != Pop3Engine::State::LoggingIn; });
        if (d->loginDone && !d->loginOk) {
            Failed = true;
            d->engine->abort();
            return false;
        }
        waitBounded([this] { return d->engine->pendingCount() == 0; });
        d->sendHeldDeletes(waitBounded);
        waitBounded([this] { return d->engine->pendingCount() == 0; });
        while (!d->pendingDeletes.empty()) {
            const Private::Dele del = d->pendingDeletes.front();
            d->pendingDeletes.pop_front();
            d->judgeDelete(del.n, d->take(del.id));
        }
        const quint64 quitId = d->engine->quit();
        if (quitId == 0)
            return false;
        d->tracked.insert(quitId);
        waitBounded([this] { return !d->engine->isOpen(); });
        const Pop3Reply r = d->take(quitId);
        if (!r.ok) {
            Failed = true;
            d->error =
                Pop3Error(Pop3Error::Code::ServerError, QStringLiteral("The server refused QUIT"),
                          Pop3Engine::displayText(r.text));
            return false;
        }
        if (r.status.isEmpty()) {
            Failed = true; // closed before its answer: the deletions may not have taken effect
            return false;
        }
        return true;
    } catch (const Pop3Error &) {
        Failed = true;
        if (d->engine->isOpen())
            d->engine->abort();
    }
    return false;
}

void Pop3Client::Abort()
{
    ++d->cancelEpoch;
    d->wake();
    if (d->engine->isOpen() || d->engine->state() != Pop3Engine::State::Closed) {
        Failed = true;
        d->engine->abort();
    }
    if (!d->quitting)
        d->resetConnectionState();
}

bool Pop3Client::Connected() const
{
    switch (d->engine->state()) {
    case Pop3Engine::State::Ready:
    case Pop3Engine::State::LoggingIn:
    case Pop3Engine::State::LoggedIn:
        return true;
    default:
        return false;
    }
}

QMap<int, qint64> Pop3Client::ListSizes()
{
    d->checkOpen();
    d->settle();
    return d->listSizes(d->waitReply(d->send("LIST", Pop3Engine::Shape::MultiLine, ListBodyLimit)));
}

QMap<int, qint64> Pop3Client::Private::listSizes(const Pop3Reply &r)
{
    if (!r.ok) {
        failOnReply("LIST", r);
        throw error;
    }
    QMap<int, qint64> sizes;
    const QList<QByteArray> lines = r.lines();
    listInStep = true;
    for (const QByteArray &line : lines) {
        int n = 0;
        qint64 size = 0;
        if (!Pop3Listing::sizeLine(line, &n, &size))
            protocolError(QStringLiteral("The server's answer to LIST cannot be read"), line);
        if (n != sizes.size() + 1)
            listInStep = false;
        sizes.insert(n, size);
    }
    listInStep = listInStep && statKnown && sizes.size() == statCount;
    // The highest message listed bounds the read-ahead as STAT's count does, so headers read
    // after a LIST without STAT (quellmail-cli list) are pipelined too.
    if (!sizes.isEmpty())
        statCount = std::max(statCount, sizes.lastKey());
    return sizes;
}

QMap<int, QByteArray> Pop3Client::UniqueIds()
{
    d->checkOpen();
    d->settle();
    if (d->engine->capaAnswered() && !d->engine->hasCapability("UIDL"))
        return {};
    return d->uniqueIds(d->waitReply(d->send("UIDL", Pop3Engine::Shape::MultiLine, ListBodyLimit)));
}

QMap<int, QByteArray> Pop3Client::Private::uniqueIds(const Pop3Reply &r)
{
    QMap<int, QByteArray> ids;
    uidlInStep = false;
    if (!r.ok)
        return ids;
    uidlInStep = true;
    for (const QByteArray &line : r.lines()) {
        int n = 0;
        QByteArray uid;
        if (!Pop3Listing::uidLine(line, &n, &uid))
            protocolError(QStringLiteral("The server's answer to UIDL cannot be read"), line);
        if (n != ids.size() + 1)
            uidlInStep = false;
        ids.insert(n, uid);
    }
    uidlInStep = uidlInStep && statKnown && ids.size() == statCount;
    return ids;
}

void Pop3Client::QueueSizesAndIds()
{
    d->checkOpen();
    if (!d->engine->pipelining() || d->listAhead != 0)
        return;
    d->listAhead = d->send("LIST", Pop3Engine::Shape::MultiLine, ListBodyLimit);
    // The CAPA after login may still be on its way (pipelined login): a server that lists
    // UIDL only after login is asked too; one without refuses it, and then there are no ids.
    if (!d->engine->capaAnswered() || d->engine->hasCapability("UIDL") || d->engine->capaDue())
        d->uidlAhead = d->send("UIDL", Pop3Engine::Shape::MultiLine, ListBodyLimit);
}

void Pop3Client::ListSizesAndIds(QMap<int, qint64> *sizes, QMap<int, QByteArray> *ids)
{
    d->checkOpen();
    d->settle();
    quint64 listId = std::exchange(d->listAhead, 0);
    quint64 uidlId = std::exchange(d->uidlAhead, 0);
    if (listId == 0) {
        listId = d->send("LIST", Pop3Engine::Shape::MultiLine, ListBodyLimit);
        if (!d->engine->capaAnswered() || d->engine->hasCapability("UIDL"))
            uidlId = d->send("UIDL", Pop3Engine::Shape::MultiLine, ListBodyLimit);
    }
    *sizes = d->listSizes(d->waitReply(listId));
    ids->clear();
    if (uidlId != 0)
        *ids = d->uniqueIds(d->waitReply(uidlId));
}

bool Pop3Client::listingsInStep() const
{
    return d->listInStep && d->uidlInStep;
}

void Pop3Client::skipHeaders(std::vector<bool> skip)
{
    d->skipped = std::move(skip);
}

void Pop3Client::QueueStepCheck()
{
    d->checkOpen();
    // In lockstep the DELEs go out at once and need no STAT; one already queued will do.
    if (!d->engine->pipelining() || d->stepCheck != 0 || !d->pendingDeletes.empty())
        return;
    d->stepCheck = d->send("STAT", Pop3Engine::Shape::SingleLine);
}

quint64 Pop3Client::FetchMessage(const QByteArray &command, qint64 maxBodyBytes)
{
    d->checkOpen();
    const quint64 ticket = ++d->lastTicket;
    // Sent behind replies still due, a fetch costs no round trip; with none due (the scan ran
    // behind a fast server) it would cost one of its own, so it waits and goes out with the
    // next command, the later fetches or the STAT before the DELEs.
    if (d->engine->pipelining() && (d->engine->pendingCount() == 0 || !d->heldFetches.empty())) {
        d->heldFetches.push_back({ticket, command, maxBodyBytes});
        d->fetchIds.insert(ticket, 0);
    } else {
        d->fetchIds.insert(ticket, d->send(command, Pop3Engine::Shape::MultiLine, maxBodyBytes));
    }
    return ticket;
}

bool Pop3Client::FetchArrived(quint64 ticket) const
{
    const quint64 id = d->fetchIds.value(ticket, 0);
    return id != 0 && d->replies.contains(id);
}

bool Pop3Client::FetchedMessage(quint64 ticket, QByteArray *body, QString *reason)
{
    if (d->fetchIds.value(ticket, 0) == 0)
        d->sendHeldFetches();
    const quint64 id = d->fetchIds.take(ticket);
    if (id == 0)
        throw Pop3Error(Pop3Error::Code::NotConnected, QStringLiteral("Not connected"));
    const Pop3Reply r = d->waitReply(id);
    d->settleSentBefore(id);
    if (!r.ok) {
        // One refused message costs nothing else: that message is kept, the session goes on.
        *reason = QStringLiteral("The server refused %1: %2")
                      .arg(QString::fromLatin1(r.command),
                           QString::fromLocal8Bit(Pop3Engine::displayText(r.text)));
        return false;
    }
    if (r.overBounds) {
        // Read to its end but not kept: an empty copy is no copy, so that message stays too.
        *reason = QStringLiteral("The reply to %1 has %2")
                      .arg(QString::fromLatin1(r.command), r.boundBroken);
        return false;
    }
    *body = r.body;
    return true;
}

void Pop3Client::setTrust(const TlsTrust &trust)
{
    d->trust = trust;
}

void Pop3Client::setTimeout(int milliseconds)
{
    d->timeoutMs = std::max(1, milliseconds);
    d->engine->setTimeout(d->timeoutMs);
}

void Pop3Client::setPipeliningAllowed(bool allowed)
{
    d->pipeliningAllowed = allowed;
    d->engine->setPipeliningAllowed(allowed);
}

void Pop3Client::setReadAheadWindow(int commands)
{
    d->readAheadWindow = std::max(0, commands);
}

Pop3Error Pop3Client::lastError() const
{
    return d->error;
}

bool Pop3Client::pipelining() const
{
    return d->engine->pipelining();
}

bool Pop3Client::encrypted() const
{
    return d->engine->isEncrypted();
}

int Pop3Client::loginDelaySeconds() const
{
    return LoginDelays::fromCapabilities(d->engine->capabilityLines());
}
