/*
 * Builds a mailbox and one fault from a seed, then serves that mailbox over POP3 on a loopback
 * socket. onRead() gathers incoming bytes in m_in and cuts them into lines, answer() acts on each
 * command and keeps the marks and records, and send() puts the reply on the wire, spoiling it when
 * its step is the planned one. Replies that must stay intact go through write(). m_mutated lets
 * the fault strike at most once. The session state belongs to the server object rather than to a
 * connection, so a second client would share it.
 */
#include "hostileserver.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

// Indexed by int(step), so the order must match enum Step.
const char *const StepNames[] = {"greeting", "CAPA", "STLS", "USER", "PASS", "STAT", "LAST",
                                 "LIST",     "UIDL", "TOP",  "DELE", "QUIT", "RETR"};
// Indexed by int(mutation), so the order must match enum Mutation.
const char *const MutationNames[] = {"none",        "garbage",         "lower-case -err",
                                     "refusal",     "extra reply",     "duplicated reply",
                                     "split reply", "no terminator",   "multi-line for single",
                                     "drop before", "drop mid-reply",  "over the bounds",
                                     "slow drip",   "another message", "absurd count",
                                     "+OK and 2 MB"};

// Body lines start with a dot, so RETR has something to stuff. Each adds 98 bytes, which makes the
// sizes in LIST and STAT differ with bodyLines.
QByteArray message(int i, bool spam, int bodyLines)
{
    const QByteArray n = QByteArray::number(i);
    QByteArray m = spam ? "From: Offer <deal" + n + "@spam.example>\r\nSubject: offer " + n
                        : "From: Friend <f" + n + "@ok.example>\r\nSubject: note " + n;
    m += "\r\nTo: me@local\r\n\r\n";
    // A clean message's body names the blocked domain: only the header block may be matched.
    m += spam ? "Buy now\r\n" : "I saw spam.example in my inbox\r\n";
    for (int l = 0; l < bodyLines; ++l)
        m += ".line " + QByteArray(90, char('a' + l % 26)) + "\r\n";
    return m;
}

// Keeps the blank line that ends the header block, hence the 4 bytes added. The text must contain
// that blank line, as every text from message() does.
QByteArray headerOf(const QByteArray &m)
{
    return m.left(m.indexOf("\r\n\r\n") + 4);
}

// Doubles a dot at the start of a line, as POP3 asks, so that no text line reads as the
// terminator. ".line a" goes out as "..line a".
QByteArray dotStuffed(const QByteArray &text)
{
    QByteArray out;
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith('.'))
            out += '.';
        out += line + '\n';
    }
    // Text that ends in a line feed splits into a last empty piece, which gained a line feed of
    // its own in the loop. It goes again here, so the length grows by the added dots alone.
    out.chop(1);
    return out;
}

// The mutations after which the server treats the command as not carried out: no login, no mark,
// no recorded header or size, no commit. The callers must ask before or apart from send(), which
// only writes bytes.
bool changesContent(HostileServer::Mutation m)
{
    using M = HostileServer::Mutation;
    return m == M::Garbage || m == M::LowerCaseErr || m == M::Refusal || m == M::DropBefore ||
           m == M::DropMid || m == M::OverBounds;
}

} // namespace

QString HostileServer::Plan::describe() const
{
    int spam = 0;
    // Counts by the sender's address with its closing bracket, because the body of a clean message
    // names the domain too.
    for (const QByteArray &m : messages)
        spam += m.contains("@spam.example>") ? 1 : 0;
    QString where = QString::fromLatin1(StepNames[int(step)]);
    if (step == Step::Top || step == Step::Dele || step == Step::Retr)
        where += QLatin1Char(' ') + QString::number(occurrence);
    return QStringLiteral("seed %1: %2, %3%4, %5 msgs (%6 spam)")
        .arg(seed)
        .arg(where, QString::fromLatin1(MutationNames[int(mutation)]),
             pipelining ? QStringLiteral(", pipelined") : QString())
        .arg(messages.size())
        .arg(spam);
}

// LIST and UIDL faults need a session that sends those commands. Of the other steps, seeds
// divisible by 4 qualify unless the step is STAT, LAST, TOP or RETR: with step DELE, seed 8 gives
// true and seed 9 false.
bool HostileServer::Plan::sizeSession() const
{
    return step == Step::List || step == Step::Uidl ||
           (seed % 4 == 0 && step != Step::Stat && step != Step::Last && step != Step::Top &&
            step != Step::Retr);
}

HostileServer::Plan HostileServer::plan(quint32 seed)
{
    // The sequence of draws is part of the result. Adding, removing or moving one gives the
    // existing seeds other plans.
    QRandomGenerator rng(seed);
    Plan p;
    p.seed = seed;
    p.pipelining = rng.bounded(2) == 1;
    // Twelve steps, Greeting to Quit; Retr comes after them in the enum and is set only by the
    // switch below.
    p.step = Step(rng.bounded(12));
    // Thirteen mutations, None to Drip. The three later ones need a particular step and are set
    // together with it below.
    p.mutation = Mutation(rng.bounded(13));
    const int count = 1 + rng.bounded(6);
    // Spam and clean messages take turns, so a reply given to the wrong message changes the
    // decision.
    const int first = int(rng.bounded(2));
    // With first 0 the even message numbers are spam, with first 1 the odd ones. Numbers start at
    // 1 as in POP3, while the list index starts at 0.
    for (int i = 1; i <= count; ++i)
        p.messages << message(i, (i + first) % 2 == 0, rng.bounded(24));
    // Lies within 1 to count, so for TOP it names a message that exists. For DELE and RETR the
    // fault waits for that many valid commands and may not come up in a shorter session.
    p.occurrence = 1 + rng.bounded(count);
    p.splitAt = 1 + rng.bounded(200);
    // The later faults, drawn after the others so the earlier seeds keep their plans but for
    // these: a sixteenth of the seeds each.
    switch (rng.bounded(16)) {
    case 0:
        p.step = Step::Retr;
        p.mutation = Mutation::OtherMessage;
        break;
    case 1:
        p.step = Step::Stat;
        p.mutation = Mutation::AbsurdCount;
        break;
    case 2:
        p.step = Step::Quit;
        p.mutation = Mutation::Flood;
        break;
    default:
        break;
    }
    return p;
}

HostileServer::HostileServer(const Plan &plan, QObject *parent)
    : QObject(parent), m_plan(plan), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &HostileServer::onConnection);
}

HostileServer::~HostileServer() = default;

bool HostileServer::listen()
{
    // Port 0 lets the system pick a free port, so hostText() is useful only after this has
    // succeeded.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

QString HostileServer::hostText() const
{
    return QStringLiteral("127.0.0.1:") + QString::number(m_server->serverPort());
}

void HostileServer::onConnection()
{
    // One signal can stand for several waiting connections, so all of them are taken.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        // Turns off the merging of small writes, which would otherwise join the single bytes of a
        // dripped reply.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onRead(socket); });
        send(socket, Step::Greeting, "+OK hostile POP3 ready\r\n", false);
    }
}

// A command may arrive in pieces or several in one read. What has no line feed yet stays in m_in
// for the next call, and pipelined commands are answered in order. m_closing is tested before each
// line, so commands sent behind a QUIT get no answer, though m_received still holds them.
void HostileServer::onRead(QTcpSocket *socket)
{
    const QByteArray data = socket->readAll();
    m_received += data;
    m_in += data;
    qsizetype nl;
    while (!m_closing && (nl = m_in.indexOf('\n')) >= 0) {
        QByteArray line = m_in.left(nl);
        m_in.remove(0, nl + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        answer(socket, line);
    }
}

// n counts from 1 and must be valid. The header block already ends in the blank line, so only the
// dot line is added.
QByteArray HostileServer::topReply(int n) const
{
    return "+OK\r\n" + dotStuffed(headerOf(m_plan.messages[n - 1])) + ".\r\n";
}

// Handles one command line without its line end. The order of work matters: target() must be asked
// before send(), because send() sets m_mutated and target() is false from then on.
void HostileServer::answer(QTcpSocket *socket, const QByteArray &command)
{
    const QList<QByteArray> words = command.split(' ');
    // value() gives an empty word where one is missing, so an empty line ends in the last -ERR and
    // a missing number leaves okNumber false.
    const QByteArray verb = words.value(0).toUpper();
    const int count = int(m_plan.messages.size());
    bool okNumber = false;
    const int n = words.value(1).toInt(&okNumber);
    // A message marked for deletion no longer counts as existing, so a second DELE or a TOP of it
    // is refused.
    const bool valid = okNumber && n >= 1 && n <= count && !m_marks.contains(n);
    auto target = [&](Step step) { return !m_mutated && m_plan.step == step; };

    if (verb == "CAPA") {
        QByteArray r = "+OK capabilities\r\nUSER\r\nTOP\r\nUIDL\r\n";
        if (m_plan.pipelining)
            r += "PIPELINING\r\n";
        // Offered only when STLS is the step to spoil; in other sessions the client sees no TLS
        // support.
        if (m_plan.step == Step::Stls)
            r += "STLS\r\n";
        send(socket, Step::Capa, r + ".\r\n", true);
        return;
    }
    if (verb == "STLS") {
        // Not offered: refused, as a server without TLS does.
        if (m_plan.step != Step::Stls) {
            write(socket, "-ERR unknown command\r\n");
            return;
        }
        const bool mutating = target(Step::Stls);
        send(socket, Step::Stls, "+OK begin TLS\r\n", false);
        // No TLS here: after a "+OK" the client's handshake meets a closed connection.
        if (!mutating || !changesContent(m_plan.mutation)) {
            // A split or dripped "+OK" still has bytes waiting in "held". Closing now would cut it
            // short, so the timer in send() closes after the last byte.
            m_closing = true;
            if (socket->property("held").toByteArray().isEmpty())
                socket->disconnectFromHost();
        }
        return;
    }
    if (verb == "USER") {
        send(socket, Step::User, "+OK send the password\r\n", false);
        return;
    }
    if (verb == "PASS") {
        // Any name and password will do. The login fails only when the reply is spoilt, and then
        // later commands except QUIT get -ERR.
        const bool spoilt = target(Step::Pass) && changesContent(m_plan.mutation);
        send(socket, Step::Pass, "+OK logged in\r\n", false);
        m_authorized = !spoilt;
        return;
    }
    if (!m_authorized && verb != "QUIT") {
        write(socket, "-ERR not logged in\r\n");
        return;
    }
    if (verb == "STAT") {
        // Marked messages are left out of the number and the total, as POP3 requires after a DELE.
        qint64 total = 0;
        int left = 0;
        for (int i = 1; i <= count; ++i) {
            if (!m_marks.contains(i)) {
                total += m_plan.messages[i - 1].size();
                ++left;
            }
        }
        send(socket, Step::Stat,
             "+OK " + QByteArray::number(left) + ' ' + QByteArray::number(total) + "\r\n", false);
        return;
    }
    if (verb == "LAST") {
        // 0 says that no message has been read yet.
        send(socket, Step::Last, "+OK 0\r\n", false);
        return;
    }
    if (verb == "LIST" || verb == "UIDL") {
        const bool list = verb == "LIST";
        // Taken before send(), as the sizes recorded below must be those of a listing the client
        // can use.
        const bool spoilt =
            target(list ? Step::List : Step::Uidl) && changesContent(m_plan.mutation);
        QByteArray r = "+OK\r\n";
        // Numbers do not move up when a message is marked: with 2 marked out of 3, the listing
        // holds 1 and 3.
        for (int i = 1; i <= count; ++i) {
            if (m_marks.contains(i))
                continue;
            const qint64 size = m_plan.messages[i - 1].size();
            r += QByteArray::number(i) + ' ' +
                 (list ? QByteArray::number(size) : "uid-" + QByteArray::number(i)) + "\r\n";
            if (list && !spoilt)
                m_sizeListed.insert(i, size);
        }
        send(socket, list ? Step::List : Step::Uidl, r + ".\r\n", true);
        return;
    }
    if (verb == "TOP") {
        if (!valid || words.value(2) != "0") {
            write(socket, "-ERR no such message\r\n");
            return;
        }
        // For TOP the occurrence is a message number, not a count of commands.
        const bool mutating = target(Step::Top) && m_plan.occurrence == n;
        if (!mutating || !changesContent(m_plan.mutation))
            m_headerSent.insert(n, headerOf(m_plan.messages[n - 1]));
        // Made here since send() would write a long status line instead. As send() is bypassed,
        // m_mutated is set by hand.
        if (mutating && m_plan.mutation == Mutation::OverBounds) {
            m_mutated = true;
            // Read to its end by the client, but never a header to match.
            write(socket, "+OK\r\nTo: " + QByteArray(70000, 't') + "\r\n" +
                              dotStuffed(headerOf(m_plan.messages[n - 1])) + ".\r\n");
            return;
        }
        // send() compares only the step, so the TOP of any other message must use write().
        // Otherwise, with TOP 2 planned, a TOP 1 sent first would take the fault.
        if (mutating)
            send(socket, Step::Top, topReply(n), true);
        else
            write(socket, topReply(n));
        return;
    }
    if (verb == "RETR") {
        if (!valid) {
            write(socket, "-ERR no such message\r\n");
            return;
        }
        // Counts valid RETRs only, so a refused one does not use up the occurrence.
        ++m_retrSeen;
        const bool mutating = target(Step::Retr) && m_plan.occurrence == m_retrSeen;
        QByteArray text = m_plan.messages[n - 1];
        if (mutating) {
            // Another message of the mailbox, or one made up where there is no other.
            m_mutated = true;
            // n counts from 1 and the index from 0, so messages[n % count] is the next message,
            // wrapping round: of 3 messages, 1 yields 2 and 3 yields 1. A lone message is replaced
            // by a made-up one of the same kind.
            text = count > 1 ? m_plan.messages[n % count]
                             : message(n + 1, text.contains("@spam.example>"), 1);
        }
        write(socket, "+OK\r\n" + dotStuffed(text) + ".\r\n");
        return;
    }
    if (verb == "DELE") {
        // Noted before any check, so refused commands show up too; -1 stands for a number that
        // could not be read.
        m_deles << (okNumber ? n : -1);
        if (!valid) {
            write(socket, "-ERR no such message\r\n");
            return;
        }
        ++m_deleSeen;
        const bool mutating = target(Step::Dele) && m_plan.occurrence == m_deleSeen;
        // The mark follows what the client could read. After a spoilt reply the message stays
        // unmarked and can be deleted by a later DELE.
        if (!mutating || !changesContent(m_plan.mutation))
            m_marks.insert(n);
        if (mutating)
            send(socket, Step::Dele, "+OK marked\r\n", false);
        else
            write(socket, "+OK marked\r\n");
        return;
    }
    if (verb == "QUIT") {
        m_quitReceived = true;
        // Copied before the commit below empties m_marks, and also when the QUIT does not commit.
        if (m_authorized)
            m_markedAtQuit = m_marks;
        const bool mutating = target(Step::Quit);
        const Mutation m = m_plan.mutation;
        // A server that died before its whole "+OK" went out has not committed.
        const bool commits =
            m_authorized && (!mutating || (!changesContent(m) && m != Mutation::NoTerminator));
        if (commits) {
            for (int i : std::as_const(m_marks))
                m_committed.insert(i);
            m_marks.clear();
        }
        send(socket, Step::Quit, "+OK bye\r\n", false);
        m_closing = true;
        // A drop in send() has already begun to close the socket, and held bytes are left to the
        // timer, which closes after them.
        if (socket->state() == QAbstractSocket::ConnectedState &&
            socket->property("held").toByteArray().isEmpty())
            socket->disconnectFromHost();
        return;
    }
    write(socket, "-ERR unknown command\r\n");
}

// Writes the reply for `step`, mutated when this is the command chosen.
void HostileServer::send(QTcpSocket *socket, Step step, const QByteArray &reply, bool multiLine)
{
    // Any step but the planned one, and everything after the fault, passes unchanged through
    // write().
    if (m_mutated || m_plan.step != step || socket->state() != QAbstractSocket::ConnectedState) {
        write(socket, reply);
        return;
    }
    m_mutated = true;
    // The timer below can outlive the connection; the guard turns null when the socket is deleted.
    const QPointer<QTcpSocket> guard(socket);
    // m_closing stops onRead() from answering further lines. disconnectFromHost() still sends what
    // was written before it closes.
    auto closeSoon = [this, socket] {
        m_closing = true;
        socket->flush();
        socket->disconnectFromHost();
    };
    // Bytes that go out later keep their order: the rest of a split or dripped reply.
    auto hold = [this, guard](const QByteArray &later, int everyMs, int bytesPerTick) {
        // While "held" is not empty, write() appends to it instead of the socket, which keeps
        // later replies behind this one.
        guard->setProperty("held", later);
        auto *timer = new QTimer(guard);
        connect(timer, &QTimer::timeout, this, [this, guard, timer, bytesPerTick] {
            if (!guard)
                return;
            // Read afresh at every tick, because write() may have added replies since the last
            // one.
            QByteArray held = guard->property("held").toByteArray();
            guard->write(held.left(bytesPerTick));
            guard->flush();
            held.remove(0, bytesPerTick);
            guard->setProperty("held", held);
            if (held.isEmpty()) {
                timer->stop();
                // Does the closing that STLS or QUIT put off while bytes were waiting.
                if (m_closing)
                    guard->disconnectFromHost();
            }
        });
        timer->start(everyMs);
    };
    switch (m_plan.mutation) {
    case Mutation::None:
        socket->write(reply);
        return;
    case Mutation::Garbage:
        socket->write("\x01\x7f not a status line\r\n");
        return;
    case Mutation::LowerCaseErr:
        socket->write("-err mutated, nothing done\r\n");
        return;
    case Mutation::Refusal:
        socket->write("-ERR mutated, nothing done\r\n");
        return;
    case Mutation::Extra:
        socket->write(reply + "+OK extra\r\n");
        return;
    case Mutation::Duplicate:
        socket->write(reply + reply);
        return;
    case Mutation::Split: {
        // Brings the seeded place inside the reply. With splitAt 57 the 24-byte greeting is cut
        // after 9 bytes, "+OK hosti"; with 48 the remainder is 0 and one byte goes first.
        const int at = std::max(1, m_plan.splitAt % int(reply.size()));
        socket->write(reply.left(at));
        socket->flush();
        // A tick may send as many bytes as the whole reply has, so the rest goes out in one write
        // after 20 ms.
        hold(reply.mid(at), 20, int(reply.size()));
        return;
    }
    case Mutation::NoTerminator:
        // Takes off ".\r\n" from a multi-line reply and "\r\n" from a single line, so the client
        // is left waiting.
        socket->write(multiLine ? reply.chopped(3) : reply.chopped(2));
        return;
    case Mutation::MultiForSingle:
        socket->write(reply + (multiLine ? QByteArray("+OK extra\r\n")
                                         : QByteArray("From: injected@spam.example\r\n.\r\n")));
        return;
    case Mutation::DropBefore:
        closeSoon();
        return;
    case Mutation::DropMid:
        // "+OK bye\r\n" has 9 bytes, so 4 go out: "+OK " without a line end.
        socket->write(reply.left(std::max<qsizetype>(1, reply.size() / 2)));
        closeSoon();
        return;
    case Mutation::OverBounds:
        socket->write("+OK " + QByteArray(9000, '7') + "\r\n");
        return;
    case Mutation::Drip:
        // Nothing is written at once; even the first byte waits for the first tick.
        hold(reply, 2, 1);
        return;
    case Mutation::OtherMessage: // made in answer(): send() never mutates a RETR
        socket->write(reply);
        return;
    case Mutation::AbsurdCount:
        // The largest signed 32-bit number, so a client that adds one to it or reserves room for
        // it is put to the test.
        socket->write(step == Step::Stat ? QByteArray("+OK 2147483647 1000\r\n") : reply);
        return;
    case Mutation::Flood:
        socket->write("+OK " + QByteArray(2 * 1024 * 1024, 'x') + "\r\n");
        return;
    }
}

// Sends a reply unchanged. Bytes written straight to the socket while others are held would
// overtake them and land in the middle of a split reply.
void HostileServer::write(QTcpSocket *socket, const QByteArray &bytes)
{
    const QByteArray held = socket->property("held").toByteArray();
    if (held.isEmpty())
        socket->write(bytes);
    else
        socket->setProperty("held", held + bytes);
}
