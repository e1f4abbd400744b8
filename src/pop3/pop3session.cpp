#include "pop3session.h"
#include "sasl.h"

#include "capabilitymemory.h"
#include "listing.h"
#include "pop3engine.h"
#include "pop3framer.h"
#include "text/displaytext.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QTimer>

#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

namespace {

// Bytes of read-ahead replies on their way or held: the window of the read-ahead. It is the
// bandwidth-delay bound (32 MiB in flight fill a link of 5 Gbit/s at 50 ms; 8 MiB held 70,000
// headers at 50 ms to half the link's speed), and keeps memory flat on any mailbox; the count of
// commands does not bound it.
constexpr qint64 ReadAheadBytes = 32 * 1024 * 1024;
// Commands in flight at most: only a mailbox of tiny headers comes near it.
constexpr int ReadAheadCommands = 65536;
// Whole messages read for their header (no TOP): few, large, and each one's size is summed.
constexpr int RetrAheadCommands = 1024;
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

struct Pop3Session::Private
{
    Pop3Session *q;
    Pop3Engine *engine = nullptr;

    MailAccount account;
    QString setupError; // why the account given cannot be reached; empty when it can
    QString password;
    QByteArray accessToken;
    bool failed = false;
    int messageCount = 0;
    bool quitOnWire = false; // QUIT was written on this connection
    QuitOutcome quitOutcome = QuitOutcome::NotCommitted;
    int deletionsInDoubt = 0;
    // QUIT went out and its answer is lost: what it may have committed.
    void quitAnswerLost()
    {
        quitOutcome = QuitOutcome::Unknown;
        deletionsInDoubt = acceptedDeletes + int(pendingDeletes.size());
    }

    int timeoutMs = 60000;
    bool pipeliningAllowed = true;
    int readAheadWindow = ReadAheadCommands;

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
    // Without TOP: headers come from RETR of messages listed at most retrLimit octets.
    qint64 retrLimit = 256 * 1024;
    bool topRefused = false;             // TOP refused where CAPA did not list it
    bool topWorked = false;              // a TOP answered "+OK" on this connection
    QMap<int, qint64> listed;            // the last LIST of this connection
    QPair<int, QByteArray> whole{0, {}}; // the last message read whole for its header

    bool loginDone = false;
    bool loginOk = false;
    Pop3Reply loginReply;

    // The host's entry in the capability memory, and whether this connection confirmed what
    // it went by (the CAPA after login answered in agreement).
    QString memoryKey;
    KnownCapabilities known;
    bool memoryConfirmed = false;
    // What the connection learned goes into the memory once the CAPA after login is in.
    void learnCapabilities()
    {
        if (memoryKey.isEmpty() || memoryConfirmed || engine->capaDue())
            return;
        const KnownCapabilities learned = engine->learnedCapabilities();
        if (learned.isEmpty())
            return;
        memoryConfirmed = true;
        if (learned != known)
            CapabilityMemory::shared().remember(memoryKey, learned);
    }
    // A session that went by the memory and failed before confirming it: the next one asks as
    // on first contact.
    void doubtCapabilities()
    {
        if (memoryKey.isEmpty() || memoryConfirmed || !engine->usedKnownCapabilities())
            return;
        memoryConfirmed = true;
        CapabilityMemory::shared().forget(memoryKey);
    }

    // The operations waiting for a reply or a state, each with its continuation: looked at
    // again after each signal of the engine.
    struct Waiter
    {
        quint64 key;
        int epoch;
        int seq;
        std::function<bool()> ready;
        Done next;
        Failure failed;
    };
    std::vector<Waiter> waiters;
    quint64 lastWaiter = 0;
    bool wakePosted = false;
    int cancelEpoch = 0;
    int errorSeq = 0;
    bool quitting = false;
    QTimer quitTimer; // the bound of the quit under way: a fixed deadline
    bool quitBoundPassed = false;
    Pop3Error error;

    explicit Private(Pop3Session *qq) : q(qq)
    {
        quitTimer.setSingleShot(true);
        quitTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&quitTimer, &QTimer::timeout, q, [this] {
            quitBoundPassed = true;
            wake();
        });
    }

    // A tighter bound for the quit under way (never a looser one).
    void boundQuit(int milliseconds)
    {
        if (milliseconds < 0 || quitBoundPassed)
            return;
        if (quitTimer.isActive() && quitTimer.interval() <= milliseconds)
            return;
        quitTimer.start(milliseconds);
    }

    // From the event loop: what a state change made possible goes on after the current signal.
    void wake()
    {
        if (wakePosted || waiters.empty())
            return;
        wakePosted = true;
        QMetaObject::invokeMethod(
            q,
            [this] {
                wakePosted = false;
                resumeWaiting();
            },
            Qt::QueuedConnection);
    }
    // A reply came in from the socket: the operation waiting for it goes on at once, so the
    // commands it sends next join the ones already written (one round trip, as the pipeline
    // promises). Never inside a resumption already under way.
    void wakeNow()
    {
        if (resuming)
            wake();
        else
            resumeWaiting();
    }
    // Every waiter whose wait has ended goes on, in the order they began to wait.
    void resumeWaiting()
    {
        resuming = true;
        bool gone = false;
        goneFlag = &gone;
        for (bool progress = true; progress && !gone;) {
            progress = false;
            for (size_t i = 0; i < waiters.size(); ++i) {
                std::exception_ptr failure;
                if (!ended(waiters[i], &failure))
                    continue;
                Waiter w = std::move(waiters[i]);
                waiters.erase(waiters.begin() + qsizetype(i));
                finish(w, failure);
                if (gone)
                    return;
                progress = true;
                break; // the list may have changed: look again from the start
            }
        }
        goneFlag = nullptr;
        resuming = false;
    }
    bool resuming = false;
    bool *goneFlag = nullptr; // set when the session is destroyed by what a resumption did

    // Whether the wait is over: ready, or failed (*failure set).
    bool ended(const Waiter &w, std::exception_ptr *failure)
    {
        if (w.epoch != cancelEpoch) {
            *failure = std::make_exception_ptr(
                Pop3Error(Pop3Error::Code::Cancelled, QStringLiteral("Stopped")));
            return true;
        }
        if (w.ready())
            return true;
        if (!engine->isOpen()) {
            *failure = w.seq != errorSeq ? std::make_exception_ptr(error)
                                         : std::make_exception_ptr(Pop3Error(
                                               Pop3Error::Code::ConnectionClosed,
                                               QStringLiteral("The connection is closed")));
            return true;
        }
        return false;
    }
    // A continuation that throws fails its operation: nothing crosses the event dispatch.
    static void finish(const Waiter &w, const std::exception_ptr &failure)
    {
        std::exception_ptr thrown = failure;
        if (!thrown) {
            try {
                w.next();
                return;
            } catch (...) {
                thrown = std::current_exception();
            }
        }
        try {
            w.failed(thrown);
        } catch (...) {
        }
    }

    // Calls next once ready() holds (at once when it holds now); failed with Cancelled when a
    // quit cut the wait short, and with the failure when the connection ended meanwhile.
    void when(std::function<bool()> ready, Done next, Failure failed)
    {
        Waiter w{++lastWaiter,     cancelEpoch,     errorSeq,
                 std::move(ready), std::move(next), std::move(failed)};
        std::exception_ptr failure;
        if (ended(w, &failure)) {
            finish(w, failure);
            return;
        }
        waiters.push_back(std::move(w));
    }

    // The same for a quit: at the bound the connection ends without QUIT, so deletions
    // requested on it do not take effect.
    void whenBounded(const std::function<bool()> &ready, const Done &next, const Failure &failed)
    {
        when([this, ready] { return ready() || quitBoundPassed; },
             [this, ready, next, failed] {
                 if (ready()) {
                     next();
                     return;
                 }
                 this->failed = true;
                 error = Pop3Error(Pop3Error::Code::Timeout,
                                   QStringLiteral("Stopped: the server did not answer in time, so "
                                                  "the connection was closed without QUIT"));
                 ++errorSeq;
                 engine->abort();
                 failed(std::make_exception_ptr(error));
             },
             failed);
    }

    void whenMaybeBounded(bool bounded, const std::function<bool()> &ready, const Done &next,
                          const Failure &failed)
    {
        if (bounded)
            whenBounded(ready, next, failed);
        else
            when(ready, next, failed);
    }

    // Runs body, sending what it throws to failed.
    template <typename Body> static void guard(const Failure &failed, Body &&body)
    {
        std::exception_ptr failure;
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            failed(failure);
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
        earlierChecks.clear();
        stepBehindHeaders = false;
        lastSent = 0;
        heldFetches.clear();
        fetchIds.clear();
        loginReply = Pop3Reply();
        topBytesSeen = topsSeen = 0;
        topRefused = topWorked = false;
        listed.clear();
        whole = {0, {}};
    }

    bool lacksTop() const { return topRefused; }
    // A CAPA that does not list TOP does not prove its lack: the first TOP's answer decides,
    // and no TOP is read ahead until it has come.
    bool topInDoubt() const
    {
        return !topRefused && !topWorked &&
               !(engine->capaAnswered() && engine->hasCapability("TOP"));
    }
    // A whole message is a little longer on the wire than listed (dot-stuffing, line ends).
    qint64 retrBound(qint64 size) const { return std::max(size, retrLimit) * 2 + 64 * 1024; }
    // The header of message n by RETR, or 0 when it is not to be read so.
    quint64 sendHeaderRead(int n)
    {
        if (!lacksTop())
            return send("TOP " + QByteArray::number(n) + " 0", Pop3Engine::Shape::HeaderBlock);
        const qint64 size = listed.value(n, -1);
        if (size < 0 || size > retrLimit)
            return 0;
        return send("RETR " + QByteArray::number(n), Pop3Engine::Shape::MultiLine, retrBound(size));
    }

    Pop3Reply take(quint64 id)
    {
        Pop3Reply r = replies.take(id);
        tracked.remove(id);
        bufferedBytes -= r.body.size();
        return r;
    }

    // next gets the reply to command id once it has come.
    void whenReply(quint64 id, std::function<void(const Pop3Reply &)> next, const Failure &failed)
    {
        when([this, id] { return replies.contains(id); },
             [this, id, next = std::move(next)] { next(take(id)); }, failed);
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
        failed = true;
        error = Pop3Error(Pop3Error::Code::ServerError,
                          QStringLiteral("The server refused %1").arg(QString::fromLatin1(what)),
                          Pop3Engine::displayText(r.text));
        ++errorSeq;
        engine->abort();
    }

    [[noreturn]] void protocolError(const QString &message, const QByteArray &server = {})
    {
        failed = true;
        error = Pop3Error(Pop3Error::Code::ProtocolError, message, Pop3Engine::displayText(server));
        ++errorSeq;
        engine->abort();
        throw error;
    }

    // The mailbox is what the listing says: a STAT count that disagrees with it (more or fewer
    // messages than listed, or a number listed beyond it) leaves no ground for any number, so
    // the connection ends without QUIT. The messages this connection deleted are not listed.
    void checkListingAgainstCount(const char *command, qsizetype listed, int highest)
    {
        if (!statKnown || (listed == messageCount && highest <= statCount))
            return;
        protocolError(QStringLiteral("The server's count of messages (STAT: %1) disagrees with "
                                     "its %2, which names %3")
                          .arg(messageCount)
                          .arg(QLatin1String(command))
                          .arg(listed));
    }

    // Every DELE still held goes out and every DELE reply still due takes effect before this
    // operation, as in lockstep.
    void settle(const Done &next, const Failure &failed)
    {
        sendHeldDeletes(
            false, [this, next, failed] { settleDeletes(next, failed); }, failed);
    }
    void settleDeletes(const Done &next, const Failure &failed)
    {
        // The replies already in are judged here; a wait only for one still on its way.
        while (!pendingDeletes.empty() && replies.contains(pendingDeletes.front().id)) {
            const Dele del = pendingDeletes.front();
            pendingDeletes.pop_front();
            judgeDelete(del.n, take(del.id));
        }
        if (pendingDeletes.empty()) {
            next();
            return;
        }
        const quint64 id = pendingDeletes.front().id;
        when([this, id] { return replies.contains(id); },
             [this, next, failed] { settleDeletes(next, failed); }, failed);
    }

    // The held DELEs go out only when every reply before them has come and the session is shown
    // to be in step: a STAT answered with the count of this session. A reply that answered
    // nothing (a duplicate, one too many) shifts the replies after it, and then the count is
    // not what STAT answers here.
    void sendHeldDeletes(bool bounded, Done next, const Failure &failed)
    {
        // A STAT queued ahead (queueStepCheck) is judged like the one below; when nothing went
        // out after it, its answer covers every reply before the DELEs and saves a round trip.
        if (stepCheck != 0) {
            const quint64 id = std::exchange(stepCheck, 0);
            const bool inStep = id == lastSent;
            const std::vector<quint64> earlier = std::exchange(earlierChecks, {});
            whenMaybeBounded(
                bounded, [this, id] { return replies.contains(id); },
                [this, id, earlier, inStep, bounded, next, failed] {
                    guard(failed, [&] {
                        // Those sent before it have come: replies keep command order.
                        for (quint64 e : earlier)
                            checkStep(take(e));
                        checkStep(take(id));
                        sendHeldDeletesAfterStep(bounded, inStep, next, failed);
                    });
                },
                failed);
            return;
        }
        sendHeldDeletesAfterStep(bounded, false, next, failed);
    }
    void sendHeldDeletesAfterStep(bool bounded, bool inStep, const Done &next,
                                  const Failure &failed)
    {
        if (heldDeletes.isEmpty()) {
            next();
            return;
        }
        whenMaybeBounded(
            bounded, [this] { return engine->pendingCount() == 0; },
            [this, bounded, inStep, next, failed] {
                if (inStep) {
                    guard(failed, [&] { sendHeld(); });
                    if (!heldDeletes.isEmpty())
                        return; // failed
                    next();
                    return;
                }
                quint64 statId = 0;
                guard(failed, [&] { statId = send("STAT", Pop3Engine::Shape::SingleLine); });
                if (statId == 0)
                    return;
                whenMaybeBounded(
                    bounded, [this, statId] { return replies.contains(statId); },
                    [this, statId, next, failed] {
                        bool sent = false;
                        guard(failed, [&] {
                            checkStep(take(statId));
                            sendHeld();
                            sent = true;
                        });
                        if (sent)
                            next();
                    },
                    failed);
            },
            failed);
    }
    void sendHeld()
    {
        const QList<int> held = heldDeletes;
        for (int n : held)
            pendingDeletes.push_back(
                {send("DELE " + QByteArray::number(n), Pop3Engine::Shape::SingleLine), n});
        heldDeletes.clear();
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
               replies.contains(pendingDeletes.front().id)) {
            const Dele del = pendingDeletes.front();
            pendingDeletes.pop_front();
            judgeDelete(del.n, take(del.id));
        }
    }

    // A refused DELE keeps that message and costs nothing else.
    void judgeDelete(int n, const Pop3Reply &r)
    {
        if (r.ok) {
            ++acceptedDeletes;
            acceptedNumbers.append(n);
            if (messageCount > 0)
                --messageCount;
            return;
        }
        refusedDeletes.append(
            {n, QString::fromLocal8Bit(Pop3Engine::displayText(r.text)).left(200)});
    }

    // Fetches held back (fetchMessage): they go out, in order, ahead of the next command or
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

    quint64 stepCheck = 0; // the STAT queued ahead of the held DELEs (queueStepCheck)
    // Step checks that other commands went out behind (the one behind the last header read,
    // then the copies' fetches): each is judged before the DELEs too.
    std::vector<quint64> earlierChecks;
    bool stepBehindHeaders = false; // checkStepBehindLastHeader
    quint64 lastSent = 0;           // the last command sent
    quint64 listAhead = 0;          // LIST and UIDL queued ahead (queueSizesAndIds)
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
        if (!engine->pipelining() || readAheadWindow <= 0 || topInDoubt())
            return;
        quint32 next = std::max<quint32>(quint32(n) + 1, quint32(lastAhead) + 1);
        // Bound the bytes on their way as well as those held: mean header size so far times
        // the TOPs outstanding stays within ReadAheadBytes.
        const qint64 mean = topsSeen > 0 ? std::max<qint64>(256, topBytesSeen / topsSeen) : 4096;
        const bool byRetr = lacksTop();
        // Without TOP the messages too large to read are passed over too.
        const auto passSkipped = [this, &next, byRetr] {
            while ((next < skipped.size() && skipped[next]) ||
                   (byRetr && next <= quint32(statCount) &&
                    listed.value(int(next), retrLimit + 1) > retrLimit))
                ++next;
        };
        passSkipped();
        qint64 onTheirWay = 0; // listed sizes of the RETRs outstanding
        if (byRetr)
            for (auto it = readAhead.cbegin(); it != readAhead.cend(); ++it)
                onTheirWay += listed.value(it.key(), 0);
        const auto fits = [&] {
            if (!byRetr)
                return bufferedBytes + (readAhead.size() + 1) * mean <= ReadAheadBytes;
            return bufferedBytes + onTheirWay + listed.value(int(next), 0) <= ReadAheadBytes;
        };
        const int window = byRetr ? std::min(readAheadWindow, RetrAheadCommands) : readAheadWindow;
        while (readAhead.size() < window && next <= quint32(statCount) && fits()) {
            const quint64 id = sendHeaderRead(int(next));
            readAhead.insert(int(next), id);
            onTheirWay += byRetr ? listed.value(int(next), 0) : 0;
            lastAhead = int(next);
            ++next;
            passSkipped();
        }
        // Every header read is on its way: the STAT that the DELEs wait for goes right behind
        // the last one, so its answer comes with theirs instead of a round trip later.
        if (stepBehindHeaders && next > quint32(statCount) && statKnown && stepCheck == 0 &&
            pendingDeletes.empty())
            stepCheck = send("STAT", Pop3Engine::Shape::SingleLine);
    }

    void quitSteps(const Then<bool> &done);
    void quitAfterLogin(const Then<bool> &done, const Failure &failed);
};

Pop3Session::Pop3Session(QObject *parent) : QObject(parent), d(new Private(this))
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
        d->wakeNow();
    });
    connect(d->engine, &Pop3Engine::errorOccurred, this, [this](const Pop3Error &e) {
        d->doubtCapabilities();
        d->error = e;
        ++d->errorSeq;
        d->failed = true;
        d->wake();
    });
    connect(d->engine, &Pop3Engine::closed, this, [this] { d->wake(); });
    // From the moment QUIT is on its way the server may commit, whatever comes back.
    connect(d->engine, &Pop3Engine::wireLog, this, [this](bool outgoing, const QByteArray &line) {
        if (outgoing && line == "QUIT")
            d->quitOnWire = true;
    });
    // The CAPA after a pipelined login counts among the replies quit waits for.
    connect(d->engine, &Pop3Engine::capaAfterLoginAnswered, this, [this] {
        d->learnCapabilities();
        d->wakeNow();
    });
    connect(d->engine, &Pop3Engine::ready, this, [this] { d->wakeNow(); });
    connect(d->engine, &Pop3Engine::loggedIn, this, [this] {
        d->learnCapabilities();
        d->loginDone = d->loginOk = true;
        d->wakeNow();
    });
    connect(d->engine, &Pop3Engine::loginFailed, this, [this](const Pop3Reply &r) {
        d->doubtCapabilities();
        d->loginDone = true;
        d->loginOk = false;
        d->loginReply = r;
        d->wakeNow();
    });
}

Pop3Session::~Pop3Session()
{
    if (d->goneFlag)
        *d->goneFlag = true;
    delete d->engine; // before d: its last signals reach handlers that use d
    delete d;
}

void Pop3Session::setAccount(const MailAccount &account)
{
    d->account = account;
    d->setupError.clear();
    // An account filled in by hand (its host text set, not parsed, or set again after it was
    // parsed) is parsed here: the session never reaches a server other than the text names.
    if (!d->account.hasServer() || !d->account.serverFromHost())
        d->account.setHost(account.host, 110, &d->setupError);
}

const MailAccount &Pop3Session::account() const
{
    return d->account;
}

void Pop3Session::setPassword(const QString &password)
{
    d->password = password;
}

void Pop3Session::setAccessToken(const QByteArray &token, const QByteArray &mechanism)
{
    d->accessToken = token;
    if (!mechanism.isEmpty())
        d->account.saslMechanism = mechanism;
    d->account.signIn =
        token.isEmpty() ? MailAccount::SignIn::Password : MailAccount::SignIn::Token;
}

bool Pop3Session::hasAccessToken() const
{
    return !d->accessToken.isEmpty();
}

bool Pop3Session::failed() const
{
    return d->failed;
}

int Pop3Session::messageCount() const
{
    return d->messageCount;
}

bool Pop3Session::quitting() const
{
    return d->quitting;
}

QuitOutcome Pop3Session::quitOutcome() const
{
    return d->quitOutcome;
}

int Pop3Session::deletionsInDoubt() const
{
    return d->quitOutcome == QuitOutcome::Unknown ? d->deletionsInDoubt : 0;
}

void Pop3Session::open(const Done &done, const Failure &failed)
{
    if (d->engine->isOpen())
        d->engine->abort();
    d->resetConnectionState();
    d->acceptedDeletes = 0;
    d->acceptedNumbers.clear();
    d->refusedDeletes.clear();
    d->headerProblem.clear();
    d->failed = false;
    d->messageCount = 0;
    d->quitOnWire = false;
    d->quitOutcome = QuitOutcome::NotCommitted;
    d->deletionsInDoubt = 0;
    d->error = Pop3Error();

    if (!d->account.hasServer()) {
        QString why = d->setupError;
        if (why.isEmpty())
            HostSpec::parse(d->account.host, nullptr, &why);
        d->failed = true;
        d->error = Pop3Error(Pop3Error::Code::HostSyntax, why);
        done();
        return;
    }

    d->memoryKey.clear();
    d->known = KnownCapabilities();
    d->memoryConfirmed = false;
    if (CapabilityMemory::shared().enabled()) {
        const HostSpec &spec = d->account.server;
        d->memoryKey =
            (spec.security == HostSpec::Security::ImplicitTls ? QStringLiteral("pop3s://")
                                                              : QString()) +
            spec.key();
        d->known = CapabilityMemory::shared().find(d->memoryKey);
    }
    d->engine->setKnownCapabilities(d->known);
    d->engine->setTrust(d->account.trust);
    d->engine->setTimeout(d->timeoutMs);
    d->engine->setPipeliningAllowed(d->pipeliningAllowed);
    d->engine->setPipelineWindow(std::max(2, d->readAheadWindow + 16));
    d->engine->open(d->account.server);
    // A failed connection is no failure of the call: failed() says it. A quit cutting the wait
    // short is.
    d->when([this] { return d->engine->state() == Pop3Engine::State::Ready; }, done,
            [this, done, failed](const std::exception_ptr &e) {
                d->failed = true;
                try {
                    std::rethrow_exception(e);
                } catch (const Pop3Error &error) {
                    if (error.code != Pop3Error::Code::Cancelled) {
                        done();
                        return;
                    }
                } catch (...) {
                }
                failed(e);
            });
}

void Pop3Session::login(const Then<bool> &done, const Failure &failed, bool countNext)
{
    Private::guard(failed, [&] {
        d->checkOpen();
        if (d->engine->state() != Pop3Engine::State::Ready)
            throw Pop3Error(Pop3Error::Code::NotConnected, QStringLiteral("Not ready for login"));
        d->loginDone = d->loginOk = false;
        d->engine->setSendBehindLogin(countNext);
        if (!d->accessToken.isEmpty())
            d->engine->loginWithToken(d->account.user.toLocal8Bit(), d->account.saslMechanism,
                                      d->accessToken);
        else
            d->engine->login(d->account.user.toLocal8Bit(), d->password.toLocal8Bit());
        d->when([this] { return d->loginDone; },
                [this, done] {
                    if (d->loginOk) {
                        done(true);
                        return;
                    }
                    const QByteArray how = d->engine->loginMechanism();
                    if (how == "XOAUTH2" || how == "OAUTHBEARER") {
                        // The token's own status ("401", "invalid_token") says more than "-ERR
                        // [AUTH]".
                        Pop3Reply r = d->loginReply;
                        if (!r.saslStatus.isEmpty())
                            r.text += " (token status: " + r.saslStatus + ")";
                        d->failOnReply("the sign-in token", r);
                    } else {
                        d->failOnReply(how == "PLAIN" ? "the user name or password"
                                       : d->loginReply.command.startsWith("PASS") ? "the password"
                                                                                  : "the user name",
                                       d->loginReply);
                    }
                    done(false);
                },
                failed);
    });
}

void Pop3Session::countNewMessages(const Then<int> &done, const Failure &failed)
{
    Private::guard(failed, [&] {
        d->checkOpen();
        d->settle(
            [this, done, failed] {
                quint64 statId = 0;
                quint64 lastId = 0;
                Private::guard(failed, [&] {
                    statId = d->send("STAT", Pop3Engine::Shape::SingleLine);
                    // Where the server pipelines, LAST goes out with STAT: one round trip.
                    if (d->engine->pipelining())
                        lastId = d->send("LAST", Pop3Engine::Shape::SingleLine);
                });
                if (statId == 0)
                    return;
                d->whenReply(
                    statId,
                    [this, lastId, done, failed](const Pop3Reply &stat) {
                        quint64 last = lastId;
                        bool counted = false;
                        Private::guard(failed, [&] {
                            if (!stat.ok) {
                                d->failOnReply("STAT", stat);
                                throw d->error;
                            }
                            quint32 count = 0;
                            if (!parseCount(firstWord(stat.text), MaxCount, &count))
                                d->protocolError(QStringLiteral("The server's answer to STAT "
                                                                "holds no message count"),
                                                 stat.status);
                            d->messageCount = int(count);
                            d->statCount = d->messageCount;
                            d->statKnown = true;
                            d->statBaseline = qint64(count) + d->acceptedDeletes;
                            if (last == 0)
                                last = d->send("LAST", Pop3Engine::Shape::SingleLine);
                            counted = true;
                        });
                        if (!counted)
                            return;
                        d->whenReply(
                            last,
                            [this, done](const Pop3Reply &r) {
                                quint32 seen = 0;
                                if (!r.ok || !parseCount(firstWord(r.text), MaxCount, &seen)) {
                                    done(0);
                                    return;
                                }
                                done(seen >= quint32(d->messageCount)
                                         ? 0
                                         : d->messageCount - int(seen));
                            },
                            failed);
                    },
                    failed);
            },
            failed);
    });
}

namespace {

// The header block of a whole message (as the reply's body: dot-stuffed, with the "." line) in
// the shape of a reply to "TOP n 0": its lines up to the first empty one, then the "." line.
// Empty when the block passes the header bound.
QByteArray headerOfWhole(const QByteArray &body)
{
    constexpr qsizetype HeaderBound = 1024 * 1024;
    qsizetype end = 0;
    qsizetype pos = body.startsWith('\n') ? 1 : 0;
    const qsizetype start = pos;
    for (;;) {
        const qsizetype lf = body.indexOf('\n', pos);
        if (lf < 0) {
            end = body.size();
            break;
        }
        const QByteArray line = body.mid(pos, lf - pos);
        // The empty line ends the block as in a TOP reply, which gives one for a message
        // without a body too.
        if (line.isEmpty() || line == "\r") {
            end = lf + 1;
            break;
        }
        if (line == "." || line == ".\r") {
            end = pos;
            break;
        }
        pos = lf + 1;
    }
    if (end - start > HeaderBound)
        return {};
    QByteArray block = body.left(end);
    if (!block.endsWith("\n\r\n") && !block.endsWith("\n\n"))
        block = Pop3Framer::headerFieldLines(block);
    if (block.endsWith("\n\r\n") || block.endsWith("\n\n") || end == start)
        return block + ".\r\n";
    return block + (block.endsWith('\n') ? "\r\n.\r\n" : "\r\n\r\n.\r\n");
}

} // namespace

void Pop3Session::retrieveHeader(int n, const Then<QByteArray> &done, const Failure &failed)
{
    // No wait for the DELE replies still due: a scan with deletions keeps the pipeline full.
    quint64 id = 0;
    bool tooLarge = false;
    bool sent = false;
    Private::guard(failed, [&] {
        d->checkOpen();
        d->whole = {0, {}};
        id = d->readAhead.value(n, 0);
        d->dropReadAhead(n);
        if (id != 0)
            d->readAhead.remove(n);
        else
            id = d->sendHeaderRead(n);
        tooLarge = id == 0;
        d->topUp(n);
        sent = true;
    });
    if (!sent)
        return;
    if (tooLarge) {
        d->headerProblem = d->listed.contains(n)
                               ? QStringLiteral("too large to read without TOP")
                               : QStringLiteral("not listed, so not read without TOP");
        done(QByteArray());
        return;
    }
    if (id == 0)
        return;
    d->currentTop = id;
    d->whenReply(
        id,
        [this, id, n, done, failed](const Pop3Reply &r) {
            d->currentTop = 0;
            d->settleSentBefore(id);
            d->headerProblem.clear();
            const bool byRetr = r.command.startsWith("RETR ");
            if (r.ok && !byRetr)
                d->topWorked = true;
            // A server that does not list TOP and refuses it: RETR instead, for this message
            // and the rest (the TOPs read ahead are dropped and go again as RETRs).
            if (!r.ok && !byRetr && (d->topRefused || d->topInDoubt())) {
                d->topRefused = true;
                d->dropReadAhead(std::numeric_limits<int>::max());
                d->lastAhead = 0;
                if (d->listed.isEmpty()) {
                    listSizes([this, n, done, failed](
                                  const QMap<int, qint64> &) { retrieveHeader(n, done, failed); },
                              failed);
                    return;
                }
                retrieveHeader(n, done, failed);
                return;
            }
            // One unreadable message costs nothing else: it is kept, the run goes on.
            if (!r.ok) {
                d->headerProblem = byRetr ? QStringLiteral("the server refused RETR")
                                          : QStringLiteral("the server refused TOP");
                const QByteArray text = Pop3Engine::displayText(r.text);
                if (!text.isEmpty())
                    d->headerProblem += QStringLiteral(" (") +
                                        QString::fromLocal8Bit(text).left(200) + QLatin1Char(')');
                done(QByteArray());
                return;
            }
            if (r.overBounds) {
                d->headerProblem = (byRetr ? QStringLiteral("the message has ")
                                           : QStringLiteral("the header has ")) +
                                   r.boundBroken;
                done(QByteArray());
                return;
            }
            if (!byRetr) {
                done(r.body);
                return;
            }
            QByteArray header = headerOfWhole(r.body);
            if (header.isEmpty()) {
                d->headerProblem = QStringLiteral("the header has more than 1 MiB");
                done(QByteArray());
                return;
            }
            d->whole = {n, r.body};
            done(header);
        },
        [this, id, failed](const std::exception_ptr &e) {
            if (d->currentTop == id)
                d->currentTop = 0;
            failed(e);
        });
}

QByteArray Pop3Session::wholeMessage(int n) const
{
    return d->whole.first == n ? d->whole.second : QByteArray();
}

bool Pop3Session::lacksTop() const
{
    return d->lacksTop();
}

void Pop3Session::setRetrLimit(qint64 octets)
{
    d->retrLimit = std::max<qint64>(0, octets);
}

qint64 Pop3Session::retrLimit() const
{
    return d->retrLimit;
}

QString Pop3Session::headerProblem() const
{
    return d->headerProblem;
}

void Pop3Session::deleteMessage(int n)
{
    d->checkOpen();
    if (d->engine->pipelining()) {
        d->heldDeletes.append(n);
        return;
    }
    const quint64 id = d->send("DELE " + QByteArray::number(n), Pop3Engine::Shape::SingleLine);
    d->pendingDeletes.push_back({id, n});
}

int Pop3Session::acceptedDeletions() const
{
    return d->acceptedDeletes;
}

QList<int> Pop3Session::acceptedDeletionNumbers() const
{
    return d->acceptedNumbers;
}

QList<QPair<int, QString>> Pop3Session::refusedDeletions() const
{
    return d->refusedDeletes;
}

void Pop3Session::quit(const Done &done)
{
    quitWithin(-1, [done](bool) { done(); });
}

void Pop3Session::quitWithin(int milliseconds, const Then<bool> &done)
{
    if (d->quitting) {
        d->boundQuit(milliseconds);
        done(false); // the quit under way finishes the job
        return;
    }
    if (!d->engine->isOpen()) {
        d->resetConnectionState();
        done(false);
        return;
    }
    d->quitting = true;
    ++d->cancelEpoch;
    d->wake();
    d->boundQuit(milliseconds);
    d->quitSteps([this, done](bool accepted) {
        d->quitting = false;
        d->quitTimer.stop();
        d->quitBoundPassed = false;
        d->resetConnectionState();
        done(accepted);
    });
}

void Pop3Session::Private::quitSteps(const Then<bool> &done)
{
    // Any failure on the way: the connection ends without QUIT.
    const Failure failed = [this, done](const std::exception_ptr &) {
        this->failed = true;
        if (engine->isOpen())
            engine->abort();
        if (quitOnWire)
            quitAnswerLost();
        done(false);
    };
    if (!q->connected()) {
        engine->abort();
        done(false);
        return;
    }
    // TOPs the caller never reached need no answer; those on the wire still get one. Held
    // fetches are not sent: no DELE can follow them now.
    dropReadAhead(std::numeric_limits<int>::max());
    heldFetches.clear();
    if (engine->state() == Pop3Engine::State::LoggingIn) {
        whenBounded([this] { return engine->state() != Pop3Engine::State::LoggingIn; },
                    [this, done, failed] { quitAfterLogin(done, failed); }, failed);
        return;
    }
    quitAfterLogin(done, failed);
}

void Pop3Session::Private::quitAfterLogin(const Then<bool> &done, const Failure &failed)
{
    if (loginDone && !loginOk) {
        this->failed = true;
        engine->abort();
        done(false);
        return;
    }
    const auto sendQuit = [this, done, failed] {
        while (!pendingDeletes.empty()) {
            const Dele del = pendingDeletes.front();
            pendingDeletes.pop_front();
            judgeDelete(del.n, take(del.id));
        }
        const quint64 quitId = engine->quit();
        if (quitId == 0) {
            done(false);
            return;
        }
        tracked.insert(quitId);
        whenBounded([this] { return !engine->isOpen(); },
                    [this, quitId, done] {
                        const Pop3Reply r = take(quitId);
                        if (r.status.isEmpty()) {
                            // No answer that could be read (closed before it, garbage, a line
                            // over its bound): the server may have committed or not.
                            this->failed = true;
                            if (quitOnWire) {
                                quitAnswerLost();
                                if (error.code == Pop3Error::Code::None)
                                    error = Pop3Error(Pop3Error::Code::ConnectionClosed,
                                                      QStringLiteral("The connection closed "
                                                                     "before the answer to QUIT"));
                            }
                            done(false);
                            return;
                        }
                        if (!r.ok) {
                            this->failed = true;
                            error = Pop3Error(Pop3Error::Code::ServerError,
                                              QStringLiteral("The server refused QUIT"),
                                              Pop3Engine::displayText(r.text));
                            done(false);
                            return;
                        }
                        quitOutcome = QuitOutcome::Committed;
                        done(true);
                    },
                    failed);
    };
    whenBounded([this] { return engine->pendingCount() == 0; },
                [this, sendQuit, failed] {
                    sendHeldDeletes(
                        true,
                        [this, sendQuit, failed] {
                            whenBounded([this] { return engine->pendingCount() == 0; }, sendQuit,
                                        failed);
                        },
                        failed);
                },
                failed);
}

void Pop3Session::abort()
{
    ++d->cancelEpoch;
    d->wake();
    if (d->engine->isOpen() || d->engine->state() != Pop3Engine::State::Closed) {
        d->failed = true;
        d->engine->abort();
    }
    if (!d->quitting)
        d->resetConnectionState();
}

bool Pop3Session::loginPipelined() const
{
    return d->engine->sendsBehindLogin();
}

bool Pop3Session::connected() const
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

void Pop3Session::listSizes(const Then<QMap<int, qint64>> &done, const Failure &failed)
{
    Private::guard(failed, [&] {
        d->checkOpen();
        d->settle(
            [this, done, failed] {
                quint64 id = 0;
                Private::guard(failed, [&] {
                    id = d->send("LIST", Pop3Engine::Shape::MultiLine, ListBodyLimit);
                });
                if (id == 0)
                    return;
                d->whenReply(
                    id,
                    [this, done, failed](const Pop3Reply &r) {
                        QMap<int, qint64> sizes;
                        bool read = false;
                        Private::guard(failed, [&] {
                            sizes = d->listSizes(r);
                            read = true;
                        });
                        if (read)
                            done(sizes);
                    },
                    failed);
            },
            failed);
    });
}

QMap<int, qint64> Pop3Session::Private::listSizes(const Pop3Reply &r)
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
    checkListingAgainstCount("LIST", sizes.size(), sizes.isEmpty() ? 0 : sizes.lastKey());
    listInStep = listInStep && statKnown && sizes.size() == statCount;
    listed = sizes;
    // The highest message listed bounds the read-ahead as STAT's count does, so headers read
    // after a LIST without STAT (quellmail-cli list) are pipelined too.
    if (!sizes.isEmpty())
        statCount = std::max(statCount, sizes.lastKey());
    return sizes;
}

void Pop3Session::uniqueIds(const Then<QMap<int, QByteArray>> &done, const Failure &failed)
{
    Private::guard(failed, [&] {
        d->checkOpen();
        d->settle(
            [this, done, failed] {
                if (d->engine->capaAnswered() && !d->engine->hasCapability("UIDL")) {
                    done({});
                    return;
                }
                quint64 id = 0;
                Private::guard(failed, [&] {
                    id = d->send("UIDL", Pop3Engine::Shape::MultiLine, ListBodyLimit);
                });
                if (id == 0)
                    return;
                d->whenReply(
                    id,
                    [this, done, failed](const Pop3Reply &r) {
                        QMap<int, QByteArray> ids;
                        bool read = false;
                        Private::guard(failed, [&] {
                            ids = d->uniqueIds(r);
                            read = true;
                        });
                        if (read)
                            done(ids);
                    },
                    failed);
            },
            failed);
    });
}

QMap<int, QByteArray> Pop3Session::Private::uniqueIds(const Pop3Reply &r)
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
    checkListingAgainstCount("UIDL", ids.size(), ids.isEmpty() ? 0 : ids.lastKey());
    uidlInStep = uidlInStep && statKnown && ids.size() == statCount;
    return ids;
}

void Pop3Session::queueSizesAndIds()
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

void Pop3Session::listSizesAndIds(const Then<Listing> &done, const Failure &failed)
{
    Private::guard(failed, [&] {
        d->checkOpen();
        d->settle(
            [this, done, failed] {
                quint64 listId = std::exchange(d->listAhead, 0);
                quint64 uidlId = std::exchange(d->uidlAhead, 0);
                Private::guard(failed, [&] {
                    if (listId == 0) {
                        listId = d->send("LIST", Pop3Engine::Shape::MultiLine, ListBodyLimit);
                        if (!d->engine->capaAnswered() || d->engine->hasCapability("UIDL"))
                            uidlId = d->send("UIDL", Pop3Engine::Shape::MultiLine, ListBodyLimit);
                    }
                });
                if (listId == 0)
                    return;
                d->whenReply(
                    listId,
                    [this, uidlId, done, failed](const Pop3Reply &list) {
                        auto listing = std::make_shared<Listing>();
                        bool read = false;
                        Private::guard(failed, [&] {
                            listing->sizes = d->listSizes(list);
                            read = true;
                        });
                        if (!read)
                            return;
                        if (uidlId == 0) {
                            done(*listing);
                            return;
                        }
                        d->whenReply(
                            uidlId,
                            [this, listing, done, failed](const Pop3Reply &uidl) {
                                bool ids = false;
                                Private::guard(failed, [&] {
                                    listing->ids = d->uniqueIds(uidl);
                                    ids = true;
                                });
                                if (ids)
                                    done(*listing);
                            },
                            failed);
                    },
                    failed);
            },
            failed);
    });
}

bool Pop3Session::listingsInStep() const
{
    return d->listInStep && d->uidlInStep;
}

void Pop3Session::skipHeaders(std::vector<bool> skip)
{
    d->skipped = std::move(skip);
}

void Pop3Session::checkStepBehindLastHeader()
{
    d->stepBehindHeaders = true;
}

void Pop3Session::queueStepCheck()
{
    d->checkOpen();
    // In lockstep the DELEs go out at once and need no STAT; one already queued will do.
    if (!d->engine->pipelining() || !d->pendingDeletes.empty() ||
        (d->stepCheck != 0 && d->stepCheck == d->lastSent && d->heldFetches.empty()))
        return;
    if (d->stepCheck != 0)
        d->earlierChecks.push_back(d->stepCheck);
    d->stepCheck = d->send("STAT", Pop3Engine::Shape::SingleLine);
}

quint64 Pop3Session::fetchMessage(const QByteArray &command, qint64 maxBodyBytes)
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

bool Pop3Session::fetchArrived(quint64 ticket) const
{
    const quint64 id = d->fetchIds.value(ticket, 0);
    return id != 0 && d->replies.contains(id);
}

namespace {

Pop3Session::Fetched fetchedFrom(const Pop3Reply &r)
{
    Pop3Session::Fetched fetched;
    if (!r.ok) {
        // One refused message costs nothing else: that message is kept, the session goes on.
        fetched.reason = QStringLiteral("The server refused %1: %2")
                             .arg(QString::fromLatin1(r.command),
                                  QString::fromLocal8Bit(Pop3Engine::displayText(r.text)));
        return fetched;
    }
    if (r.overBounds) {
        // Read to its end but not kept: an empty copy is no copy, so that message stays too.
        fetched.reason = QStringLiteral("The reply to %1 has %2")
                             .arg(QString::fromLatin1(r.command), r.boundBroken);
        return fetched;
    }
    fetched.ok = true;
    fetched.body = r.body;
    return fetched;
}

} // namespace

void Pop3Session::fetchedMessage(quint64 ticket, const Then<Fetched> &done, const Failure &failed)
{
    quint64 id = 0;
    Private::guard(failed, [&] {
        if (d->fetchIds.value(ticket, 0) == 0)
            d->sendHeldFetches();
        id = d->fetchIds.take(ticket);
        if (id == 0)
            throw Pop3Error(Pop3Error::Code::NotConnected, QStringLiteral("Not connected"));
    });
    if (id == 0)
        return;
    d->whenReply(
        id,
        [this, id, done](const Pop3Reply &r) {
            d->settleSentBefore(id);
            done(fetchedFrom(r));
        },
        failed);
}

Pop3Session::Fetched Pop3Session::takeFetched(quint64 ticket)
{
    const quint64 id = d->fetchIds.value(ticket, 0);
    if (id == 0 || !d->replies.contains(id))
        throw Pop3Error(Pop3Error::Code::NotConnected, QStringLiteral("Not connected"));
    d->fetchIds.remove(ticket);
    const Pop3Reply r = d->take(id);
    d->settleSentBefore(id);
    return fetchedFrom(r);
}

void Pop3Session::setTrust(const TlsTrust &trust)
{
    d->account.trust = trust;
}

void Pop3Session::setTimeout(int milliseconds)
{
    d->timeoutMs = std::max(1, milliseconds);
    d->engine->setTimeout(d->timeoutMs);
}

void Pop3Session::setPipeliningAllowed(bool allowed)
{
    d->pipeliningAllowed = allowed;
    d->engine->setPipeliningAllowed(allowed);
}

void Pop3Session::setReadAheadWindow(int commands)
{
    d->readAheadWindow = std::max(0, commands);
}

Pop3Error Pop3Session::lastError() const
{
    return d->error;
}

bool Pop3Session::pipelining() const
{
    return d->engine->pipelining();
}

bool Pop3Session::encrypted() const
{
    return d->engine->isEncrypted();
}

int Pop3Session::loginDelaySeconds() const
{
    return LoginDelays::fromCapabilities(d->engine->capabilityLines());
}
