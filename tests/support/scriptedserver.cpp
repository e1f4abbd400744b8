/*
 * Plays the server side of a POP3 conversation over loopback sockets, driven by socket signals and
 * timers. Bytes go from onReadyRead(), which cuts them into command lines, to answer(), which
 * picks a Reply, to deliver(), which sends it, delays it or acts out a fault. Delayed replies wait
 * in a held queue until releaseHeld() hands them to writeOut(); one-byte delivery and dripping
 * have queues and timers of their own. The mailbox, overrides, script and logs are shared by the
 * connections, while login, deletion marks and queues belong to one Session.
 */
#include "scriptedserver.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

// State of one connection. It stays in m_sessions after the client has gone, until closeAll()
// deletes it, because the signal and timer handlers hold a plain pointer to it. The timers are
// created on first use as children of the socket, so they are destroyed with it.
struct ScriptedServer::Session
{
    // Turns null when the socket object is destroyed, which is why the methods test it before use.
    QPointer<QTcpSocket> socket;
    // Input not yet cut into lines; a command split over two reads waits here for its LF.
    QByteArray in;
    bool authorized = false;
    QByteArray user;
    // Message numbers, counted from 1, marked by DELE and not yet removed.
    QSet<int> marks;
    QByteArray slowQueue; // OneByte delivery
    QTimer *slowTimer = nullptr;
    QTimer *endlessTimer = nullptr;
    qint64 endlessSent = 0;
    // Set when QUIT has been answered but bytes are still queued; whichever queue empties last
    // then closes the connection.
    bool closeWhenDrained = false;
    bool quitting = false;
    bool stalled = false;   // a hung server: reads on, answers nothing more
    bool hangingUp = false; // unanswered(): reads on, answers nothing, then closes
    QByteArray dueOn;       // what a stalled or hanging-up connection owes a reply to
    struct Held
    {
        // Milliseconds on the session's clock, not a wall time.
        qint64 due;
        QByteArray bytes;
        QByteArray answers; // "the reply to CMD", "the greeting"
        bool close = false; // unanswered(): the connection closes here
    };
    QList<Held> held; // a delayed answer and those behind it
    QElapsedTimer clock;
    QTimer *heldTimer = nullptr;
    QByteArray dripQueue;
    QTimer *dripTimer = nullptr;
};

namespace {

// Doubles a dot at the start of a line, so that no line of the text can pass for the final ".".
// For example "a\r\n.b" becomes "a\r\n..b\r\n".
QByteArray dotStuffed(const QByteArray &crlfText)
{
    QByteArray out;
    out.reserve(crlfText.size() + 16);
    qsizetype pos = 0;
    while (pos < crlfText.size()) {
        qsizetype nl = crlfText.indexOf('\n', pos);
        // A last line without LF ends at the last byte, so the append below still takes all of it.
        if (nl < 0)
            nl = crlfText.size() - 1;
        if (crlfText[pos] == '.')
            out += '.';
        out.append(crlfText.constData() + pos, nl - pos + 1);
        pos = nl + 1;
    }
    // The caller's ".\r\n" has to start on a line of its own. Empty text stays empty, so an empty
    // list does not gain a blank line.
    if (!out.isEmpty() && !out.endsWith("\r\n"))
        out += "\r\n";
    return out;
}

} // namespace

ScriptedServer::Reply ScriptedServer::ok(const QByteArray &text)
{
    return raw(text.isEmpty() ? QByteArray("+OK\r\n") : "+OK " + text + "\r\n");
}

ScriptedServer::Reply ScriptedServer::err(const QByteArray &text)
{
    return raw(text.isEmpty() ? QByteArray("-ERR\r\n") : "-ERR " + text + "\r\n");
}

ScriptedServer::Reply ScriptedServer::raw(const QByteArray &bytes)
{
    Reply r;
    r.bytes = bytes;
    return r;
}

// The lines are stuffed before the terminator is added, as its dot must stay single: {"a", ".b"}
// gives "+OK\r\na\r\n..b\r\n.\r\n".
ScriptedServer::Reply ScriptedServer::multi(const QList<QByteArray> &lines, const QByteArray &text)
{
    QByteArray body;
    for (const QByteArray &l : lines)
        body += l + "\r\n";
    return raw(ok(text).bytes + dotStuffed(body) + ".\r\n");
}

ScriptedServer::Reply ScriptedServer::stall()
{
    Reply r;
    r.kind = Reply::Kind::Stall;
    return r;
}

ScriptedServer::Reply ScriptedServer::close()
{
    Reply r;
    r.kind = Reply::Kind::Close;
    return r;
}

ScriptedServer::Reply ScriptedServer::closeAfter(const QByteArray &bytes, int n)
{
    Reply r;
    r.kind = Reply::Kind::CloseAfter;
    r.bytes = bytes;
    r.cutAfter = n;
    return r;
}

ScriptedServer::Reply ScriptedServer::endless()
{
    Reply r;
    r.kind = Reply::Kind::Endless;
    return r;
}

ScriptedServer::Reply ScriptedServer::delayed(const QByteArray &bytes, int milliseconds)
{
    Reply r = raw(bytes);
    r.delayMs = milliseconds;
    return r;
}

// Shares Kind::Close with close(); deliver() tells them apart by a delay above 0. Hence the
// minimum of 1: a 0 here would turn into an immediate close.
ScriptedServer::Reply ScriptedServer::unanswered(int milliseconds)
{
    Reply r;
    r.kind = Reply::Kind::Close;
    r.delayMs = std::max(1, milliseconds);
    return r;
}

// Carries no bytes. For an entry made with on(), answer() swaps it for the mailbox's reply and
// keeps just the delay; deliver() itself sends nothing for this kind.
ScriptedServer::Reply ScriptedServer::late(int milliseconds)
{
    Reply r;
    r.kind = Reply::Kind::Mailbox;
    r.delayMs = milliseconds;
    return r;
}

// Here delayMs is the gap between two bytes, not a wait before the first reply byte is due.
ScriptedServer::Reply ScriptedServer::drip(const QByteArray &bytes, int milliseconds)
{
    Reply r;
    r.kind = Reply::Kind::Drip;
    r.bytes = bytes;
    r.delayMs = milliseconds;
    return r;
}

ScriptedServer::ScriptedServer(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &ScriptedServer::onNewConnection);
}

ScriptedServer::~ScriptedServer()
{
    closeAll();
}

bool ScriptedServer::listen()
{
    // Port 0 lets the system choose a free port, so port() and hostText() are useful only after
    // this has succeeded.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 ScriptedServer::port() const
{
    return m_server->serverPort();
}

QString ScriptedServer::hostText() const
{
    return QStringLiteral("127.0.0.1:") + QString::number(port());
}

void ScriptedServer::setGreeting(const QByteArray &line)
{
    m_greeting = line;
}

void ScriptedServer::setCredentials(const QByteArray &user, const QByteArray &password)
{
    m_user = user;
    m_password = password;
}

void ScriptedServer::setMailbox(const QList<QByteArray> &messages)
{
    m_mailbox.clear();
    // Both forms are kept: raw for remaining() and the UIDL hash, wire for sizes and for RETR.
    for (const QByteArray &m : messages)
        m_mailbox.append({m, crlf(m)});
}

void ScriptedServer::setCapabilities(const QList<QByteArray> &capabilities)
{
    m_caps = capabilities;
}

void ScriptedServer::setLast(int number)
{
    m_last = number;
}

void ScriptedServer::setDelivery(Delivery delivery)
{
    m_delivery = delivery;
}

void ScriptedServer::holdReplies(int milliseconds)
{
    // deliver() takes the larger of this and a reply's own delay, not their sum: 50 here and
    // delayed(x, 20) waits 50 ms.
    m_holdMs = std::max(0, milliseconds);
}

QStringList ScriptedServer::commandsWhileReplyDue() const
{
    return m_whileDue;
}

void ScriptedServer::on(const QByteArray &command, const Reply &reply, int times)
{
    // Entries are tried in the order they were added. A negative count never runs out; one that
    // reaches 0 is passed over, so a later entry or the mailbox answers from then on.
    m_overrides.append({command, reply, times});
}

void ScriptedServer::setHandler(
    std::function<std::optional<Reply>(const QByteArray &command)> handler)
{
    m_handler = std::move(handler);
}

void ScriptedServer::expect(const QByteArray &command, const Reply &reply)
{
    // Nothing switches this back: from the first expect() on, overrides, handler and mailbox are
    // no longer consulted.
    m_scriptMode = true;
    m_script.append({command, reply});
}

QByteArray ScriptedServer::received() const
{
    return m_received;
}

QList<QByteArray> ScriptedServer::reads() const
{
    return m_reads;
}

QList<QByteArray> ScriptedServer::commands() const
{
    return m_commands;
}

QStringList ScriptedServer::scriptErrors() const
{
    return m_scriptErrors;
}

int ScriptedServer::connectionCount() const
{
    return m_connections;
}

int ScriptedServer::openConnections() const
{
    int n = 0;
    // Finished sessions are still in the list, so the socket state decides and not the list's
    // length.
    for (Session *s : m_sessions) {
        if (s->socket && s->socket->state() == QAbstractSocket::ConnectedState)
            ++n;
    }
    return n;
}

QList<QByteArray> ScriptedServer::remaining() const
{
    QList<QByteArray> out;
    for (const Stored &s : m_mailbox)
        out.append(s.raw);
    return out;
}

int ScriptedServer::committedQuits() const
{
    return m_quits;
}

// Drops the connections but leaves the listener open, so clients can still connect afterwards.
// Mailbox and logs are kept, and marks not committed by QUIT are lost.
void ScriptedServer::closeAll()
{
    const QList<Session *> sessions = m_sessions;
    m_sessions.clear();
    for (Session *s : sessions) {
        if (s->socket) {
            // Must come before abort(), which can emit disconnected and would run the handler on a
            // session that is being torn down.
            s->socket->disconnect(this);
            s->socket->abort();
            s->socket->deleteLater();
        }
        delete s;
    }
}

// CR LF, a lone CR and a lone LF each become one CR LF: "a\rb\nc\r\n" gives "a\r\nb\r\nc\r\n". A
// missing final line end is not added.
QByteArray ScriptedServer::crlf(const QByteArray &message)
{
    QByteArray out;
    out.reserve(message.size() + message.size() / 20);
    for (qsizetype i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c == '\r') {
            out += "\r\n";
            // Skips the LF of a pair, which would otherwise count as a second line end.
            if (i + 1 < message.size() && message[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

QByteArray ScriptedServer::headerBlock(const QByteArray &message)
{
    const QByteArray wire = crlf(message);
    // A message that starts with a blank line has no headers; its block is that blank line alone.
    if (wire.startsWith("\r\n"))
        return "\r\n";
    const qsizetype end = wire.indexOf("\r\n\r\n");
    // Without a blank line the whole message is header, and the missing line ends are supplied:
    // "A: 1" gives "A: 1\r\n\r\n".
    if (end < 0)
        return wire.endsWith("\r\n") ? wire + "\r\n" : wire + "\r\n\r\n";
    return wire.left(end + 4);
}

// Joins the header block and the first body lines, then stuffs and terminates them. For "A:
// 1\n\nx\ny\n" and 1 line the result is "\nA: 1\r\n\r\nx\r\n.\r\n". The leading LF is the end of
// the status line.
QByteArray ScriptedServer::topBody(const QByteArray &message, int lines)
{
    const QByteArray wire = crlf(message);
    QByteArray head = headerBlock(message);
    QByteArray rest;
    const qsizetype end = wire.startsWith("\r\n") ? 2 : wire.indexOf("\r\n\r\n");
    // No blank line means no body, so the headers are all there is to send.
    if (end >= 0) {
        const qsizetype bodyStart = wire.startsWith("\r\n") ? 2 : end + 4;
        qsizetype pos = bodyStart;
        // Also stops at the end of the message, so a count above the body's length gives the whole
        // body.
        for (int i = 0; i < lines && pos < wire.size(); ++i) {
            const qsizetype nl = wire.indexOf('\n', pos);
            const qsizetype stop = nl < 0 ? wire.size() : nl + 1;
            rest += wire.mid(pos, stop - pos);
            pos = stop;
        }
    }
    return "\n" + dotStuffed(head + rest) + ".\r\n";
}

void ScriptedServer::onNewConnection()
{
    // One signal may stand for several waiting clients, so the queue is emptied.
    while (QTcpSocket *sock = m_server->nextPendingConnection()) {
        ++m_connections;
        auto *s = new Session;
        s->socket = sock;
        s->clock.start();
        // Turns off the joining of small writes, which would work against byte-by-byte delivery.
        sock->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_sessions.append(s);
        connect(sock, &QTcpSocket::readyRead, this, [this, s] { onReadyRead(s); });
        connect(sock, &QTcpSocket::disconnected, this, [s] {
            if (s->slowTimer)
                s->slowTimer->stop();
            if (s->endlessTimer)
                s->endlessTimer->stop();
            s->marks.clear(); // a dropped connection forgets its deletion marks
        });
        if (m_holdMs > 0) {
            // The greeting goes through the same queue as late replies, labelled so that a client
            // speaking too early is logged as, say, "CAPA while the greeting was due".
            s->held.append({s->clock.elapsed() + m_holdMs, m_greeting + "\r\n", "the greeting"});
            releaseHeld(s);
        } else {
            writeOut(s, m_greeting + "\r\n");
        }
    }
}

namespace {

// A command as the lockstep watch names it; the password stays out of test logs.
QByteArray shown(const QByteArray &command)
{
    return command.toUpper().startsWith("PASS ") ? QByteArray("PASS ****") : command;
}

} // namespace

// Logs what arrived, then answers each complete line in the buffer. Processing stops at a partial
// line, after QUIT, or once a fault has taken over the connection.
void ScriptedServer::onReadyRead(Session *s)
{
    if (!s->socket)
        return;
    const QByteArray data = s->socket->readAll();
    m_received += data;
    m_reads.append(data);
    s->in += data;
    // What the client had not been answered yet when these bytes arrived: a reply held back,
    // or the earlier command of the same read (sent before its reply could have come).
    QByteArray due = !s->held.isEmpty() ? s->held.first().answers : s->dueOn;
    // A stalled connection no longer cuts lines, so the log gets the read as a whole, trimmed.
    if (s->stalled && !data.isEmpty())
        m_whileDue.append(
            QString::fromLatin1(shown(data.trimmed()) + " while " + due + " was due"));
    QByteArray coalesced;
    // Null outside Coalesced mode, which tells deliver() to write each reply itself.
    QByteArray *batch = m_delivery == Delivery::Coalesced ? &coalesced : nullptr;
    for (;;) {
        if (!s->socket || s->quitting || s->stalled)
            break;
        const qsizetype nl = s->in.indexOf('\n');
        if (nl < 0)
            break;
        QByteArray line = s->in.left(nl);
        s->in.remove(0, nl + 1);
        // The line was cut at its LF, so a client sending bare LF is understood as well.
        if (line.endsWith('\r'))
            line.chop(1);
        m_commands.append(line);
        // Emitted before the reply is chosen, so a directly connected slot can still add an
        // override for this very command.
        emit commandReceived(line);
        if (!due.isEmpty())
            m_whileDue.append(QString::fromLatin1(shown(line) + " while " + due + " was due"));
        // If "STAT\r\nLIST\r\n" comes in one read, this makes the next round log "LIST while the
        // reply to STAT was due".
        due = "the reply to " + shown(line);
        if (s->hangingUp)
            continue;
        const Reply reply = answer(s, line);
        deliver(s, reply, batch, due);
        // unanswered() is the exception: its connection keeps looping, so that later lines are
        // still logged until it closes.
        if (reply.kind != Reply::Kind::Bytes && !s->hangingUp)
            break; // faults end what this connection does
    }
    if (batch && !coalesced.isEmpty() && s->socket)
        s->socket->write(coalesced);
    // Closes only after the answer to QUIT is out. With bytes still queued, the flag leaves the
    // close to the timer handlers.
    if (s->quitting && s->socket) {
        if (s->slowQueue.isEmpty() && s->held.isEmpty() && s->dripQueue.isEmpty())
            s->socket->disconnectFromHost();
        else
            s->closeWhenDrained = true;
    }
}

// Picks the reply by precedence: script, then overrides, then handler, then mailbox. Commands are
// compared case-sensitively up to that point; mailboxAnswer() ignores the case of the verb.
ScriptedServer::Reply ScriptedServer::answer(Session *s, const QByteArray &command)
{
    if (m_scriptMode) {
        // The position moves on a match only, so after an unexpected command the same step is
        // still awaited.
        if (m_scriptPos < m_script.size() && m_script[m_scriptPos].command == command)
            return m_script[m_scriptPos++].reply;
        m_scriptErrors.append(QStringLiteral("unexpected \"%1\" at step %2")
                                  .arg(QString::fromLatin1(command))
                                  .arg(m_scriptPos + 1));
        return err("unexpected");
    }
    for (int i = 0; i < m_overrides.size(); ++i) {
        Override &o = m_overrides[i];
        // "DELE *" loses its star and matches whatever starts with "DELE ", the space included.
        const bool match = o.pattern.endsWith('*') ? command.startsWith(o.pattern.chopped(1))
                                                   : command == o.pattern;
        if (!match || o.times == 0)
            continue;
        if (o.times > 0)
            --o.times;
        // The mailbox acts at once and only its reply is late: a DELE has set its mark before the
        // client hears of it.
        if (o.reply.kind == Reply::Kind::Mailbox) {
            Reply r = mailboxAnswer(s, command);
            r.delayMs = o.reply.delayMs;
            return r;
        }
        // An overridden QUIT ends the connection but does not go through the mailbox, so marked
        // messages stay and committedQuits() does not grow.
        if (command == "QUIT")
            s->quitting = true;
        return o.reply;
    }
    if (m_handler) {
        // An empty optional means the handler declines, and the mailbox answers.
        if (std::optional<Reply> r = m_handler(command)) {
            if (command == "QUIT")
                s->quitting = true;
            return *r;
        }
    }
    return mailboxAnswer(s, command);
}

// The built-in server. CAPA, QUIT and NOOP work in any state; before login only USER, PASS and
// AUTH PLAIN are accepted besides, and after it the message commands.
ScriptedServer::Reply ScriptedServer::mailboxAnswer(Session *s, const QByteArray &command)
{
    const QList<QByteArray> words = command.split(' ');
    const QByteArray verb = words.value(0).toUpper();
    // Reads word i as a message number. A missing word, text, a number outside 1 to the mailbox
    // size and a marked message all fail: with 3 messages and 2 marked, only 1 and 3 pass.
    auto number = [&](int i, bool *okOut) {
        bool ok = false;
        const int n = words.value(i).toInt(&ok);
        *okOut = ok && n >= 1 && n <= m_mailbox.size() && !s->marks.contains(n);
        return n;
    };
    if (verb == "CAPA") {
        if (m_caps.isEmpty())
            return err("unknown command");
        return multi(m_caps, "capability list follows");
    }
    if (verb == "QUIT") {
        s->quitting = true;
        if (s->authorized) {
            QList<int> marks(s->marks.begin(), s->marks.end());
            // Highest first, since a removal shifts what follows. With 1 and 3 marked of A, B, C,
            // index 2 and then 0 go, leaving B; the other way round, index 2 would no longer
            // exist.
            std::sort(marks.begin(), marks.end(), std::greater<int>());
            for (int n : marks)
                m_mailbox.removeAt(n - 1);
            s->marks.clear();
            ++m_quits;
        }
        return ok("bye");
    }
    if (verb == "NOOP")
        return ok();
    if (!s->authorized) {
        if (verb == "USER") {
            // Taken from the raw line and not from the words, so a name with spaces stays whole;
            // PASS does the same.
            s->user = command.mid(5);
            return ok("send the password");
        }
        // SASL PLAIN with its initial response on the line (RFC 4616): authzid, user, password.
        if (verb == "AUTH" && words.value(1).toUpper() == "PLAIN" && words.size() == 3) {
            const QList<QByteArray> parts = QByteArray::fromBase64(words[2]).split('\0');
            if (parts.size() == 3 && parts[1] == m_user && parts[2] == m_password) {
                s->authorized = true;
                return ok("logged in");
            }
            return err("authentication failed");
        }
        if (verb == "PASS") {
            if (s->user == m_user && command.mid(5) == m_password) {
                s->authorized = true;
                return ok("logged in");
            }
            // After a failed PASS the client has to send USER again.
            s->user.clear();
            return err("authentication failed");
        }
        return err("not logged in");
    }
    qint64 total = 0;
    int count = 0;
    for (int i = 0; i < m_mailbox.size(); ++i) {
        if (!s->marks.contains(i + 1)) {
            // Sizes are those of the CR LF form before dot-stuffing, in STAT and LIST alike.
            total += m_mailbox[i].wire.size();
            ++count;
        }
    }
    bool ok1 = false;
    if (verb == "STAT")
        return ok(QByteArray::number(count) + ' ' + QByteArray::number(total));
    if (verb == "LAST") {
        if (m_last < 0)
            return err("unknown command");
        return ok(QByteArray::number(m_last));
    }
    if (verb == "RSET") {
        s->marks.clear();
        return ok();
    }
    if (verb == "LIST" || verb == "UIDL") {
        // The UIDL value depends on the raw message alone, so it survives reconnects and
        // renumbering, and two identical messages share one.
        auto entry = [&](int n) {
            return verb == "LIST"
                       ? QByteArray::number(m_mailbox[n - 1].wire.size())
                       : QCryptographicHash::hash(m_mailbox[n - 1].raw, QCryptographicHash::Md5)
                             .toHex();
        };
        if (words.size() > 1) {
            const int n = number(1, &ok1);
            if (!ok1)
                return err("no such message");
            return ok(QByteArray::number(n) + ' ' + entry(n));
        }
        QList<QByteArray> lines;
        for (int n = 1; n <= m_mailbox.size(); ++n) {
            // Marked messages are left out without renumbering: with 2 of 3 marked, the list shows
            // 1 and 3.
            if (!s->marks.contains(n))
                lines.append(QByteArray::number(n) + ' ' + entry(n));
        }
        return multi(lines);
    }
    if (verb == "TOP" || verb == "RETR") {
        const int n = number(1, &ok1);
        if (!ok1)
            return err("no such message");
        QByteArray body;
        if (verb == "TOP") {
            bool okK = false;
            const int k = words.value(2).toInt(&okK);
            if (!okK || k < 0)
                return err("bad line count");
            // Drops the leading LF that topBody() returns, because the status line below brings
            // its own.
            body = topBody(m_mailbox[n - 1].raw, k).mid(1);
        } else {
            body = dotStuffed(m_mailbox[n - 1].wire) + ".\r\n";
        }
        return raw("+OK\r\n" + body);
    }
    if (verb == "DELE") {
        const int n = number(1, &ok1);
        if (!ok1)
            return err("no such message");
        // The message itself stays until QUIT, so the numbers hold for the whole session and RSET
        // can undo the mark.
        s->marks.insert(n);
        return ok("marked");
    }
    return err("unknown command");
}

// Carries out one reply. Plain bytes go to the batch, to writeOut() or into the held queue; the
// other kinds act on the socket and session directly. The label in answers says what is owed while
// the reply waits.
void ScriptedServer::deliver(Session *s, const Reply &reply, QByteArray *coalesced,
                             const QByteArray &answers)
{
    if (!s->socket)
        return;
    const int delay = std::max(reply.delayMs, m_holdMs);
    // A late answer holds back the ones behind it: replies stay in order.
    auto hold = [&](const QByteArray &bytes, bool close) {
        const qint64 now = s->clock.elapsed();
        const qint64 prev = s->held.isEmpty() ? now : s->held.last().due;
        // Due times never decrease, which lets releaseHeld() look at the first entry only. If the
        // last one is due at 500, a reply without delay at 100 also gets 500.
        s->held.append({std::max(prev, now + delay), bytes, answers, close});
        releaseHeld(s);
    };
    switch (reply.kind) {
    case Reply::Kind::Bytes:
        if (delay > 0 || !s->held.isEmpty()) {
            hold(reply.bytes, false);
            return;
        }
        if (coalesced)
            *coalesced += reply.bytes;
        else
            writeOut(s, reply.bytes);
        return;
    case Reply::Kind::Stall:
        s->stalled = true;
        s->dueOn = answers;
        return;
    case Reply::Kind::Mailbox:
        return;
    case Reply::Kind::Drip:
        // Earlier replies of the same read are still in the batch and must leave before this one;
        // the cases below do the same.
        if (coalesced && !coalesced->isEmpty())
            s->socket->write(*coalesced), coalesced->clear();
        s->dripQueue += reply.bytes;
        if (!s->dripTimer) {
            s->dripTimer = new QTimer(s->socket);
            connect(s->dripTimer, &QTimer::timeout, this, [s] {
                if (!s->socket || s->dripQueue.isEmpty()) {
                    s->dripTimer->stop();
                    // A dripped answer to QUIT: the connection closes once it is out.
                    if (s->socket && s->closeWhenDrained && s->held.isEmpty() &&
                        s->slowQueue.isEmpty())
                        s->socket->disconnectFromHost();
                    return;
                }
                s->socket->write(s->dripQueue.left(1));
                s->socket->flush();
                s->dripQueue.remove(0, 1);
            });
        }
        // The timer is shared by the connection's dripped replies, so the newest one sets the pace
        // for bytes still queued.
        s->dripTimer->start(std::max(1, reply.delayMs));
        return;
    case Reply::Kind::Close:
        if (reply.delayMs > 0) { // unanswered(): silence, then the close
            s->hangingUp = true;
            s->dueOn = answers;
            // An empty entry that closes, queued behind earlier late replies so that those still
            // go out first.
            hold({}, true);
            return;
        }
        if (coalesced && !coalesced->isEmpty())
            s->socket->write(*coalesced), coalesced->clear();
        // Bytes already written are sent before the connection closes, unlike with abort().
        s->socket->disconnectFromHost();
        return;
    case Reply::Kind::CloseAfter:
        if (coalesced && !coalesced->isEmpty())
            s->socket->write(*coalesced), coalesced->clear();
        // A cut beyond the reply's length sends the whole reply.
        s->socket->write(reply.bytes.left(reply.cutAfter));
        s->socket->flush();
        s->socket->disconnectFromHost();
        return;
    case Reply::Kind::Endless:
        if (coalesced && !coalesced->isEmpty())
            s->socket->write(*coalesced), coalesced->clear();
        if (!s->endlessTimer) {
            s->endlessTimer = new QTimer(s->socket);
            connect(s->endlessTimer, &QTimer::timeout, this, [s] {
                // Stop at 64 MiB or when the client went away.
                if (!s->socket || s->socket->state() != QAbstractSocket::ConnectedState ||
                    s->endlessSent > 64 * 1024 * 1024) {
                    s->endlessTimer->stop();
                    return;
                }
                // Tops up only while little is waiting, so a client that reads slowly does not
                // make the send buffer grow without limit.
                if (s->socket->bytesToWrite() < 256 * 1024) {
                    const QByteArray chunk(64 * 1024, 'A');
                    s->socket->write(chunk);
                    // The limit is tested before a write: 1024 chunks make exactly 64 MiB, which
                    // is not above it, so chunk 1025 is the last.
                    s->endlessSent += chunk.size();
                }
            });
        }
        // No line end follows, here or in the chunks, so the client sees one status line that goes
        // on and on.
        s->socket->write("+OK ");
        s->endlessTimer->start(1);
        return;
    }
}

// In OneByte mode the bytes join a queue that a 1 ms timer empties; otherwise they are written at
// once.
void ScriptedServer::writeOut(Session *s, const QByteArray &bytes)
{
    if (!s->socket || bytes.isEmpty())
        return;
    if (m_delivery != Delivery::OneByte) {
        s->socket->write(bytes);
        return;
    }
    s->slowQueue += bytes;
    if (!s->slowTimer) {
        s->slowTimer = new QTimer(s->socket);
        s->slowTimer->setInterval(1);
        connect(s->slowTimer, &QTimer::timeout, this, [this, s] { drainOneByte(s); });
    }
    if (!s->slowTimer->isActive())
        s->slowTimer->start();
}

// Sends what is due, in order, then sets the timer for the next entry. Called after each addition
// to the queue and by that timer.
void ScriptedServer::releaseHeld(Session *s)
{
    if (!s->socket)
        return;
    const qint64 now = s->clock.elapsed();
    while (!s->held.isEmpty() && s->held.first().due <= now) {
        const Session::Held h = s->held.takeFirst();
        if (h.close) {
            // Whatever was queued behind the close is never sent.
            s->held.clear();
            s->socket->disconnectFromHost();
            return;
        }
        writeOut(s, h.bytes);
    }
    if (s->held.isEmpty()) {
        // The last late reply may still be going out byte by byte; in that case drainOneByte()
        // does the closing.
        if (s->closeWhenDrained && s->slowQueue.isEmpty())
            s->socket->disconnectFromHost();
        return;
    }
    if (!s->heldTimer) {
        s->heldTimer = new QTimer(s->socket);
        s->heldTimer->setSingleShot(true);
        connect(s->heldTimer, &QTimer::timeout, this, [this, s] { releaseHeld(s); });
    }
    // Waits for the first entry only: due at 500 with the clock at 120 gives 380 ms.
    s->heldTimer->start(int(std::max<qint64>(1, s->held.first().due - now)));
}

// Sends one byte per timer tick. The tick that finds the queue empty stops the timer and, after
// QUIT, closes the connection if no late reply is waiting.
void ScriptedServer::drainOneByte(Session *s)
{
    if (!s->socket || s->slowQueue.isEmpty()) {
        if (s->slowTimer)
            s->slowTimer->stop();
        if (s->socket && s->closeWhenDrained && s->held.isEmpty())
            s->socket->disconnectFromHost();
        return;
    }
    s->socket->write(s->slowQueue.left(1));
    // Pushes the byte out now, so that it is not gathered with the next one into a single write.
    s->socket->flush();
    s->slowQueue.remove(0, 1);
}
