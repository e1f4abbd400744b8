/*
 * Drives the blocking Pop3Client, and in two tests the signal-based Pop3Engine, against a
 * ScriptedServer in the same program. A test gives the server its mailbox, capabilities and
 * answers to single commands, calls listen(), then runs connect, login, count, headers, deletions
 * and quit in that order. Afterwards it checks both ends: the client's Failed, Connected() and
 * lastError(), and the server's record of what arrived and which messages are left. The mailbox
 * check carries the main rule, that a deletion counts only once QUIT is accepted, so a broken
 * session must leave the mailbox whole. Stop is played by timers that fire inside a blocking call.
 */
#include "logcapture.h"
#include "pop3/pop3engine.h"
#include "pop3/sasl.h"
#include "pop3client.h"
#include "scriptedserver.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

// The POP3 engine and Pop3Client against the scripted server: the exact wire, framing under
// odd segmentation, bounds, time limits, faults, and the lockstep-equals-pipelined rule.
namespace {

// The number goes into the three header lines and the body, so a reply handed to the wrong request
// shows up as a plain mismatch. The last line starts with a dot, which POP3 has to double on the
// wire.
QByteArray message(int i)
{
    const QByteArray n = QByteArray::number(i);
    return "Received: from relay" + n + ".example.org\r\nFrom: Sender " + n + " <s" + n +
           "@example.org>\r\nSubject: message " + n + "\r\n\r\nBody of " + n +
           "\r\n.line with a dot\r\n";
}

// Numbered from 1 like POP3 messages, so index 0 holds message 1. A shorter list is a prefix of a
// longer one: after message 4 of messages(4) is deleted, the mailbox must equal messages(3).
QList<QByteArray> messages(int count)
{
    QList<QByteArray> out;
    for (int i = 1; i <= count; ++i)
        out.append(message(i));
    return out;
}

// Only fills the fields; nothing connects yet. Tests that need to look between Connect and Login
// call this alone instead of the macro. The scripted "USER user" and "PASS secret" lines elsewhere
// depend on these literals.
void setUp(Pop3Client &client, const ScriptedServer &server)
{
    client.Host = server.hostText();
    client.UserId = QStringLiteral("user");
    client.Passwd = QStringLiteral("secret");
}

// Connect and Login; the test stops with a failure when either does not succeed.
#define CONNECT_AND_LOGIN(client, server)                                                          \
    do {                                                                                           \
        setUp(client, server);                                                                     \
        (client).Connect();                                                                        \
        QVERIFY2(!(client).Failed, qPrintable((client).lastError().message));                      \
        QVERIFY((client).Login());                                                                 \
    } while (false)

// What a run sees, step by step: header sizes, deletions, where it ended.
struct Scan
{
    // Joined with blanks and compared as one string, for example "H1 H2 D2 H3 quit failed=0".
    QStringList steps;
    int deleted = 0;
};

// Reads the headers in order and deletes a message right after its own header, as a real run does.
// A Pop3Error ends the walk and is recorded as the last step in place of the quit entry, so the
// trace also tells how far the run got.
Scan scan(Pop3Client &client, int count, const QSet<int> &remove)
{
    Scan out;
    try {
        for (int i = 1; i <= count; ++i) {
            const QByteArray h = client.RetrieveHeader(quint16(i));
            // A refused message gives an empty header without a throw, so it gets a mark of its
            // own: "H5:empty" against "H5".
            out.steps << (h.isEmpty() ? QStringLiteral("H%1:empty").arg(i)
                                      : QStringLiteral("H%1").arg(i));
            if (remove.contains(i)) {
                // A refused DELE does not throw here, so its "D" step is still recorded; refusals
                // are checked through refusedDeletions() instead.
                client.DeleteMessage(quint16(i));
                out.steps << QStringLiteral("D%1").arg(i);
                ++out.deleted;
            }
        }
        client.Quit();
        // The flag is written as a number: a good end reads "quit failed=0".
        out.steps << QStringLiteral("quit failed=%1").arg(client.Failed);
    } catch (const Pop3Error &e) {
        out.steps << QStringLiteral("throw %1").arg(int(e.code));
    }
    return out;
}

} // namespace

// Qt Test calls the private slots in the order declared here. A slot ending in _data is not a test
// itself but fills the rows for the slot of the same name, so a new test has to be declared here
// to run at all.
class TestPop3Scripted : public QObject
{
    Q_OBJECT
private slots:
    void exactBytesLockstep();
    void exactBytesPipelined();
    void listBoundsReadAhead();
    void headerByRetrIsTheTopReply_data();
    void headerByRetrIsTheTopReply();
    void passwordNeverInWireLog();
    void errorReplyOnTheWire_data();
    void errorReplyOnTheWire();
    void greetingError();
    void connectRefused();
    void segmentation_data();
    void segmentation();
    void dotStuffedLinesAsReceived();
    void stallHitsTimeLimit();
    void timeLimitRestartsOnData();
    void brokenTopReply_data();
    void brokenTopReply();
    void garbageCount();
    void tooManyCapaLines();
    void capaRefused();
    void capaRefusedAfterLogin();
    void statCap_data();
    void statCap();
    void lastRefused();
    void lastCounts();
    void stlsInjectedBytes();
    void stlsRequiredButNotOffered();
    void stlsAllOrNothing_data();
    void stlsAllOrNothing();
    void stlsTriedWhenCapaRefused_data();
    void stlsTriedWhenCapaRefused();
    void apop_data();
    void apop();
    void errorRepliesCloseWithoutQuit_data();
    void errorRepliesCloseWithoutQuit();
    void lockstepEqualsPipelined_data();
    void lockstepEqualsPipelined();
    void headerOverBoundsIsSkipped_data();
    void headerOverBoundsIsSkipped();
    void onlyTheHeaderBlock();
    void quitDuringWaitCancels();
    void quitDuringStallSendsNoQuit();
    void quitDuringConnect();
    void quitDuringLogin();
    void quitFromForeignNestedLoop();
    void quitWaitsForDeleReplies();
    void quitWithinBound_data();
    void quitWithinBound();
    void quitWithinBoundIsFixed();
    void abortClosesWithoutQuit();
    void closedConnection();
    void listAndUidl();
    void uidlNotOffered();
    void engineRepliesInOrder();
};

// The plain session with one command per round trip. DELE 1 stands between TOP 1 and TOP 2 in the
// transcript, which shows that no header was asked for ahead and that a deletion goes out where it
// was called.
void TestPop3Scripted::exactBytesLockstep()
{
    ScriptedServer server;
    server.setMailbox(messages(3));
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    QCOMPARE(client.CountNewMessages(), 3);
    QCOMPARE(client.MsgCount, quint16(3));
    // topBody() gives the header block in the form the client returns it; the 0 is the number of
    // body lines, as in "TOP 1 0".
    QCOMPARE(client.RetrieveHeader(1), ScriptedServer::topBody(message(1), 0));
    client.DeleteMessage(1);
    QCOMPARE(client.RetrieveHeader(2), ScriptedServer::topBody(message(2), 0));
    // The count drops from 3 to 2 with the deletion itself, before QUIT has made it final.
    QCOMPARE(client.MsgCount, quint16(2));
    client.Quit();
    QVERIFY(!client.Failed);
    QVERIFY(!client.Connected());
    // The whole transcript is compared, so an extra, missing or moved command fails here. CAPA
    // comes twice because a server may offer other capabilities after login.
    QCOMPARE(server.received(), QByteArray("CAPA\r\nUSER user\r\nPASS secret\r\nCAPA\r\nSTAT\r\n"
                                           "LAST\r\nTOP 1 0\r\nDELE 1\r\nTOP 2 0\r\nQUIT\r\n"));
    QCOMPARE(server.remaining(), (QList<QByteArray>{message(2), message(3)}));
}

// quellmail-cli list reads the headers after LIST, without STAT: the listing's highest number
// bounds the read-ahead, so the headers go ahead in the window as in the clean.
void TestPop3Scripted::listBoundsReadAhead()
{
    ScriptedServer server;
    server.setMailbox(messages(3));
    server.setCapabilities({"USER", "TOP", "PIPELINING"});
    QVERIFY(server.listen());
    Pop3Client client;
    // Two ahead of the one asked for: header 1 puts TOP 1, 2 and 3 on the wire together.
    client.setReadAheadWindow(2);
    CONNECT_AND_LOGIN(client, server);
    // The map is sorted by message number, so its last key is the highest number listed, here 3.
    // That is the bound the read-ahead must not pass: no TOP 4 may appear below.
    QCOMPARE(client.ListSizes().lastKey(), 3);
    for (int i = 1; i <= 3; ++i)
        QCOMPARE(client.RetrieveHeader(i), ScriptedServer::topBody(message(i), 0));
    client.Quit();
    QVERIFY(!client.Failed);
    QCOMPARE(server.received(), QByteArray("CAPA\r\nUSER user\r\nPASS secret\r\nCAPA\r\nLIST\r\n"
                                           "TOP 1 0\r\nTOP 2 0\r\nTOP 3 0\r\nQUIT\r\n"));
    // received() only shows the order of the bytes. That the three commands travelled together has
    // to be checked on reads().
    QVERIFY(server.reads().contains("TOP 1 0\r\nTOP 2 0\r\nTOP 3 0\r\n"));
}

// Without TOP the header block is cut from the whole message read by RETR, in the shape a TOP
// reply has (the empty line kept, the "." line after it), so the same header is matched either
// way; the message itself stays at hand for its copy.
void TestPop3Scripted::headerByRetrIsTheTopReply_data()
{
    // The rows vary the place where the cut falls: with a body after the empty line, with no empty
    // line at all, with a header line that starts with a dot, and with bare LF line ends.
    QTest::addColumn<QByteArray>("msg");
    QTest::newRow("with a body") << message(1);
    QTest::newRow("header only") << QByteArray("From: a@b.example\r\nSubject: only\r\n");
    // A leading dot is doubled on the wire, so this is a line on which a header cut out of RETR
    // could differ from a TOP reply.
    QTest::newRow("dotted header line")
        << QByteArray("From: a@b.example\r\n.X-Dot: y\r\n\r\nbody\r\n");
    QTest::newRow("LF line ends") << QByteArray("From: a@b.example\nSubject: lf\n\nbody\n");
}

// TOP is neither listed nor accepted, so headers must come by another way with the same bytes. The
// command counts at the end show that the client learns from the first refusal instead of asking
// again for each message.
void TestPop3Scripted::headerByRetrIsTheTopReply()
{
    QFETCH(QByteArray, msg);
    ScriptedServer server;
    server.setMailbox({msg, message(2)});
    server.setCapabilities({"USER", "UIDL"});
    server.on("TOP *", ScriptedServer::err("no TOP"));
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    QCOMPARE(client.CountNewMessages(), 2);
    QCOMPARE(client.RetrieveHeader(1), ScriptedServer::topBody(msg, 0));
    // The refused TOP is no fault of this message: its header was obtained by RETR, so no problem
    // may be reported.
    QVERIFY(client.headerProblem().isEmpty());
    QCOMPARE(client.RetrieveHeader(2), ScriptedServer::topBody(message(2), 0));
    const QList<QByteArray> wire = server.commands();
    // Counts the commands that begin with the given word. The blank at the end of the prefix keeps
    // it to commands that carry an argument.
    const auto sent = [&wire](const char *prefix) {
        return std::count_if(wire.cbegin(), wire.cend(),
                             [prefix](const QByteArray &c) { return c.startsWith(prefix); });
    };
    // One TOP for two messages: after the refusal for message 1, message 2 goes straight to RETR.
    QCOMPARE(sent("TOP "), 1);
    QCOMPARE(sent("RETR "), 2);
}

// The same kind of session as the lockstep one, but with PIPELINING offered. The results the
// caller sees must not differ; what differs is which commands share a round trip and how late the
// DELE goes out.
void TestPop3Scripted::exactBytesPipelined()
{
    ScriptedServer server;
    server.setMailbox(messages(5));
    server.setCapabilities({"USER", "TOP", "PIPELINING"});
    QVERIFY(server.listen());
    Pop3Client client;
    client.setReadAheadWindow(2);
    CONNECT_AND_LOGIN(client, server);
    QVERIFY(client.pipelining());
    QCOMPARE(client.CountNewMessages(), 5);
    QCOMPARE(client.RetrieveHeader(1), ScriptedServer::topBody(message(1), 0));
    QCOMPARE(client.RetrieveHeader(2), ScriptedServer::topBody(message(2), 0));
    // Called between headers 2 and 3, while TOP 3 and TOP 4 have already been sent. The call
    // returns without a DELE on the wire, which is why "DELE 2" stands near the end of the
    // transcript.
    client.DeleteMessage(2);
    QCOMPARE(client.RetrieveHeader(3), ScriptedServer::topBody(message(3), 0));
    client.Quit();
    QVERIFY(!client.Failed);

    // PASS goes with USER; the CAPA after login, STAT and LAST go out together; TOP 1 brings
    // TOP 2 and 3 with it; each later TOP tops the window up by one; the unread TOP 5 is still
    // answered. The held DELE goes out once every TOP reply is in and a STAT shows the replies
    // in step; QUIT after its reply.
    QCOMPARE(server.received(),
             QByteArray("CAPA\r\nUSER user\r\nPASS secret\r\nCAPA\r\nSTAT\r\nLAST\r\n"
                        "TOP 1 0\r\nTOP 2 0\r\nTOP 3 0\r\nTOP 4 0\r\nTOP 5 0\r\nSTAT\r\n"
                        "DELE 2\r\nQUIT\r\n"));
    // These three checks are about grouping, which the transcript above cannot show: a lockstep
    // client could send the same bytes one command at a time.
    QVERIFY(server.reads().contains("USER user\r\nPASS secret\r\n"));
    QVERIFY(server.reads().contains("CAPA\r\nSTAT\r\nLAST\r\n"));
    QVERIFY(server.reads().contains("TOP 1 0\r\nTOP 2 0\r\nTOP 3 0\r\n"));
    // Five messages less the one deleted. Message 5, whose header was fetched ahead but never read
    // by the caller, must still be there.
    QCOMPARE(server.remaining().size(), 4);
    QVERIFY(!server.remaining().contains(message(2)));
}

// Uses the engine directly, since wireLog is its signal. The first half checks that the log masks
// the password while the server still gets the real one; the second that a password holding a line
// break is turned down.
void TestPop3Scripted::passwordNeverInWireLog()
{
    ScriptedServer server;
    server.setCredentials("user", "s3cr3t-pw");
    QVERIFY(server.listen());
    Pop3Engine engine;
    QList<QByteArray> lines;
    // Connected before open(), so the lines of the whole session are collected.
    connect(&engine, &Pop3Engine::wireLog, this,
            [&](bool, const QByteArray &line) { lines.append(line); });
    // The spies must exist before open() and login() are called, otherwise a signal could come
    // before anything listens for it.
    QSignalSpy ready(&engine, &Pop3Engine::ready);
    QSignalSpy loggedIn(&engine, &Pop3Engine::loggedIn);
    HostSpec spec;
    QVERIFY(HostSpec::parse(server.hostText(), &spec, nullptr));
    engine.open(spec);
    QVERIFY(ready.wait(5000));
    engine.login("user", "s3cr3t-pw");
    QVERIFY(loggedIn.wait(5000));
    QVERIFY(lines.contains("PASS ****"));
    // Searches for a part of the password, not the whole, so a line that shows it cut short fails
    // as well.
    for (const QByteArray &l : lines)
        QVERIFY2(!l.contains("s3cr3t"), l.constData());
    // Without this check the test would also pass if the engine had sent the mask itself.
    QVERIFY(server.received().contains("PASS s3cr3t-pw\r\n"));
    // A line break in the password would smuggle a second command: refused, nothing sent.
    Pop3Engine other;
    QSignalSpy failed(&other, &Pop3Engine::errorOccurred);
    QSignalSpy otherReady(&other, &Pop3Engine::ready);
    other.open(spec);
    QVERIFY(otherReady.wait(5000));
    other.login("user", "x\r\nDELE 1");
    // Checked right after login() without running an event loop, so the refusal has to be reported
    // from within the call.
    QCOMPARE(failed.size(), 1);
    QVERIFY(!server.received().contains("DELE"));
}

// What a status line to TOP means. Changed with strict replies: a refusal skips the message and
// the connection goes on; a lower-case "-err" is a refusal, never a success; a line that is not
// exactly a status line (leading blanks, "OK fine") is a protocol error, not a refusal.
void TestPop3Scripted::errorReplyOnTheWire_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("outcome"); // header, refused or protocol
    // Starts at the line end of the status line, so a row can put any status word in front: "+OK"
    // + header becomes a full reply with one header line.
    const QByteArray header = "\r\nSubject: one\r\n\r\n.\r\n";
    QTest::newRow("-ERR") << QByteArray("-ERR no such message\r\n") << "refused";
    QTest::newRow("lower-case -err") << QByteArray("-err gone\r\n") << "refused";
    QTest::newRow("expunged") << QByteArray("-ERR Message 1 expunged.\r\n") << "refused";
    QTest::newRow("+OK") << "+OK" + header << "header";
    QTest::newRow("lower-case +ok") << "+ok" + header << "header";
    QTest::newRow("leading blanks") << QByteArray("  -ERR gone\r\n") << "protocol";
    // The hex escape ends at the minus sign, so the reply really starts with the single byte 0x02
    // followed by "-ERR".
    QTest::newRow("leading control") << QByteArray("\x02-ERR gone\r\n") << "protocol";
    QTest::newRow("odd success") << "OK fine" + header << "protocol";
    QTest::newRow("garbage") << QByteArray("\xff\xfe garbage\r\n") << "protocol";
}

// Gives TOP 1 the row's reply and leaves TOP 2 to the server's normal answer. Message 2 is the
// probe: after a header or a refusal it must still be read correctly, after a protocol error it
// must throw.
void TestPop3Scripted::errorReplyOnTheWire()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, outcome);
    ScriptedServer server;
    server.setMailbox(messages(2));
    server.on("TOP 1 0", ScriptedServer::raw(reply));
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    QCOMPARE(client.CountNewMessages(), 2);
    // A line that is not a status line leaves the client unsure where the next reply begins. So
    // the connection is closed, the next call throws too, and no QUIT is sent that could commit
    // deletions.
    if (outcome == QLatin1String("protocol")) {
        QVERIFY_THROWS_EXCEPTION(Pop3Error, client.RetrieveHeader(1));
        QVERIFY(client.Failed);
        QVERIFY(!client.Connected());
        QCOMPARE(client.lastError().code, Pop3Error::Code::ProtocolError);
        QVERIFY_THROWS_EXCEPTION(Pop3Error, client.RetrieveHeader(2));
        QVERIFY(!server.received().contains("QUIT"));
        return;
    }
    const QByteArray header = client.RetrieveHeader(1);
    QVERIFY(!client.Failed);
    QVERIFY(client.Connected());
    // The returned block keeps the line feed that ends the status line: "+OK\\r\\nSubject: one"
    // comes back as "\\nSubject: one". It also keeps the empty line and the "." line at the end. A
    // refusal gives an empty array instead.
    QCOMPARE(header, outcome == QLatin1String("header") ? QByteArray("\nSubject: one\r\n\r\n.\r\n")
                                                        : QByteArray());
    // An empty header alone does not say why it is empty; headerProblem() does, and it must stay
    // empty when the header was read.
    QCOMPARE(client.headerProblem().isEmpty(), outcome != QLatin1String("refused"));
    QCOMPARE(client.RetrieveHeader(2), ScriptedServer::topBody(message(2), 0));
    client.DeleteMessage(2);
    client.Quit();
    QVERIFY(!client.Failed);
    QCOMPARE(client.acceptedDeletions(), 1);
    // messages(1) is just message 1: the one with the scripted reply stays, message 2 is deleted.
    QCOMPARE(server.remaining(), messages(1));
}

// A greeting of -ERR means there is no session. Connect() reports this through Failed and
// lastError() instead of throwing, while Login() on the dead connection does throw.
void TestPop3Scripted::greetingError()
{
    ScriptedServer server;
    server.setGreeting("-ERR too many connections");
    QVERIFY(server.listen());
    Pop3Client client;
    setUp(client, server);
    client.Connect();
    QVERIFY(client.Failed);
    QVERIFY(!client.Connected());
    QCOMPARE(client.lastError().code, Pop3Error::Code::ServerError);
    // The server's words are kept without the "-ERR " in front.
    QCOMPARE(client.lastError().serverText, QByteArray("too many connections"));
    // Not even CAPA may be sent after a refusing greeting.
    QCOMPARE(server.received(), QByteArray());
    QVERIFY_THROWS_EXCEPTION(Pop3Error, client.Login());
    client.Quit(); // nothing to do on a closed connection
}

void TestPop3Scripted::connectRefused()
{
    // The port is taken from a server that really listened and is destroyed at the end of the
    // inner block. So it is a valid port on which nothing listens any more.
    quint16 port = 0;
    {
        ScriptedServer gone;
        QVERIFY(gone.listen());
        port = gone.port();
    }
    Pop3Client client;
    client.Host = QStringLiteral("127.0.0.1:%1").arg(port);
    client.Connect();
    QVERIFY(client.Failed);
    QCOMPARE(client.lastError().code, Pop3Error::Code::ConnectFailed);

    // 99999 is above 65535, the highest port, so this is an error in the host text and not a
    // failed connection. The same client is used again: the new error must replace the one before.
    client.Host = QStringLiteral("host:99999");
    client.Connect();
    QVERIFY(client.Failed);
    QCOMPARE(client.lastError().code, Pop3Error::Code::HostSyntax);
}

void TestPop3Scripted::segmentation_data()
{
    // A reply may arrive in pieces of one byte, or several replies may arrive in one piece. The
    // rows cover both, because a parser that relies on one read per reply fails in one or the
    // other.
    QTest::addColumn<ScriptedServer::Delivery>("delivery");
    QTest::addColumn<bool>("pipelining");
    QTest::newRow("one-byte segments") << ScriptedServer::Delivery::OneByte << false;
    QTest::newRow("one-byte segments, pipelined") << ScriptedServer::Delivery::OneByte << true;
    QTest::newRow("many replies in one segment") << ScriptedServer::Delivery::Coalesced << true;
}

// Runs one session with replies of each shape, single-line and multi-line, under the row's
// delivery. The values must be the same however the bytes were split or joined.
void TestPop3Scripted::segmentation()
{
    QFETCH(ScriptedServer::Delivery, delivery);
    QFETCH(bool, pipelining);
    ScriptedServer server;
    server.setMailbox(messages(4));
    server.setDelivery(delivery);
    if (pipelining)
        server.setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
    // Four messages with LAST at 1 leave 3 new ones, the count expected below. The loop still
    // reads all four, since headers are not limited to the new messages.
    server.setLast(1);
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    QCOMPARE(client.pipelining(), pipelining);
    QCOMPARE(client.CountNewMessages(), 3);
    for (int i = 1; i <= 4; ++i)
        QCOMPARE(client.RetrieveHeader(quint16(i)), ScriptedServer::topBody(message(i), 0));
    const QMap<int, qint64> sizes = client.ListSizes();
    QCOMPARE(sizes.size(), 4);
    // The listed size counts line ends as CRLF, so the expected value is taken from the message in
    // that form.
    QCOMPARE(sizes.value(3), qint64(ScriptedServer::crlf(message(3)).size()));
    client.DeleteMessage(4);
    client.Quit();
    QVERIFY(!client.Failed);
    QCOMPARE(server.remaining(), messages(3));
}

// The header goes to the caller as it came over the wire: the doubled dot is not undone, the
// folded line is not joined and the encoded word is not decoded.
void TestPop3Scripted::dotStuffedLinesAsReceived()
{
    ScriptedServer server;
    server.setMailbox(messages(1));
    const QByteArray body =
        "\nSubject: x\r\n..leading dot\r\n\tfolded\r\n=?utf-8?q?a?=\r\n\r\n.\r\n";
    // The expected block starts with the line feed of the status line. "+OK\\r\\n" already
    // supplies that one, so mid(1) drops it from the scripted reply.
    server.on("TOP 1 0", ScriptedServer::raw("+OK\r\n" + body.mid(1)));
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    client.CountNewMessages();
    QCOMPARE(client.RetrieveHeader(1), body);
}

// The server goes silent on TOP 2 after message 1 has been marked for deletion. The call must end
// by the time limit, close the connection and leave out QUIT, so the mark on message 1 is lost on
// purpose.
void TestPop3Scripted::stallHitsTimeLimit()
{
    ScriptedServer server;
    server.setMailbox(messages(2));
    // Scripted for message 2 only: the login, the count and the first header are answered as usual
    // and stay inside the 300 ms limit.
    server.on("TOP 2 0", ScriptedServer::stall());
    QVERIFY(server.listen());
    Pop3Client client;
    client.setTimeout(300);
    CONNECT_AND_LOGIN(client, server);
    client.CountNewMessages();
    client.RetrieveHeader(1);
    client.DeleteMessage(1);
    QElapsedTimer clock;
    clock.start();
    try {
        client.RetrieveHeader(2);
        QFAIL("no time-out");
    } catch (const Pop3Error &e) {
        QCOMPARE(e.code, Pop3Error::Code::Timeout);
    }
    // The lower bound shows that the limit was really waited for; 250 instead of 300 leaves room
    // for a timer that fires a little early.
    QVERIFY(clock.elapsed() >= 250);
    QVERIFY(clock.elapsed() < 5000);
    QVERIFY(client.Failed);
    QVERIFY(!client.Connected());
    // A Quit after a failure must not throw and must send nothing.
    client.Quit();
    QVERIFY(!server.received().contains("QUIT"));
    // The server notices the closed socket only when events are handled, so this check has to
    // retry instead of looking once.
    QTRY_COMPARE(server.openConnections(), 0);
    QCOMPARE(server.remaining().size(), 2); // the DELE did not take effect
}

void TestPop3Scripted::timeLimitRestartsOnData()
{
    // 2000 bytes one by one take far longer than the limit; every byte restarts it.
    ScriptedServer server;
    // A single header line of 9 + 2000 characters, sent one byte at a time.
    server.setMailbox({"Subject: " + QByteArray(2000, 'x') + "\r\n\r\nbody\r\n"});
    server.setDelivery(ScriptedServer::Delivery::OneByte);
    QVERIFY(server.listen());
    Pop3Client client;
    client.setTimeout(300);
    CONNECT_AND_LOGIN(client, server);
    client.CountNewMessages();
    QElapsedTimer clock;
    clock.start();
    // 2000 for the x's, 9 for "Subject: ", 2 for its line end, 2 for the empty line, 3 for the "."
    // line and 1 for the line feed kept from the status line: 2017 bytes.
    QCOMPARE(client.RetrieveHeader(1).size(), 2000 + 9 + 2 + 2 + 3 + 1);
    // The success above only counts if the whole reply took longer than one limit of 300 ms.
    QVERIFY2(clock.elapsed() > 300, "the reply came faster than the limit; the test shows nothing");
}

void TestPop3Scripted::brokenTopReply_data()
{
    QTest::addColumn<QByteArray>("reply"); // empty: an endless line
    QTest::addColumn<int>("closeAfter");   // >= 0: the server closes after that many bytes
    QTest::addColumn<Pop3Error::Code>("code");
    const auto protocol = Pop3Error::Code::ProtocolError;
    QTest::newRow("closed mid-reply")
        << QByteArray("+OK\r\nSubject: cut\r\nFrom: a") << 20 << Pop3Error::Code::ConnectionClosed;
    QTest::newRow("endless line") << QByteArray() << -1 << protocol;
    // 4 + 9000 characters before the line end, above the 8192 of the bound. The line starts as a
    // proper "+OK ", so only its length can be what is refused.
    QTest::newRow("status line over 8 KiB") << "+OK " + QByteArray(9000, '1') + "\r\n"
                                            << -1 << protocol;
}

// A reply to TOP that is cut off, endless or not a reply ends the connection without QUIT: the
// server keeps every message, also the one already marked for deletion.
void TestPop3Scripted::brokenTopReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, closeAfter);
    QFETCH(Pop3Error::Code, code);
    ScriptedServer server;
    server.setMailbox(messages(3));
    // The order of the choices matters: closeAfter is looked at first, and only then does an empty
    // reply stand for the endless line. Anything else is sent as it is.
    server.on("TOP 2 0", closeAfter >= 0   ? ScriptedServer::closeAfter(reply, closeAfter)
                         : reply.isEmpty() ? ScriptedServer::endless()
                                           : ScriptedServer::raw(reply));
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    client.CountNewMessages();
    client.RetrieveHeader(1);
    // Marks message 1 before the broken reply comes, so the last check can show that this mark had
    // no effect.
    client.DeleteMessage(1);
    try {
        client.RetrieveHeader(2);
        QFAIL("no error");
    } catch (const Pop3Error &e) {
        QCOMPARE(e.code, code);
    }
    QVERIFY(client.Failed);
    QVERIFY(!client.Connected());
    // The error ends the session and not just one message: a header that has nothing wrong with it
    // can no longer be read either.
    QVERIFY_THROWS_EXCEPTION(Pop3Error, client.RetrieveHeader(3));
    QTRY_COMPARE(server.openConnections(), 0);
    QCOMPARE(server.remaining(), messages(3));
}

// A count that cannot be read must not pass as 0, which would look like an empty mailbox. It ends
// the connection as a protocol error.
void TestPop3Scripted::garbageCount()
{
    ScriptedServer server;
    // The length is given by hand: 4 for "+OK ", 2 odd bytes, 7 for "garbage" and 2 for the line
    // end make 15.
    server.on("STAT", ScriptedServer::raw(QByteArray("+OK \xff\x01garbage\r\n", 15)));
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    try {
        client.CountNewMessages();
        QFAIL("no error");
    } catch (const Pop3Error &e) {
        QCOMPARE(e.code, Pop3Error::Code::ProtocolError);
        QVERIFY(!e.serverText.contains('\x01')); // kept printable for display
    }
    QVERIFY(client.Failed);
    QVERIFY(!client.Connected());
}

// The list of capabilities is bounded, and 300 lines are over that bound. The list is not cut
// short and used: Connect() fails with a protocol error. The exact bound is not fixed by this
// test.
void TestPop3Scripted::tooManyCapaLines()
{
    QList<QByteArray> caps;
    for (int i = 0; i < 300; ++i)
        caps.append("X-CAP" + QByteArray::number(i));
    ScriptedServer server;
    server.setCapabilities(caps);
    QVERIFY(server.listen());
    Pop3Client client;
    setUp(client, server);
    client.Connect();
    QVERIFY(client.Failed);
    QCOMPARE(client.lastError().code, Pop3Error::Code::ProtocolError);
}

// With an empty list the server answers CAPA with a refusal. The client then knows nothing of what
// is offered, so it stays in lockstep and finds out the rest by trying.
void TestPop3Scripted::capaRefused()
{
    ScriptedServer server;
    server.setCapabilities({});
    server.setMailbox(messages(2));
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    QVERIFY(!client.pipelining());
    QCOMPARE(client.CountNewMessages(), 2);
    // Asks for header 2 without having read header 1; the headers need not be read from the first
    // one on.
    QCOMPARE(client.RetrieveHeader(2), ScriptedServer::topBody(message(2), 0));
    QCOMPARE(client.UniqueIds().size(), 2); // unknown capabilities: UIDL is tried
    client.Quit();
    QVERIFY(!client.Failed);
}

void TestPop3Scripted::capaRefusedAfterLogin()
{
    ScriptedServer server;
    server.setCapabilities({"USER", "TOP", "PIPELINING"});
    // Answers the first CAPA only, as the 1 says; the refusal scripted next is then met by the
    // CAPA after login.
    server.on("CAPA", ScriptedServer::multi({"USER", "TOP", "PIPELINING"}), 1);
    server.on("CAPA", ScriptedServer::err("not now"));
    server.setMailbox(messages(2));
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    // Pipelined, the CAPA after login is answered before the STAT sent with it.
    QCOMPARE(client.CountNewMessages(), 2);
    // Makes sure the refused second CAPA was really sent; otherwise the last check would prove
    // nothing.
    QCOMPARE(server.received().count("CAPA"), 2);
    QVERIFY(client.pipelining()); // the first answer still holds
}

void TestPop3Scripted::statCap_data()
{
    QTest::addColumn<QByteArray>("count");
    QTest::addColumn<int>("msgCount");
    QTest::newRow("small") << QByteArray("3") << 3;
    // No cap at 16 bits: a count is taken as the server reports it, up to the largest int.
    QTest::newRow("16-bit top") << QByteArray("65535") << 65535;
    QTest::newRow("one more") << QByteArray("65536") << 65536;
    QTest::newRow("70000") << QByteArray("70000") << 70000;
    QTest::newRow("int top") << QByteArray("2147483647") << 2147483647;
    // 4294967296 cut down to 32 bits would be 0, an empty mailbox. The count has to stop at the
    // largest int instead.
    QTest::newRow("2^32") << QByteArray("4294967296") << 2147483647;
    // Too long for 64 bits as well, so the conversion itself overflows, and the result must still
    // be the largest int.
    QTest::newRow("huge") << QByteArray("99999999999999999999999") << 2147483647;
}

// Only the STAT reply is scripted; no mailbox of that size exists, and no header is read.
void TestPop3Scripted::statCap()
{
    QFETCH(QByteArray, count);
    ScriptedServer server;
    server.on("STAT", ScriptedServer::ok(count + " 123456"));
    server.setLast(2);
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    // With LAST at 2, a count of 3 gives 1 new message and the largest int gives 2147483645: the
    // subtraction must work on the capped value.
    const int fresh = client.CountNewMessages();
    // Compares with the row's msgCount column. The rows from 65536 up would come out wrong if the
    // count were held in 16 bits.
    QTEST(int(client.MsgCount), "msgCount");
    QCOMPARE(fresh, int(client.MsgCount) - 2);
}

// With -1 the server refuses LAST. The client then reports 0 new messages, while MsgCount still
// holds all 3, and the session goes on. So the two numbers have to be read apart: 0 new does not
// mean there is nothing to read.
void TestPop3Scripted::lastRefused()
{
    ScriptedServer server;
    server.setMailbox(messages(3));
    server.setLast(-1);
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    QCOMPARE(client.CountNewMessages(), 0);
    QCOMPARE(client.MsgCount, quint16(3));
    QVERIFY(!client.Failed);
    QVERIFY(client.Connected());
    QCOMPARE(client.RetrieveHeader(3), ScriptedServer::topBody(message(3), 0));
}

// The normal case beside the refusal: 3 messages with the last one read being 1 leave 2 new, and
// MsgCount stays at the total.
void TestPop3Scripted::lastCounts()
{
    ScriptedServer server;
    server.setMailbox(messages(3));
    server.setLast(1);
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    QCOMPARE(client.CountNewMessages(), 2);
    QCOMPARE(client.MsgCount, quint16(3));
}

// Whatever follows the +OK to STLS before the handshake came in plain text, so it must not be
// taken for a reply of the encrypted session. Connect() ends with a protocol error before a user
// name is sent.
void TestPop3Scripted::stlsInjectedBytes()
{
    ScriptedServer server;
    server.setCapabilities({"USER", "STLS"});
    // Both lines are sent as one reply. The second would pass as a good answer to a later STAT if
    // it were kept.
    server.on("STLS", ScriptedServer::raw("+OK begin TLS\r\n+OK 1 1\r\n"));
    QVERIFY(server.listen());
    Pop3Client client;
    setUp(client, server);
    client.Connect();
    QVERIFY(client.Failed);
    QCOMPARE(client.lastError().code, Pop3Error::Code::ProtocolError);
    QVERIFY(!server.received().contains("USER"));
}

// requireTls is enforced in Login() and not in Connect(): the plain connection comes up without a
// failure, then Login() throws before USER or PASS goes out. A host that spoke TLS before is
// different and already fails in Connect().
void TestPop3Scripted::stlsRequiredButNotOffered()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    Pop3Client client;
    TlsTrust trust;
    trust.requireTls = true;
    // The trust settings have to be in place before Connect(), which decides about STLS.
    client.setTrust(trust);
    setUp(client, server);
    client.Connect();
    QVERIFY(!client.Failed);
    QVERIFY_THROWS_EXCEPTION(Pop3Error, client.Login());
    QCOMPARE(client.lastError().code, Pop3Error::Code::TlsFailed);
    QVERIFY(!server.received().contains("USER"));
    QVERIFY(!server.received().contains("PASS"));
}

void TestPop3Scripted::stlsAllOrNothing_data()
{
    QTest::addColumn<QByteArray>("stls"); // the answer to STLS; empty: STLS not offered
    QTest::addColumn<bool>("spokeTlsBefore");
    QTest::addColumn<Pop3Error::Code>("code");
    QTest::addColumn<QString>("says");
    const auto tls = Pop3Error::Code::TlsFailed;
    QTest::newRow("refused") << QByteArray("-ERR [SYS/PERM] Error initializing TLS\r\n") << false
                             << tls << "offered STLS but refused it";
    QTest::newRow("refused in lower case")
        << QByteArray("-err no TLS today\r\n") << false << tls << "offered STLS but refused it";
    // The server accepts STLS and then closes, so the failure falls into the handshake and not
    // into the reply.
    QTest::newRow("handshake fails")
        << QByteArray("+OK begin TLS\r\n") << false << tls << "TLS handshake";
    QTest::newRow("garbage") << QByteArray("what?\r\n") << false << Pop3Error::Code::ProtocolError
                             << "neither +OK nor -ERR";
    // A man in the middle takes STLS out of CAPA: the server spoke TLS before.
    QTest::newRow("not offered, spoke TLS before")
        << QByteArray() << true << tls << "offered TLS before but does not now";
}

// STLS offered means TLS or nothing: the password never goes out in plain text after STLS was
// refused or failed (it used to, silently), nor to a server that spoke TLS before and now
// offers no STLS.
void TestPop3Scripted::stlsAllOrNothing()
{
    QFETCH(QByteArray, stls);
    QFETCH(bool, spokeTlsBefore);
    ScriptedServer server;
    server.setMailbox(messages(1));
    // An empty answer leaves the server's own capability list in place, which has no STLS in it.
    if (!stls.isEmpty()) {
        server.setCapabilities({"USER", "TOP", "STLS"});
        // The row is recognised by its exact text: that one is sent in full and the connection is
        // then closed, while the others are only sent. A change to the text in the data function
        // has to be made here too.
        server.on("STLS", stls == "+OK begin TLS\r\n"
                              ? ScriptedServer::closeAfter(stls, int(stls.size()))
                              : ScriptedServer::raw(stls));
    }
    QVERIFY(server.listen());
    Pop3Client client;
    client.setTimeout(3000);
    TlsTrust trust;
    trust.spokeTlsBefore = spokeTlsBefore;
    client.setTrust(trust);
    setUp(client, server);
    client.Connect();
    QVERIFY(client.Failed);
    QVERIFY(!client.Connected());
    QTEST(client.lastError().code, "code");
    QFETCH(QString, says);
    // Only a part of the message is compared, so the host or the server's own words may stand
    // around it.
    QVERIFY2(client.lastError().message.contains(says), qPrintable(client.lastError().message));
    // The failure in Connect() must hold: a caller that goes on to Login() gets a throw, not a
    // plain login.
    QVERIFY_THROWS_EXCEPTION(Pop3Error, client.Login());
    QVERIFY(!server.received().contains("USER"));
    QVERIFY(!server.received().contains("PASS"));
}

void TestPop3Scripted::stlsTriedWhenCapaRefused_data()
{
    QTest::addColumn<QByteArray>("stls"); // the answer to STLS
    QTest::addColumn<bool>("spokeTlsBefore");
    QTest::addColumn<bool>("loggedIn");
    // The three rows differ in what the answer to STLS proves. An acceptance shows that the server
    // knows TLS, so a failed handshake ends the session. A refusal with no TLS in the past lets
    // the login go on, and the same refusal with TLS in the past does not.
    QTest::newRow("STLS accepted: TLS or nothing")
        << QByteArray("+OK begin TLS\r\n") << false << false;
    QTest::newRow("STLS refused: no TLS here, plain login")
        << QByteArray("-ERR unknown command\r\n") << false << true;
    QTest::newRow("STLS refused, spoke TLS before")
        << QByteArray("-ERR unknown command\r\n") << true << false;
}

// A server (or a man in the middle) that refuses CAPA: STLS is tried before any secret goes
// out. Only its refusal lets a plain login go on, and never to a host that spoke TLS before.
void TestPop3Scripted::stlsTriedWhenCapaRefused()
{
    QFETCH(QByteArray, stls);
    QFETCH(bool, spokeTlsBefore);
    QFETCH(bool, loggedIn);
    ScriptedServer server;
    server.setMailbox(messages(1));
    // Refuses CAPA both before and after login, so the client never gets a list of capabilities to
    // go by.
    server.on("CAPA", ScriptedServer::err("unknown command"));
    server.on("STLS", stls == "+OK begin TLS\r\n"
                          ? ScriptedServer::closeAfter(stls, int(stls.size()))
                          : ScriptedServer::raw(stls));
    QVERIFY(server.listen());
    Pop3Client client;
    client.setTimeout(3000);
    TlsTrust trust;
    trust.spokeTlsBefore = spokeTlsBefore;
    client.setTrust(trust);
    setUp(client, server);
    client.Connect();
    // Failure can show in three ways: Failed after Connect(), false from Login(), or a throw. All
    // of them leave this false, so the row needs only one column.
    bool in = false;
    try {
        in = !client.Failed && client.Login();
    } catch (const Pop3Error &) {
    }
    QCOMPARE(in, loggedIn);
    const QList<QByteArray> commands = server.commands();
    // Guards the two at() calls below, which need at least two commands.
    QVERIFY(commands.size() >= 2);
    QCOMPARE(commands.at(0), QByteArray("CAPA"));
    // STLS has to be the second command, ahead of USER or PASS, in the rows that end with a login
    // as well.
    QCOMPARE(commands.at(1), QByteArray("STLS"));
    QCOMPARE(server.received().contains("USER"), loggedIn);
    QCOMPARE(server.received().contains("PASS"), loggedIn);
    if (!loggedIn)
        QCOMPARE(client.lastError().code, Pop3Error::Code::TlsFailed);
}

void TestPop3Scripted::apop_data()
{
    QTest::addColumn<QByteArrayList>("capabilities");
    QTest::addColumn<QByteArray>("apopAnswer"); // empty: APOP must not be used
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<QByteArray>("mechanism");
    QTest::newRow("only APOP") << QByteArrayList{"TOP", "UIDL"} << QByteArray("+OK maildrop")
                               << true << QByteArray("APOP");
    // Without USER in the list there is nothing to fall back to, so the refusal is final and the
    // server's reason must reach the caller.
    QTest::newRow("APOP refused, no USER")
        << QByteArrayList{"TOP"} << QByteArray("-ERR [AUTH] permission denied") << false
        << QByteArray("APOP");
    // Here the refusal of APOP is not the end: USER is offered, so the login goes on with the
    // password.
    QTest::newRow("APOP refused, USER offered")
        << QByteArrayList{"USER", "TOP"} << QByteArray("-ERR no APOP secret for you") << true
        << QByteArray("USER/PASS");
    // The greeting carries a timestamp in this row too, yet SASL goes first. The empty answer
    // makes the test check that no APOP line was sent.
    QTest::newRow("SASL PLAIN offered")
        << QByteArrayList{"USER", "SASL PLAIN"} << QByteArray() << true << QByteArray("PLAIN");
}

// A plain connection whose greeting carries a timestamp: APOP (RFC 1939) where no SASL is
// offered, so the password itself never goes out; the digest is masked like a password.
void TestPop3Scripted::apop()
{
    QFETCH(QByteArrayList, capabilities);
    QFETCH(QByteArray, apopAnswer);
    QFETCH(bool, loggedIn);
    QFETCH(QByteArray, mechanism);
    // The example of RFC 1939 section 7.
    const QByteArray stamp = "<1896.697170952@dbc.mtview.ca.us>";
    // The digest is MD5 over the timestamp, angle brackets included, followed by the password.
    // Checking the function on its own first tells a wrong digest apart from a wrong choice of
    // login method.
    QCOMPARE(Sasl::apopDigest(stamp, "tanstaaf"), QByteArray("c4c9334bac560ecc979e58001b3e22fb"));
    ScriptedServer server;
    server.setGreeting("+OK POP3 server ready " + stamp);
    server.setCapabilities(capabilities);
    server.setCredentials("mrose", "tanstaaf");
    server.setMailbox(messages(1));
    // The whole line with the digest is the scripted command, so the row's answer is only given if
    // the client computed exactly this digest from the greeting.
    const QByteArray apopLine = "APOP mrose c4c9334bac560ecc979e58001b3e22fb";
    if (!apopAnswer.isEmpty()) {
        server.on(apopLine, ScriptedServer::raw(apopAnswer + "\r\n"));
        if (apopAnswer.startsWith("+OK"))
            server.on("STAT", ScriptedServer::ok("1 10"));
    }
    // SASL PLAIN takes two steps: the server answers "AUTH PLAIN" with an empty challenge, then
    // the client's encoded line arrives and is matched as a command of its own.
    if (mechanism == "PLAIN") {
        server.on("AUTH PLAIN", ScriptedServer::raw("+ \r\n"));
        server.on(Sasl::plainResponse("mrose", "tanstaaf"), ScriptedServer::ok("in"));
    }
    QVERIFY(server.listen());
    // Starts before Connect() with debug output switched on, so the checks at the end see the full
    // log of the login.
    LogCapture log(QStringLiteral("quellmail.*.debug=true"));
    Pop3Client client;
    client.Host = server.hostText();
    client.UserId = QStringLiteral("mrose");
    client.Passwd = QStringLiteral("tanstaaf");
    client.Connect();
    QVERIFY(!client.Failed);
    // Login() may return false or throw; both count as not logged in.
    bool in = false;
    try {
        in = client.Login();
    } catch (const Pop3Error &) {
    }
    QCOMPARE(in, loggedIn);
    // These four checks together pin the method: in the row where APOP is refused but USER
    // offered, both the APOP line and the USER and PASS lines must appear.
    QCOMPARE(server.received().contains(apopLine), !apopAnswer.isEmpty());
    QCOMPARE(server.received().contains("PASS tanstaaf"), mechanism == "USER/PASS");
    QCOMPARE(server.received().contains("AUTH PLAIN"), mechanism == "PLAIN");
    QCOMPARE(server.received().contains("USER mrose"), mechanism == "USER/PASS");
    if (!in)
        QVERIFY2(client.lastError().serverText.contains("permission denied"),
                 client.lastError().serverText.constData());
    const QByteArray shown = log.text();
    // Neither the digest nor the password may be in the log, while the masked APOP line must be
    // there: this shows that the log was filled and not just empty.
    QVERIFY(!shown.contains("c4c9334bac560ecc979e58001b3e22fb"));
    QVERIFY(!shown.contains("tanstaaf"));
    if (!apopAnswer.isEmpty())
        QVERIFY2(shown.contains("> APOP mrose ****"), shown.constData());
}

void TestPop3Scripted::errorRepliesCloseWithoutQuit_data()
{
    QTest::addColumn<QByteArray>("failing");
    QTest::addColumn<bool>("pipelining");
    // Four commands in two modes make 8 rows. The mode is part of the row name so that the names
    // stay distinct.
    for (bool pipe : {false, true}) {
        const char *mode = pipe ? ", pipelined" : "";
        QTest::addRow("USER%s", mode) << QByteArray("USER user") << pipe;
        QTest::addRow("PASS%s", mode) << QByteArray("PASS secret") << pipe;
        QTest::addRow("STAT%s", mode) << QByteArray("STAT") << pipe;
        QTest::addRow("QUIT%s", mode) << QByteArray("QUIT") << pipe;
    }
}

// A refused USER, PASS, STAT or QUIT ends the session as a failure, unlike a refused TOP or DELE,
// which costs only its own message. The run deletes everything it can, so a single committed
// deletion would show in the mailbox.
void TestPop3Scripted::errorRepliesCloseWithoutQuit()
{
    QFETCH(QByteArray, failing);
    QFETCH(bool, pipelining);
    ScriptedServer server;
    server.setMailbox(messages(3));
    if (pipelining)
        server.setCapabilities({"USER", "TOP", "PIPELINING"});
    server.on(failing, ScriptedServer::err("refused"));
    QVERIFY(server.listen());
    Pop3Client client;
    setUp(client, server);
    client.Connect();
    QVERIFY(!client.Failed);
    // The run by sender: every message is spam.
    try {
        if (client.Login()) {
            // Takes the total and not the returned number of new messages, so the loop covers all
            // 3.
            const int count = [&] {
                client.CountNewMessages();
                return int(client.MsgCount);
            }();
            for (int i = 1; i <= count; ++i) {
                client.RetrieveHeader(quint16(i));
                client.DeleteMessage(quint16(i));
            }
        }
        client.Quit();
    } catch (const Pop3Error &) {
    }
    QVERIFY(client.Failed);
    QVERIFY(!client.Connected());
    QCOMPARE(server.remaining(), messages(3)); // the server keeps every message
    // A QUIT may be on the wire only in the row where QUIT is the refused command. After the other
    // refusals the client must close without it.
    QCOMPARE(server.received().contains("QUIT"), failing == "QUIT");
}

void TestPop3Scripted::lockstepEqualsPipelined_data()
{
    QTest::addColumn<QByteArray>("failing");
    QTest::addColumn<QList<int>>("remove");
    QTest::addColumn<QString>("steps");
    // A refused TOP or DELE costs only its own message (changed with strict replies: it used to
    // end the connection), the same in lockstep and pipelined.
    QTest::newRow("clean") << QByteArray() << QList<int>{2, 5, 6}
                           << "H1 H2 D2 H3 H4 H5 D5 H6 D6 H7 H8 quit failed=0";
    // With a window of 3, TOP 5 already goes out when header 2 is asked for. Its refusal has to
    // wait until the caller gets to message 5 and must not touch headers 3 and 4.
    QTest::newRow("TOP refused ahead") << QByteArray("TOP 5 0") << QList<int>{2}
                                       << "H1 H2 D2 H3 H4 H5:empty H6 H7 H8 quit failed=0";
    // The "D2" step is there although the DELE is refused, since the call does not throw. The
    // deletion of message 3 must still succeed.
    QTest::newRow("DELE refused") << QByteArray("DELE 2") << QList<int>{2, 3}
                                  << "H1 H2 D2 H3 D3 H4 H5 H6 H7 H8 quit failed=0";
    // After the last header only the quit follows, so there is no later header left that could
    // cover up a reply out of step.
    QTest::newRow("last TOP refused") << QByteArray("TOP 8 0") << QList<int>{1}
                                      << "H1 D1 H2 H3 H4 H5 H6 H7 H8:empty quit failed=0";
    QTest::newRow("last DELE refused") << QByteArray("DELE 8") << QList<int>{1, 8}
                                       << "H1 D1 H2 H3 H4 H5 H6 H7 H8 D8 quit failed=0";
}

// Runs the same mailbox and the same deletions twice, in lockstep and pipelined, and holds both
// against one expected trace. The two modes may differ on the wire but in nothing the caller or
// the mailbox can see.
void TestPop3Scripted::lockstepEqualsPipelined()
{
    QFETCH(QByteArray, failing);
    QFETCH(QList<int>, remove);
    QFETCH(QString, steps);
    const QSet<int> removeSet(remove.begin(), remove.end());
    QList<QByteArray> expectedLeft;
    int accepted = 0;
    // Works out the expected mailbox from the row. For "DELE refused" with 2 and 3 to remove, only
    // 3 is accepted, so 1, 2 and 4 to 8 are left.
    for (int i = 1; i <= 8; ++i) {
        if (removeSet.contains(i) && failing != "DELE " + QByteArray::number(i))
            ++accepted;
        else
            expectedLeft << message(i);
    }
    for (bool pipe : {false, true}) {
        ScriptedServer server;
        server.setMailbox(messages(8));
        // PIPELINING is offered in both rounds; only the client's own switch below decides the
        // mode. The server is made anew each time, because a session changes its mailbox.
        server.setCapabilities({"USER", "TOP", "PIPELINING"});
        if (!failing.isEmpty())
            server.on(failing, ScriptedServer::err("refused"));
        QVERIFY(server.listen());
        Pop3Client client;
        client.setPipeliningAllowed(pipe);
        client.setReadAheadWindow(3);
        CONNECT_AND_LOGIN(client, server);
        QCOMPARE(client.pipelining(), pipe);
        client.CountNewMessages();
        const Scan s = scan(client, 8, removeSet);
        QCOMPARE(s.steps.join(QLatin1Char(' ')), steps);
        QCOMPARE(client.acceptedDeletions(), accepted);
        QCOMPARE(client.refusedDeletions().size(), failing.startsWith("DELE") ? 1 : 0);
        // Waits until the session is over on the server's side before its mailbox is compared.
        QTRY_COMPARE(server.openConnections(), 0);
        QCOMPARE(server.remaining(), expectedLeft);
    }
}

// A header over the bounds is read to its end and kept unmatched; the connection stays in step
// and the run goes on (changed: it used to end the connection).
void TestPop3Scripted::headerOverBoundsIsSkipped_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<QString>("problem");
    QByteArray bigHeader = "+OK\r\n";
    // Each filler line has 10 + 1000 + 2 = 1012 bytes, far below the bound for one line, so only
    // the size of the whole block is exceeded. The loop stops after 1037 lines, at 1049449 bytes
    // with the status line.
    while (bigHeader.size() <= 1024 * 1024 + 10)
        bigHeader += "X-Filler: " + QByteArray(1000, 'f') + "\r\n";
    bigHeader += "\r\n.\r\n";
    // One line of 4 + 70000 characters is over 65536, while the block as a whole stays far below 1
    // MiB. So each row goes over one bound only.
    const QByteArray longLine = "+OK\r\nTo: " + QByteArray(70000, 's') + "\r\n\r\n.\r\n";
    for (bool pipe : {false, true}) {
        const char *mode = pipe ? ", pipelined" : "";
        QTest::addRow("header line over 64 KiB%s", mode)
            << longLine << pipe << "the header has a line longer than 65536 bytes";
        QTest::addRow("header block over 1 MiB%s", mode)
            << bigHeader << pipe << "the header has a header block larger than 1048576 bytes";
    }
}

// Puts the oversized header between two normal ones. Message 1 before it and message 3 after it
// must be read and deleted as usual, which works only if the long reply was consumed up to its
// closing "." line.
void TestPop3Scripted::headerOverBoundsIsSkipped()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, pipelining);
    ScriptedServer server;
    server.setMailbox(messages(3));
    if (pipelining)
        server.setCapabilities({"USER", "TOP", "PIPELINING"});
    server.on("TOP 2 0", ScriptedServer::raw(reply));
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    client.CountNewMessages();
    QCOMPARE(client.RetrieveHeader(1), ScriptedServer::topBody(message(1), 0));
    client.DeleteMessage(1);
    QCOMPARE(client.RetrieveHeader(2), QByteArray());
    QTEST(client.headerProblem(), "problem");
    QCOMPARE(client.RetrieveHeader(3), ScriptedServer::topBody(message(3), 0));
    // The problem belongs to the last header read: a good one clears it again.
    QVERIFY(client.headerProblem().isEmpty());
    client.DeleteMessage(3);
    client.Quit();
    QVERIFY(!client.Failed);
    QCOMPARE(client.acceptedDeletions(), 2);
    QCOMPARE(server.remaining(), QList<QByteArray>{message(2)});
}

// Of a "TOP n 0" reply only the header block counts: a server that sends the body as well.
void TestPop3Scripted::onlyTheHeaderBlock()
{
    ScriptedServer server;
    server.setMailbox(messages(1));
    // The text after the empty line looks like a header field but belongs to the body. Matching it
    // would judge a message by something its sender merely quoted.
    server.on("TOP 1 0", ScriptedServer::raw("+OK\r\nFrom: friend@example.org\r\n\r\n"
                                             "Forwarded: offers@spam.example\r\n.\r\n"));
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    client.CountNewMessages();
    // The block ends at the empty line; the "." line follows directly, as if the server had sent
    // no body.
    QCOMPARE(client.RetrieveHeader(1), QByteArray("\nFrom: friend@example.org\r\n\r\n.\r\n"));
}

void TestPop3Scripted::quitDuringWaitCancels()
{
    ScriptedServer server;
    server.setMailbox(messages(3));
    // topBody() starts with the line feed that "+OK\\r\\n" already has, so the first byte is
    // dropped.
    const QByteArray top2 = "+OK\r\n" + ScriptedServer::topBody(message(2), 0).mid(1);
    server.on("TOP 2 0", ScriptedServer::delayed(top2, 400));
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    client.CountNewMessages();
    client.RetrieveHeader(1);
    client.DeleteMessage(1);
    // Stop while TOP 2 waits: the wait ends at once with Cancelled.
    bool quitReturned = false;
    // The timer fires inside the event loop that RetrieveHeader(2) waits in, so Quit() runs nested
    // in that call. The reply is due at 400 ms and Stop comes at 50 ms, well within the wait.
    QTimer::singleShot(50, this, [&] {
        client.Quit();
        quitReturned = true;
    });
    try {
        client.RetrieveHeader(2);
        QFAIL("not cancelled");
    } catch (const Pop3Error &e) {
        QCOMPARE(e.code, Pop3Error::Code::Cancelled);
    }
    // The nested Quit() has to be finished by the time the outer call throws, or the caller could
    // go on while the session is still being closed.
    QVERIFY(quitReturned);
    // A stop by the user is not an error: the call throws Cancelled, but Failed stays false
    // because the QUIT was accepted.
    QVERIFY(!client.Failed);
    QVERIFY(!client.Connected());
    // QUIT went out after the reply still due, so the deletion took effect.
    QVERIFY(server.received().endsWith("TOP 2 0\r\nQUIT\r\n"));
    QCOMPARE(server.remaining(), (QList<QByteArray>{message(2), message(3)}));
    QVERIFY_THROWS_EXCEPTION(Pop3Error, client.RetrieveHeader(3));
}

// The counterpart to the delayed reply. QUIT has to wait for the answer to TOP 2, which never
// comes, so the 300 ms limit ends the wait and the session counts as failed instead of cancelled.
void TestPop3Scripted::quitDuringStallSendsNoQuit()
{
    ScriptedServer server;
    server.setMailbox(messages(2));
    server.on("TOP 2 0", ScriptedServer::stall());
    QVERIFY(server.listen());
    Pop3Client client;
    client.setTimeout(300);
    CONNECT_AND_LOGIN(client, server);
    client.CountNewMessages();
    client.RetrieveHeader(1);
    client.DeleteMessage(1);
    QTimer::singleShot(50, this, [&] { client.Quit(); });
    QVERIFY_THROWS_EXCEPTION(Pop3Error, client.RetrieveHeader(2));
    QVERIFY(client.Failed); // the reply never came: no QUIT, nothing deleted
    QVERIFY(!server.received().contains("QUIT"));
    QCOMPARE(server.remaining().size(), 2);
}

// Stop is pressed while Connect() still waits for the answer to CAPA. A cancelled Connect()
// throws, whereas a failed one only sets Failed and returns.
void TestPop3Scripted::quitDuringConnect()
{
    ScriptedServer server;
    server.on("CAPA", ScriptedServer::stall());
    QVERIFY(server.listen());
    Pop3Client client;
    setUp(client, server);
    QTimer::singleShot(50, this, [&] { client.Quit(); });
    try {
        client.Connect();
        QFAIL("not cancelled");
    } catch (const Pop3Error &e) {
        QCOMPARE(e.code, Pop3Error::Code::Cancelled);
    }
    QVERIFY(!client.Connected());
    QCOMPARE(server.received(), QByteArray("CAPA\r\n")); // no QUIT before the session is up
}

// Stop comes at 50 ms, while the answer to PASS is due at 300 ms. The login is not cut off in the
// middle: the reply is awaited, the CAPA after login still goes out, and QUIT ends the session
// properly.
void TestPop3Scripted::quitDuringLogin()
{
    ScriptedServer server;
    server.on("PASS secret", ScriptedServer::delayed("+OK logged in\r\n", 300));
    QVERIFY(server.listen());
    Pop3Client client;
    setUp(client, server);
    client.Connect();
    QVERIFY(!client.Failed);
    QTimer::singleShot(50, this, [&] { client.Quit(); });
    try {
        client.Login();
        QFAIL("not cancelled");
    } catch (const Pop3Error &e) {
        QCOMPARE(e.code, Pop3Error::Code::Cancelled);
    }
    QVERIFY(!client.Failed);
    QVERIFY(server.received().endsWith("PASS secret\r\nCAPA\r\nQUIT\r\n"));
}

void TestPop3Scripted::quitFromForeignNestedLoop()
{
    // A modal dialog's loop runs between operations; read-ahead replies come in meanwhile
    // and Stop is pressed inside that loop.
    ScriptedServer server;
    server.setMailbox(messages(6));
    server.setCapabilities({"USER", "TOP", "PIPELINING"});
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    client.CountNewMessages();
    QCOMPARE(client.RetrieveHeader(1), ScriptedServer::topBody(message(1), 0));
    client.DeleteMessage(1);
    // Stands for a loop the client does not own. No client call is waiting here, so Quit() cannot
    // rely on a call of its own further up the stack and has to work out the open replies itself.
    QEventLoop dialog;
    QTimer::singleShot(100, &dialog, [&] {
        client.Quit();
        dialog.quit();
    });
    dialog.exec();
    QVERIFY(!client.Failed);
    QVERIFY(!client.Connected());
    // Nothing is thrown at the time of the Quit, as there is no call to end. The next call finds
    // the session closed and throws, even for a header that may have been read ahead.
    QVERIFY_THROWS_EXCEPTION(Pop3Error, client.RetrieveHeader(2));
    QCOMPARE(server.remaining().size(), 5);
    QVERIFY(server.received().endsWith("DELE 1\r\nQUIT\r\n"));
}

// QUIT must not overtake the answer to a DELE. The last one comes 200 ms late, and the Quit still
// has to wait for it, count the deletion and only then finish.
void TestPop3Scripted::quitWaitsForDeleReplies()
{
    ScriptedServer server;
    server.setMailbox(messages(3));
    server.setCapabilities({"USER", "TOP", "PIPELINING"});
    server.on("DELE 3", ScriptedServer::late(200));
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    client.CountNewMessages();
    for (int i = 1; i <= 3; ++i) {
        client.RetrieveHeader(quint16(i));
        client.DeleteMessage(quint16(i));
    }
    client.Quit();
    QVERIFY(!client.Failed);
    // Three deletions bring the count from 3 to 0.
    QCOMPARE(client.MsgCount, quint16(0));
    QVERIFY(server.remaining().isEmpty());
}

void TestPop3Scripted::quitWithinBound_data()
{
    QTest::addColumn<bool>("stalled");
    QTest::addColumn<bool>("nested"); // the bound comes while a plain Quit waits
    QTest::newRow("answering server") << false << false;
    QTest::newRow("stalled server") << true << false;
    QTest::newRow("stalled, bound given to a Quit under way") << true << true;
}

// The bounded Quit of Stop: a server that answers gets its QUIT; one that does not answer
// within the bound is left without QUIT (the deletion does not take effect), well before the
// time limit.
void TestPop3Scripted::quitWithinBound()
{
    QFETCH(bool, stalled);
    QFETCH(bool, nested);
    ScriptedServer server;
    server.setMailbox(messages(3));
    // DELE 2 is never answered, so the Quit that follows has an open reply to wait for and cannot
    // send QUIT.
    if (stalled)
        server.on("DELE 2", ScriptedServer::stall());
    QVERIFY(server.listen());
    Pop3Client client;
    // The normal limit of 30 seconds is far above the bounds of 100 and 200 ms. If a stalled row
    // ends early, it was the bound that ended it.
    client.setTimeout(30000);
    CONNECT_AND_LOGIN(client, server);
    client.CountNewMessages();
    client.RetrieveHeader(1);
    client.RetrieveHeader(2);
    client.DeleteMessage(2);
    QElapsedTimer clock;
    clock.start();
    bool accepted = false;
    if (nested) {
        bool nestedAccepted = true;
        // Fires while the plain Quit below is waiting. The inner call returns false at once in
        // effect for its own caller, but its bound of 100 ms shortens the wait of the outer Quit.
        // The variable starts as true so that the check proves the call was made.
        QTimer::singleShot(50, this, [&] { nestedAccepted = client.quitWithin(100); });
        client.Quit();
        QVERIFY(!nestedAccepted); // the Quit under way decides
    } else {
        accepted = client.quitWithin(200);
    }
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    // True is returned only when the server accepted the QUIT within the bound, which here is the
    // first row alone.
    QCOMPARE(accepted, !stalled && !nested);
    QCOMPARE(client.Failed, stalled);
    QVERIFY(!client.Connected());
    QCOMPARE(server.received().contains("QUIT"), !stalled);
    QTRY_COMPARE(server.openConnections(), 0);
    // With a stall the deletion is lost and all 3 messages stay; otherwise message 2 is gone.
    QCOMPARE(server.remaining().size(), stalled ? 3 : 2);
    // Running out of the bound is reported with the same code as the normal time limit.
    if (stalled)
        QCOMPARE(client.lastError().code, Pop3Error::Code::Timeout);
    QCOMPARE(client.quitWithin(100), false); // closed: nothing
}

// Stop's bound is a fixed deadline: a server that drips its replies a byte at a time cannot hold
// it (changed: the bound used to restart on every byte).
void TestPop3Scripted::quitWithinBoundIsFixed()
{
    ScriptedServer server;
    server.setMailbox(messages(2));
    // The gap of 150 between bytes is shorter than the bound of 600, so a bound that restarted on
    // each byte would not run out as long as the reply kept dripping.
    server.on("TOP 2 0", ScriptedServer::drip(ScriptedServer::topBody(message(2), 0), 150));
    QVERIFY(server.listen());
    Pop3Client client;
    client.setTimeout(30000);
    CONNECT_AND_LOGIN(client, server);
    client.CountNewMessages();
    client.RetrieveHeader(1);
    client.DeleteMessage(1);
    // Starts as true, so the check for false below also shows that the timer's call took place.
    bool accepted = true;
    QElapsedTimer clock;
    QTimer::singleShot(50, this, [&] {
        // Started here and not before RetrieveHeader(), so that only the time from the press of
        // Stop is measured.
        clock.start();
        accepted = client.quitWithin(600);
    });
    QVERIFY_THROWS_EXCEPTION(Pop3Error, client.RetrieveHeader(2));
    QVERIFY(!accepted);
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(client.Failed);
    QVERIFY(!server.received().contains("QUIT"));
    QCOMPARE(server.remaining(), messages(2));
}

// Abort: closed at once without QUIT, state forgotten; a wait under way ends with a throw.
void TestPop3Scripted::abortClosesWithoutQuit()
{
    ScriptedServer server;
    server.setMailbox(messages(3));
    server.setCapabilities({"USER", "TOP", "PIPELINING"});
    // TOP 3 never gets an answer, so the call for header 3 is sure to be waiting when the Abort
    // comes.
    server.on("TOP 3 0", ScriptedServer::stall());
    QVERIFY(server.listen());
    Pop3Client client;
    client.setTimeout(30000);
    CONNECT_AND_LOGIN(client, server);
    client.CountNewMessages();
    client.RetrieveHeader(1);
    client.DeleteMessage(1);
    client.RetrieveHeader(2);
    // Runs inside the wait of RetrieveHeader(3). That call must end by throwing long before its
    // limit of 30 seconds.
    QTimer::singleShot(50, this, [&] { client.Abort(); });
    QElapsedTimer clock;
    clock.start();
    QVERIFY_THROWS_EXCEPTION(Pop3Error, client.RetrieveHeader(3));
    QVERIFY(clock.elapsed() < 10000);
    QVERIFY(client.Failed);
    QVERIFY(!client.Connected());
    // After an Abort both ways of ending the session must do nothing: a QUIT now could commit the
    // deletion of message 1.
    client.Quit(); // nothing left to commit
    client.Abort();
    QVERIFY_THROWS_EXCEPTION(Pop3Error, client.RetrieveHeader(3));
    QTRY_COMPARE(server.openConnections(), 0);
    QVERIFY(!server.received().contains("QUIT"));
    QCOMPARE(server.remaining(), messages(3));

    // The same client connects afresh afterwards.
    client.Connect();
    QVERIFY(!client.Failed);
    QVERIFY(client.Login());
    QCOMPARE(client.CountNewMessages(), 3);
    client.Quit();
    QVERIFY(!client.Failed);
}

// Without a connection the working calls throw at once instead of waiting for a reply, while
// Quit() does nothing. This holds for a client that never connected and for one that has quit.
void TestPop3Scripted::closedConnection()
{
    Pop3Client client;
    client.Quit(); // never connected: nothing
    QVERIFY_THROWS_EXCEPTION(Pop3Error, client.Login());
    QVERIFY_THROWS_EXCEPTION(Pop3Error, client.CountNewMessages());
    QVERIFY_THROWS_EXCEPTION(Pop3Error, client.RetrieveHeader(1));
    QVERIFY_THROWS_EXCEPTION(Pop3Error, client.DeleteMessage(1));
    QVERIFY_THROWS_EXCEPTION(Pop3Error, client.ListSizes());

    ScriptedServer server;
    server.setMailbox(messages(1));
    QVERIFY(server.listen());
    CONNECT_AND_LOGIN(client, server);
    client.Quit();
    QVERIFY(!client.Failed);
    client.Quit();
    // The second Quit() must not send another QUIT.
    QCOMPARE(server.received().count("QUIT"), 1);
    try {
        client.RetrieveHeader(1);
        QFAIL("no error");
    } catch (const Pop3Error &e) {
        // The code tells a call made after the end apart from a connection that broke during a
        // call.
        QCOMPARE(e.code, Pop3Error::Code::NotConnected);
    }
}

void TestPop3Scripted::listAndUidl()
{
    ScriptedServer server;
    server.setMailbox(messages(3));
    server.setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    client.CountNewMessages();
    const QMap<int, qint64> sizes = client.ListSizes();
    // Message numbers are the keys, sorted and starting at 1.
    QCOMPARE(sizes.keys(), (QList<int>{1, 2, 3}));
    for (int i = 1; i <= 3; ++i)
        QCOMPARE(sizes.value(quint16(i)), qint64(ScriptedServer::crlf(message(i)).size()));
    const QMap<int, QByteArray> ids = client.UniqueIds();
    QCOMPARE(ids.size(), 3);
    // The identifiers have to differ between messages, since they are what tells one message from
    // another.
    QVERIFY(ids.value(1) != ids.value(2));

    ScriptedServer bad;
    // The first line is good and the second is not. The listing fails as a whole: the caller gets
    // an error and not a map that lacks a message.
    bad.on("LIST", ScriptedServer::multi({"1 100", "two hundred"}));
    QVERIFY(bad.listen());
    Pop3Client other;
    CONNECT_AND_LOGIN(other, bad);
    try {
        other.ListSizes();
        QFAIL("no error");
    } catch (const Pop3Error &e) {
        QCOMPARE(e.code, Pop3Error::Code::ProtocolError);
    }
}

// No identifiers is a normal result and not an error. If the capability list is known and lacks
// UIDL, the command is not sent; if CAPA was refused, it is tried and a refusal gives the same
// empty map with the connection still up.
void TestPop3Scripted::uidlNotOffered()
{
    ScriptedServer server;
    server.setMailbox(messages(2));
    server.setCapabilities({"USER", "TOP"});
    QVERIFY(server.listen());
    Pop3Client client;
    CONNECT_AND_LOGIN(client, server);
    QVERIFY(client.UniqueIds().isEmpty());
    QVERIFY(!server.received().contains("UIDL"));

    ScriptedServer refusing;
    refusing.setCapabilities({});
    refusing.on("UIDL", ScriptedServer::err("unknown command"));
    QVERIFY(refusing.listen());
    Pop3Client other;
    CONNECT_AND_LOGIN(other, refusing);
    QVERIFY(other.UniqueIds().isEmpty());
    QVERIFY(other.Connected());
}

void TestPop3Scripted::engineRepliesInOrder()
{
    // The engine as the session window uses it: commands queued at once, replies in order.
    ScriptedServer server;
    server.setMailbox(messages(3));
    server.setCapabilities({"USER", "TOP", "PIPELINING"});
    server.setDelivery(ScriptedServer::Delivery::Coalesced);
    QVERIFY(server.listen());
    Pop3Engine engine;
    QSignalSpy ready(&engine, &Pop3Engine::ready);
    QSignalSpy loggedIn(&engine, &Pop3Engine::loggedIn);
    QSignalSpy closed(&engine, &Pop3Engine::closed);
    QList<Pop3Reply> replies;
    // Collects the replies in the order they are delivered. Only the five commands from LIST to
    // QUIT appear here; those of the connect and login phase do not.
    connect(&engine, &Pop3Engine::replyReceived, this,
            [&](const Pop3Reply &r) { replies.append(r); });
    HostSpec spec;
    QVERIFY(HostSpec::parse(server.hostText(), &spec, nullptr));
    engine.open(spec);
    QVERIFY(ready.wait(5000));
    engine.login("user", "secret");
    QVERIFY(loggedIn.wait(5000));
    QVERIFY(engine.pipelining());
    // enqueue() returns an id that comes back in the reply. The shape has to be right, because it
    // tells the engine whether to read on to the "." line or to stop after the status line.
    const quint64 list = engine.enqueue("LIST", Pop3Engine::Shape::MultiLine);
    // Asks for 6 body lines of a message that has 2, so the whole body comes back.
    const quint64 top = engine.enqueue("TOP 3 6", Pop3Engine::Shape::MultiLine);
    // There is no message 9 among 3, so this is refused. The refusal must use up exactly one
    // reply, so that NOOP still gets its own.
    const quint64 dele = engine.enqueue("DELE 9", Pop3Engine::Shape::SingleLine);
    const quint64 noop = engine.enqueue("NOOP", Pop3Engine::Shape::SingleLine);
    // Called while four commands are still open; they must all be answered before the connection
    // closes.
    engine.quit();
    QVERIFY(closed.wait(5000));
    QCOMPARE(replies.size(), 5);
    QCOMPARE(replies[0].id, list);
    // One line for each of the 3 messages, without the status line or the closing "." line.
    QCOMPARE(replies[0].lines().size(), 3);
    QCOMPARE(replies[1].id, top);
    QCOMPARE(replies[1].body, ScriptedServer::topBody(message(3), 6));
    QCOMPARE(replies[2].id, dele);
    QVERIFY(!replies[2].ok);
    QCOMPARE(replies[3].id, noop);
    QVERIFY(replies[3].ok);
    QCOMPARE(replies[4].command, QByteArray("QUIT"));
    // The CAPA after login shares the round trip of the commands queued at loggedIn(). QUIT
    // never goes out in the pipeline: only once every earlier reply has come.
    QVERIFY(server.reads().contains("CAPA\r\nLIST\r\nTOP 3 6\r\nDELE 9\r\nNOOP\r\n"));
    QVERIFY(server.received().endsWith("NOOP\r\nQUIT\r\n"));
    // An id of 0 means the command was not taken, here because the connection is closed.
    QCOMPARE(engine.enqueue("NOOP", Pop3Engine::Shape::SingleLine), quint64(0));
}

// Sets up a core application without a GUI, which is enough for the sockets and timers used here.
// The moc file is included below because the class with Q_OBJECT is defined in this source file
// and not in a header.
QTEST_GUILESS_MAIN(TestPop3Scripted)
#include "tst_pop3scripted.moc"
