// The session window's request/event client against the scripted server: display lines,
// events, refusals, error replies and failures, the queued "request done".
#include "closedport.h"
#include "pop3/sasl.h"
#include "pop3/sizesessionclient.h"
#include "scriptedserver.h"

#include <QRegularExpression>
#include <QTest>

namespace {

// Everything the client reports, in order, as text.
struct Recorder
{
    // One short text per signal, tagged by kind ("D " display, "LL" list line, "RD" request done).
    // As all signals write to the same list, comparing it checks their order against each other as
    // well as their content.
    QStringList events;
    // Request and error code of each requestDone. Its size is what the tests wait on, and it
    // counts from the Recorder's start: login() leaves 3, so the first request after it is over at
    // 4.
    QList<QPair<int, int>> done;

    // The lambdas keep this and c as plain pointers, so a Recorder has to stay where it was built
    // as long as the client can still emit.
    explicit Recorder(SizeSessionClient *c)
    {
        QObject::connect(c, &SizeSessionClient::display,
                         [this](const QString &l) { events << QStringLiteral("D ") + l; });
        QObject::connect(c, &SizeSessionClient::listBegin, [this] { events << "LB"; });
        // The signal is used without arguments: number and size are read back from the client
        // inside the slot. That works because a connection to a lambda without a context object is
        // direct, so the slot runs before the client moves on to the next line.
        QObject::connect(c, &SizeSessionClient::listLine, [this, c] {
            events << QStringLiteral("LL %1 %2").arg(c->messageNumber()).arg(c->messageSize());
        });
        QObject::connect(c, &SizeSessionClient::listEnd, [this] { events << "LE"; });
        QObject::connect(c, &SizeSessionClient::uidlLine, [this, c] {
            events << QStringLiteral("UL %1 ").arg(c->messageNumber()) +
                          QString::fromLatin1(c->messageUidl());
        });
        QObject::connect(c, &SizeSessionClient::messageBegin,
                         [this, c] { events << QStringLiteral("MB %1").arg(c->messageNumber()); });
        // The text of the line comes from lastResponse(), read during the signal for the same
        // reason as the number and size of a list line.
        QObject::connect(c, &SizeSessionClient::messageLine, [this, c] {
            events << QStringLiteral("ML ") + QString::fromLatin1(c->lastResponse());
        });
        QObject::connect(c, &SizeSessionClient::messageEnd,
                         [this, c] { events << QStringLiteral("ME %1").arg(c->messageNumber()); });
        // The same completion is kept twice: as text in events, for its place among the other
        // signals, and as a pair in done, for waiting and for comparing the codes.
        QObject::connect(c, &SizeSessionClient::requestDone, [this](int r, int e) {
            events << QStringLiteral("RD %1 %2").arg(r).arg(e);
            done << qMakePair(r, e);
        });
    }
};

// Polls cond until it holds or ms have passed, and returns whether it held. QTest::qWait runs the
// event loop between two looks; a plain sleep would let no socket signal and no queued requestDone
// through.
bool waitFor(const std::function<bool()> &cond, int ms = 5000)
{
    QDeadlineTimer deadline(ms);
    while (!cond() && !deadline.hasExpired())
        QTest::qWait(5);
    // Asked once more after the loop, so a condition that came true during the last wait still
    // counts although the deadline has passed.
    return cond();
}

// Two body lines, fewer than the six that "TOP 1 6" asks for, so TOP gives the message to its end.
// The line starting with a dot is there for POP3's dot-stuffing: it has to come out as ".dotted",
// with a single dot.
const QByteArray Msg1 =
    "From: Ann <ann@example.org>\r\nSubject: Hello\r\n\r\nline 1\r\n.dotted\r\n";
// 3015 bytes in all: 13 for the header and the blank line, 3000 for the one long line, 2 for its
// line end. copyOverItsBounds() relies on this being more than 1000.
const QByteArray Msg2 = QByteArray("From: Bob\r\n\r\n") + QByteArray(3000, 'x') + "\r\n";

} // namespace

// Each test builds its own client and Recorder, and its own server where it needs one, so the
// tests share no state and can run alone or in any order. Requests run one at a time: a test
// starts one, then waits for the size of Recorder::done to grow before it starts the next.
class TestSizeSessionClient : public QObject
{
    Q_OBJECT

private:
    // Connect, USER, PASS against the server; true when logged in.
    bool login(SizeSessionClient &c, Recorder &r, ScriptedServer &s)
    {
        // Needs a fresh Recorder on a client that has made no request yet, since the waits below
        // compare done.size() with fixed counts. A call that is refused or not over within 5
        // seconds gives false.
        c.setHost(s.hostText());
        c.setUserName(QStringLiteral("user"));
        c.setPassword(QStringLiteral("secret"));
        // A connection that fails also adds to done and so passes this wait; the USER that follows
        // is then refused, and login() still returns false.
        if (!c.open() || !waitFor([&] { return r.done.size() == 1; }))
            return false;
        if (!c.sendUser() || !waitFor([&] { return r.done.size() == 2; }))
            return false;
        if (!c.sendPass() || !waitFor([&] { return r.done.size() == 3; }))
            return false;
        // A refused PASS completes like an accepted one, only with an error code, so the third
        // wait is passed either way and the client's own state decides. errorReplies() depends on
        // this.
        return c.loggedIn();
    }

private slots:
    // One whole session, from the greeting to a committed QUIT, with its complete event log
    // compared line by line.
    void normalSession()
    {
        ScriptedServer server;
        server.setMailbox({Msg1, Msg2});
        QVERIFY(server.listen());
        SizeSessionClient client;
        Recorder rec(&client);
        QVERIFY(login(client, rec, server));

        QVERIFY(client.sendList());
        QVERIFY(waitFor([&] { return rec.done.size() == 4; }));
        // The number set here is the one the next TOP or DELE uses. It has to be set after the
        // listing, because the list lines go through the same messageNumber().
        client.setMessageNumber(1);
        QVERIFY(client.sendTop());
        QVERIFY(waitFor([&] { return rec.done.size() == 5; }));
        client.setMessageNumber(2);
        QVERIFY(client.sendDele());
        QVERIFY(waitFor([&] { return rec.done.size() == 6; }));
        QVERIFY(client.sendQuit());
        QVERIFY(waitFor([&] { return rec.done.size() == 7; }));

        // Computed from the messages in their CRLF form, so a change to Msg1 or Msg2 needs no new
        // numbers in the expected list lines.
        const qint64 size1 = ScriptedServer::crlf(Msg1).size();
        const qint64 size2 = ScriptedServer::crlf(Msg2).size();
        // In "RD r e" r is the request and e its error, 0 for none. The log shows the numbers: 0
        // connect, 1 USER, 2 PASS, 4 QUIT, 6 LIST, 8 TOP, 9 DELE. Each block runs from the
        // command's display line to its RD line, with the list or message events in between.
        const QStringList expected{
            "D < +OK scripted POP3 ready",
            "RD 0 0",
            "D > USER user",
            "D < +OK",
            "RD 1 0",
            "D > PASS ****",
            "D < +OK",
            "RD 2 0",
            "D > LIST",
            "D < +OK",
            "LB",
            QStringLiteral("LL 1 %1").arg(size1),
            QStringLiteral("LL 2 %1").arg(size2),
            "LE",
            "RD 6 0",
            "D > TOP 1 6",
            "D < +OK",
            "MB 1",
            "ML From: Ann <ann@example.org>",
            "ML Subject: Hello",
            "ML ",
            "ML line 1",
            "ML .dotted",
            "ME 1",
            "RD 8 0",
            "D > DELE 2",
            "D < +OK",
            "RD 9 0",
            "D > QUIT",
            "D < +OK",
            "RD 4 0",
        };
        // The scripted server's status texts vary; compare the status lines by their start.
        QCOMPARE(rec.events.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            // Only entries that are exactly "D < +OK" are compared by their start. The greeting is
            // listed with its full text, so it goes to the exact comparison below.
            if (expected[i] == QLatin1String("D < +OK"))
                QVERIFY2(rec.events[i].startsWith(expected[i]), qPrintable(rec.events[i]));
            else
                QCOMPARE(rec.events[i], expected[i]);
        }
        // The log as a whole is searched, so the password may not turn up in any other event
        // either, not just in the masked PASS line.
        QVERIFY(!rec.events.join('\n').contains("secret"));
        QCOMPARE(server.committedQuits(), 1);
        // Of two messages the one marked by DELE 2 is gone. Had QUIT not been taken as a commit,
        // both would still be there.
        QCOMPARE(server.remaining().size(), 1);
        QVERIFY(!client.connected());
    }

    // The done event never comes from inside the call that started the request.
    void requestDoneIsQueued()
    {
        SizeSessionClient client;
        Recorder rec(&client);
        QVERIFY(client.sendQuit()); // not connected: completes at once, but through the queue
        QCOMPARE(rec.done.size(), 0);
        // No event loop has run since sendQuit(), so the request is still in progress although
        // there was nothing to send. That makes the second sendQuit() below a refusal.
        QVERIFY(client.busy());
        QVERIFY(!client.sendQuit());
        QCOMPARE(client.errorText(), QStringLiteral("Client busy"));
        QVERIFY(waitFor([&] { return rec.done.size() == 1; }));
        // Exactly one completion for two calls: the refused one leaves no event. A QUIT without a
        // connection counts as done without error.
        QCOMPARE(rec.events, QStringList{"RD 4 0"});
        QVERIFY(!client.busy());
    }

    void refusals_data()
    {
        // The state names how far the session is taken before the request. displayLine tells
        // whether the refusal also appears as a display line: true for the rows where a command
        // comes at the wrong stage of the sign-in, false for those about the connection, a busy
        // client or message number 0.
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("request");
        QTest::addColumn<bool>("displayLine");
        QTest::newRow("user when not connected") << "closed"
                                                 << "user" << false;
        QTest::newRow("list when not connected") << "closed"
                                                 << "list" << false;
        QTest::newRow("dele when not connected") << "closed"
                                                 << "dele" << false;
        QTest::newRow("connect when connected") << "greeted"
                                                << "connect" << false;
        QTest::newRow("pass before user") << "greeted"
                                          << "pass" << true;
        QTest::newRow("list before login") << "greeted"
                                           << "list" << true;
        QTest::newRow("top before login") << "greeted"
                                          << "top" << true;
        QTest::newRow("dele before login") << "greeted"
                                           << "dele" << true;
        QTest::newRow("user after login") << "loggedin"
                                          << "user" << true;
        QTest::newRow("pass after login") << "loggedin"
                                          << "pass" << true;
        QTest::newRow("top of message 0") << "loggedin"
                                          << "top0" << false;
        QTest::newRow("list while busy") << "busy"
                                         << "list" << false;
        QTest::newRow("quit while busy") << "busy"
                                         << "quit" << false;
    }
    // Brings the client into the row's state, notes what was reported and sent so far, makes one
    // request that has to be refused, and checks that nothing but the display line, where one is
    // due, was added.
    void refusals()
    {
        QFETCH(QString, state);
        QFETCH(QString, request);
        QFETCH(bool, displayLine);

        ScriptedServer server;
        server.setMailbox({Msg1});
        // Only the "busy" rows send this command; without an answer the TOP stays open for the
        // rest of the test.
        server.on("TOP 1 6", ScriptedServer::stall());
        QVERIFY(server.listen());
        SizeSessionClient client;
        Recorder rec(&client);
        client.setHost(server.hostText());
        client.setUserName(QStringLiteral("user"));
        client.setPassword(QStringLiteral("secret"));
        // The states build on each other: "closed" skips this block and the next, "greeted" stops
        // after it, "loggedin" goes through USER and PASS, and "busy" adds a TOP that never ends.
        if (state != QLatin1String("closed")) {
            QVERIFY(client.open());
            QVERIFY(waitFor([&] { return rec.done.size() == 1; }));
        }
        if (state == QLatin1String("loggedin") || state == QLatin1String("busy")) {
            QVERIFY(client.sendUser());
            QVERIFY(waitFor([&] { return rec.done.size() == 2; }));
            QVERIFY(client.sendPass());
            QVERIFY(waitFor([&] { return rec.done.size() == 3; }));
            QVERIFY(client.loggedIn());
        }
        if (state == QLatin1String("busy")) {
            client.setMessageNumber(1);
            QVERIFY(client.sendTop()); // stalls: stays in progress
            // Waits until the command has reached the server. Otherwise it could arrive after
            // commandsBefore is taken and look like a command sent by the refused request.
            QVERIFY(waitFor([&] { return server.commands().contains("TOP 1 6"); }));
        }
        const int doneBefore = int(rec.done.size());
        const int eventsBefore = int(rec.events.size());
        const int commandsBefore = int(server.commands().size());

        // Set for every request, so that message number 0 is a possible ground for refusal in the
        // "top0" row alone.
        client.setMessageNumber(request == QLatin1String("top0") ? 0 : 1);
        // Starts as true so that a request name in the table that matches no branch fails the test
        // instead of passing as refused.
        bool accepted = true;
        if (request == QLatin1String("connect"))
            accepted = client.open();
        else if (request == QLatin1String("user"))
            accepted = client.sendUser();
        else if (request == QLatin1String("pass"))
            accepted = client.sendPass();
        else if (request == QLatin1String("list"))
            accepted = client.sendList();
        else if (request.startsWith(QLatin1String("top")))
            accepted = client.sendTop();
        else if (request == QLatin1String("dele"))
            accepted = client.sendDele();
        else if (request == QLatin1String("quit"))
            accepted = client.sendQuit();
        QVERIFY(!accepted);
        QVERIFY(!client.errorText().isEmpty());
        // Gives the event loop time to deliver a completion or a command that was wrongly queued;
        // without it the counts below would be compared too early to notice.
        QTest::qWait(50);
        QCOMPARE(rec.done.size(), doneBefore); // a refused request never completes
        QCOMPARE(server.commands().size(), commandsBefore);
        // The display line has to be the only new event and has to carry the same text as
        // errorText().
        if (displayLine)
            QCOMPARE(rec.events.mid(eventsBefore),
                     QStringList{QStringLiteral("D ") + client.errorText()});
        else
            QCOMPARE(rec.events.size(), eventsBefore);
    }

    // Error replies are logged and done with 500; the sequence after a refused PASS is refused.
    void errorReplies()
    {
        ScriptedServer server;
        server.setMailbox({Msg1});
        // login() sends the password "secret", so this makes the server refuse its PASS while
        // connect and USER still succeed.
        server.setCredentials("user", "other");
        server.on("TOP 1 6", ScriptedServer::err("no such message"));
        QVERIFY(server.listen());
        SizeSessionClient client;
        Recorder rec(&client);
        QVERIFY(!login(client, rec, server));
        QCOMPARE(rec.done.last(), qMakePair(2, 500));
        // The last event is the "RD" of the PASS, so the server's refusal stands right before it.
        QVERIFY(rec.events.at(rec.events.size() - 2).startsWith("D < -ERR"));
        QVERIFY(!client.sendList()); // not logged in: one display line
        QVERIFY(rec.events.last().startsWith("D LIST not allowed"));

        // From here the server accepts the password. The client may start again with USER on the
        // same connection, and done goes on from 3, because the refused LIST added nothing to it.
        server.setCredentials("user", "secret");
        QVERIFY(client.sendUser());
        QVERIFY(waitFor([&] { return rec.done.size() == 4; }));
        QVERIFY(client.sendPass());
        QVERIFY(waitFor([&] { return rec.done.size() == 5; }));
        QVERIFY(client.loggedIn());
        client.setMessageNumber(1);
        QVERIFY(client.sendTop());
        QVERIFY(waitFor([&] { return rec.done.size() == 6; }));
        // 500 is the server's refusal of the request; the connection and the login outlast it,
        // unlike the 501 of a failure in connectFailed() and errorGreeting().
        QCOMPARE(rec.done.last(), qMakePair(8, 500));
        QVERIFY(!rec.events.join('\n').contains("MB 1")); // no message events for a refusal
        QVERIFY(client.connected());
    }

    void connectFailed()
    {
        const ClosedPort closed;
        QVERIFY(closed.isValid());
        SizeSessionClient client;
        Recorder rec(&client);
        client.setHost(closed.hostText());
        // open() accepts the request even though nothing will answer: a failed connection is no
        // refusal of the call but is told later, through requestDone with 501.
        QVERIFY(client.open());
        QVERIFY(waitFor([&] { return rec.done.size() == 1; }));
        QCOMPARE(rec.events, QStringList{"RD 0 501"});
        QVERIFY(!client.connected());
        QVERIFY(!client.sendUser());
        QCOMPARE(client.errorText(), QStringLiteral("Not connected"));
    }

    void errorGreeting()
    {
        ScriptedServer server;
        server.setGreeting("-ERR go away");
        QVERIFY(server.listen());
        SizeSessionClient client;
        Recorder rec(&client);
        client.setHost(server.hostText());
        QVERIFY(client.open());
        QVERIFY(waitFor([&] { return rec.done.size() == 1; }));
        // An -ERR greeting is displayed like any reply, but it ends the connect request with 501
        // rather than the 500 an -ERR gives later in the session, and the connection does not stay
        // up.
        QCOMPARE(rec.events, (QStringList{"D < -ERR go away", "RD 0 501"}));
        QVERIFY(!client.connected());
    }

    // The connection dropping in the middle of a reply ends the request with a failure; a
    // QUIT whose reply never comes reports that the deletions were not committed.
    void droppedConnection_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<int>("request");
        QTest::newRow("list cut off") << QByteArray("LIST") << int(SizeSessionClient::RequestList);
        QTest::newRow("quit unanswered")
            << QByteArray("QUIT") << int(SizeSessionClient::RequestQuit);
    }
    void droppedConnection()
    {
        QFETCH(QByteArray, command);
        QFETCH(int, request);
        ScriptedServer server;
        server.setMailbox({Msg1, Msg2});
        // The 9 is the number of bytes sent before the close: "+OK" and its line end take 5, "1
        // 12" the other 4. The connection so drops inside the first list line, after a good status
        // line. For QUIT the server closes without a byte of reply.
        server.on(command, command == "LIST" ? ScriptedServer::closeAfter("+OK\r\n1 120\r\n", 9)
                                             : ScriptedServer::close());
        QVERIFY(server.listen());
        SizeSessionClient client;
        Recorder rec(&client);
        QVERIFY(login(client, rec, server));
        QVERIFY(request == SizeSessionClient::RequestList ? client.sendList() : client.sendQuit());
        QVERIFY(waitFor([&] { return rec.done.size() == 4; }));
        QCOMPARE(rec.done.last(), qMakePair(request, int(SizeSessionClient::ErrorFailed)));
        // A listing that was cut off must not report its end, or a reader of the events would take
        // the partial list for the full one.
        QVERIFY(!rec.events.contains("LE"));
        QVERIFY(!client.connected());
        // The server has closed without finishing a QUIT, so no deletion may count as committed.
        QCOMPARE(server.committedQuits(), 0);
    }

    // Strict replies in the session window too: a lower-case "-err" is a refusal (it used to be
    // a success, so "Message n deleted" stood for a DELE the server refused); a line that is no
    // status line, or a reply longer than the one line due, ends the connection without QUIT.
    void strictReplies_data()
    {
        // ErrorReply goes with a connection that stays usable, ErrorFailed with one that is given
        // up.
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("stillConnected");
        QTest::newRow("-ERR") << QByteArray("-ERR locked\r\n") << int(SizeSessionClient::ErrorReply)
                              << true;
        QTest::newRow("lower-case -err")
            << QByteArray("-err locked\r\n") << int(SizeSessionClient::ErrorReply) << true;
        QTest::newRow("garbage") << QByteArray("done, I think\r\n")
                                 << int(SizeSessionClient::ErrorFailed) << false;
        // The first line alone would be a success. What makes this a failure is the text behind
        // it, which no longer lets replies be matched to commands.
        QTest::newRow("multi-line where one line is due")
            << QByteArray("+OK\r\nFrom: x\r\n.\r\n") << int(SizeSessionClient::ErrorFailed)
            << false;
        QTest::newRow("two replies")
            << QByteArray("+OK\r\n+OK\r\n") << int(SizeSessionClient::ErrorFailed) << false;
    }
    void strictReplies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, error);
        QFETCH(bool, stillConnected);
        ScriptedServer server;
        server.setMailbox({Msg1, Msg2});
        // Takes the place of the server's own DELE handling, so message 1 is not marked in its
        // mailbox whatever the reply says. The last check of the test builds on that.
        server.on("DELE 1", ScriptedServer::raw(reply));
        QVERIFY(server.listen());
        SizeSessionClient client;
        Recorder rec(&client);
        QVERIFY(login(client, rec, server));
        client.setMessageNumber(1);
        QVERIFY(client.sendDele());
        QVERIFY(waitFor([&] { return rec.done.size() == 4; }));
        QCOMPARE(rec.done.last(), qMakePair(int(SizeSessionClient::RequestDele), error));
        QCOMPARE(client.connected(), stillConnected);
        // Accepted in every row: on a lost connection QUIT completes through the queue without
        // sending anything, as in requestDoneIsQueued(). The wait for the fifth completion thus
        // fits both outcomes.
        QVERIFY(client.sendQuit());
        QVERIFY(waitFor([&] { return rec.done.size() == 5; }));
        // QUIT is on the wire exactly when the connection was kept; after a broken reply none may
        // reach the server.
        QCOMPARE(server.received().contains("QUIT"), stillConnected);
        QCOMPARE(server.remaining().size(), 2);
    }

    // Server text is untrusted: a display line is one capped line of plain text.
    void hostileStatusLine()
    {
        ScriptedServer server;
        server.setGreeting("+OK " + QByteArray(5000, 'A') + "\x1b[31m");
        QVERIFY(server.listen());
        SizeSessionClient client;
        Recorder rec(&client);
        client.setHost(server.hostText());
        QVERIFY(client.open());
        QVERIFY(waitFor([&] { return rec.done.size() == 1; }));
        QCOMPARE(rec.done.first(), qMakePair(0, 0));
        const QString line = rec.events.first();
        // 2 for the Recorder's "D ", 2 for the client's "< " and at most 512 for the server's
        // text, so 516 of the more than 5000 characters sent.
        QVERIFY(line.size() <= 2 + 2 + 512);
        QVERIFY(!line.contains(QChar(0x1b)));
    }

    // The listing of a full mailbox (65535 messages, over a megabyte) comes through whole.
    void fullMailboxListing()
    {
        QList<QByteArray> lines;
        // The size has 13 digits, far above 4,294,967,295, so it comes through only if sizes are
        // held in more than 32 bits.
        for (int n = 1; n <= 65535; ++n)
            lines << QByteArray::number(n) + " 1234567890123";
        ScriptedServer server;
        server.on("LIST", ScriptedServer::multi(lines));
        QVERIFY(server.listen());
        SizeSessionClient client;
        Recorder rec(&client);
        QVERIFY(login(client, rec, server));
        int listed = 0;
        connect(&client, &SizeSessionClient::listLine, [&] { ++listed; });
        QVERIFY(client.sendList());
        // Longer than the usual 5 seconds, as every one of the 65,535 lines also goes through the
        // Recorder.
        QVERIFY(waitFor([&] { return rec.done.size() == 4; }, 30000));
        QCOMPARE(rec.done.last(), qMakePair(6, 0));
        QCOMPARE(listed, 65535);
        // The client keeps the values of the last list line after the request is over, so they can
        // still be read here.
        QCOMPARE(client.messageNumber(), 65535);
        QCOMPARE(client.messageSize(), Q_INT64_C(1234567890123));
    }

    // A long listing comes in slices over several turns of the event loop: every line in
    // order, the end event, then the request's end; a server that closes right after the whole
    // reply loses none of it, and the lost connection is told after the request's end.
    void longListingInSlices_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<bool>("closeAfter");
        QTest::newRow("LIST") << QByteArray("LIST") << false;
        QTest::newRow("UIDL") << QByteArray("UIDL") << false;
        QTest::newRow("LIST, then the server closes") << QByteArray("LIST") << true;
        QTest::newRow("UIDL, then the server closes") << QByteArray("UIDL") << true;
    }
    void longListingInSlices()
    {
        QFETCH(QByteArray, command);
        QFETCH(bool, closeAfter);
        const bool list = command == "LIST";
        // More than 65,535, so a line count or message number held in 16 bits would show up as
        // missing or wrong lines.
        constexpr int Count = 70000;
        QByteArray reply = "+OK\r\n";
        QStringList expected;
        for (int n = 1; n <= Count; ++n) {
            reply += QByteArray::number(n) +
                     (list ? " " + QByteArray::number(n * 3) : " id-" + QByteArray::number(n)) +
                     "\r\n";
            // The UIDL text uses %1 twice and arg() fills both places: for 5 the expected event is
            // "UL 5 id-5". For LIST the size is three times the number, so 5 gives "LL 5 15".
            expected << (list ? QStringLiteral("LL %1 %2").arg(n).arg(n * 3)
                              : QStringLiteral("UL %1 id-%1").arg(n));
        }
        reply += ".\r\n";
        ScriptedServer server;
        // With closeAfter the cut is set at the full length of the reply: the server sends
        // everything, the final dot line included, and closes at once.
        server.on(command, closeAfter ? ScriptedServer::closeAfter(reply, int(reply.size()))
                                      : ScriptedServer::raw(reply));
        QVERIFY(server.listen());
        SizeSessionClient client;
        Recorder rec(&client);
        QVERIFY(login(client, rec, server));
        int lost = 0;
        // Written into the Recorder's list too, so that its place among the other events can be
        // checked below.
        connect(&client, &SizeSessionClient::connectionLost, [&] {
            rec.events << "lost";
            ++lost;
        });
        // Drops the login's events only. done is left as it is, which is why the wait below still
        // expects 4.
        rec.events.clear();
        QVERIFY(list ? client.sendList() : client.sendUidl());
        QVERIFY(waitFor([&] { return rec.done.size() == 4; }, 30000));
        QCOMPARE(rec.done.last(), qMakePair(list ? 6 : 13, 0));
        // The loss may be told after the request's end, so it needs a wait of its own before the
        // events are looked at.
        if (closeAfter)
            QVERIFY(waitFor([&] { return lost == 1; }));
        QStringList lines = rec.events.filter(QRegularExpression(list ? "^LL " : "^UL "));
        QCOMPARE(lines.size(), Count);
        QCOMPARE(lines, expected);
        // The end of the listing before the request's end (a lost connection may be told
        // before that: the request's end is queued).
        const qsizetype end = rec.events.indexOf(list ? QStringLiteral("LE") : expected.last());
        // The Recorder has no end event for UIDL, so there the last id line marks the end.
        // indexOf() gives -1 when it is missing, and the command's display line comes before it,
        // so a valid place is above 0.
        QVERIFY(end > 0);
        QStringList after = rec.events.mid(end + 1);
        // With the loss taken out, wherever it came, the request's end has to be the one thing
        // left after the listing.
        after.removeAll(QStringLiteral("lost"));
        QCOMPARE(after, QStringList{QStringLiteral("RD %1 0").arg(list ? 6 : 13)});
        QCOMPARE(int(rec.events.count(QStringLiteral("lost"))), closeAfter ? 1 : 0);
        QVERIFY(!client.busy());
    }

    // The session window's token sign-in on the wire: "AUTH X", the "+", the response alone on
    // its line; a refused token's challenge answered with an empty line (ErrorReply, the token's
    // status in errorText); a server that takes AUTH before the response, or does not offer the
    // mechanism, ends the connection. The display shows the AUTH with the response masked.
    void tokenSignIn_data()
    {
        QTest::addColumn<QByteArray>("mechanism");
        QTest::addColumn<QByteArray>("sasl");
        QTest::addColumn<QByteArray>("afterAuth");     // the answer to "AUTH X"
        QTest::addColumn<QByteArray>("afterResponse"); // the answer to the response line
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("errorText");
        // Both token mechanisms are on offer here, so these rows depend on the server's answers
        // alone; the last row offers PLAIN only.
        const QByteArray offered = "SASL PLAIN XOAUTH2 OAUTHBEARER";
        QTest::newRow("xoauth2") << QByteArray("XOAUTH2") << offered << QByteArray("+ \r\n")
                                 << QByteArray("+OK Logged in.\r\n") << 0 << QString();
        QTest::newRow("oauthbearer") << QByteArray("OAUTHBEARER") << offered << QByteArray("+\r\n")
                                     << QByteArray("+OK Logged in.\r\n") << 0 << QString();
        // The challenge is base64 of a JSON text with status 401. The client answers it with an
        // empty line, the server then sends its -ERR, and errorText joins the two: the -ERR text
        // first, the status in brackets behind it.
        QTest::newRow("refused")
            << QByteArray("XOAUTH2") << offered << QByteArray("+ \r\n")
            << "+ " + QByteArray(R"({"status":"401","schemes":"bearer"})").toBase64() + "\r\n"
            << 500 << "Authentication failed. (token status: 401)";
        QTest::newRow("accepted before the response")
            << QByteArray("XOAUTH2") << offered << QByteArray("+OK Logged in.\r\n") << QByteArray()
            << 501 << QString();
        // The empty answers mean that the server is given no handler and that the test expects
        // neither an AUTH nor a response line from the client.
        QTest::newRow("not offered") << QByteArray("OAUTHBEARER") << QByteArray("SASL PLAIN")
                                     << QByteArray() << QByteArray() << 501 << QString();
    }
    // Plays one sign-in per row and compares three views of it: the completion code, what the
    // display and errorText show, and the exact bytes the server received.
    void tokenSignIn()
    {
        QFETCH(QByteArray, mechanism);
        QFETCH(QByteArray, sasl);
        QFETCH(QByteArray, afterAuth);
        QFETCH(QByteArray, afterResponse);
        QFETCH(int, error);
        QFETCH(QString, errorText);
        // 604 bytes, so the response becomes one very long line. It still has to arrive in one
        // piece, as the comparison of the received bytes shows.
        const QByteArray token = "tok." + QByteArray(600, 'q');
        const QByteArray response = mechanism == "XOAUTH2"
                                        ? Sasl::xoauth2Response("user", token)
                                        : Sasl::oauthBearerResponse("user", token);
        ScriptedServer server;
        server.setMailbox({Msg1});
        server.setCapabilities({"USER", "TOP", "UIDL", sasl});
        if (!afterAuth.isEmpty())
            server.on("AUTH " + mechanism, ScriptedServer::raw(afterAuth));
        if (!afterResponse.isEmpty())
            server.on(response, ScriptedServer::raw(afterResponse));
        // The empty command is the line with which the client answers a refused token's challenge;
        // this reply is what ends the sign-in in the "refused" row.
        server.on("", ScriptedServer::err("Authentication failed."));
        QVERIFY(server.listen());
        SizeSessionClient client;
        Recorder rec(&client);
        client.setHost(server.hostText());
        client.setUserName(QStringLiteral("user"));
        client.setAccessToken(token, mechanism);
        QVERIFY(client.open());
        QVERIFY(waitFor([&] { return rec.done.size() == 1; }));
        QVERIFY(client.sendAuth());
        QVERIFY(waitFor([&] { return rec.done.size() == 2; }));
        QCOMPARE(rec.done.last(), qMakePair(int(SizeSessionClient::RequestAuth), error));
        QCOMPARE(client.loggedIn(), error == 0);
        // Holds in all rows, also in "not offered", where the display shows the AUTH although the
        // server never receives one.
        QVERIFY(rec.events.contains("D > AUTH " + QString::fromLatin1(mechanism) + " ****"));
        const QByteArray shown = rec.events.join('\n').toLatin1() + client.errorText().toLatin1();
        // Pieces of 40 characters are searched for rather than the whole values, so a token or
        // response that was cut short before being displayed is found too.
        QVERIFY(!shown.contains(token.left(40)) && !shown.contains(response.mid(16, 40)));
        // The whole conversation, built up by row. "refused" gives CAPA, AUTH XOAUTH2, the
        // response and an empty line; "not offered" stays at CAPA. After a success the client asks
        // for the capabilities a second time.
        QByteArray expected = "CAPA\r\n";
        if (!afterAuth.isEmpty())
            expected += "AUTH " + mechanism + "\r\n";
        if (!afterResponse.isEmpty())
            expected += response + "\r\n";
        if (error == 0) {
            expected += "CAPA\r\n";
            QVERIFY(rec.events.contains("D < +OK Logged in."));
        } else if (error == 500) {
            expected += "\r\n";
            QCOMPARE(client.errorText(), errorText);
            QVERIFY(client.connected());
        } else {
            QVERIFY(!client.connected());
        }
        // Retried, because the client may be done before the server has read the last bytes, such
        // as the second CAPA.
        QTRY_COMPARE(server.received(), expected);
    }

    void uidl()
    {
        ScriptedServer server;
        server.setMailbox({Msg1, Msg2});
        QVERIFY(server.listen());
        SizeSessionClient client;
        Recorder rec(&client);
        QVERIFY(login(client, rec, server));
        QVERIFY(client.sendUidl());
        QVERIFY(waitFor([&] { return rec.done.size() == 4; }));
        QCOMPARE(rec.done.last(), qMakePair(13, 0));
        // Only the id lines are kept. The two ids must differ, as an id that was the same for both
        // messages could not tell them apart.
        const QStringList ids = rec.events.filter(QRegularExpression("^UL "));
        QCOMPARE(ids.size(), 2);
        QVERIFY(ids[0].startsWith("UL 1 ") && ids[1].startsWith("UL 2 "));
        QVERIFY(ids[0] != ids[1]);
    }

    // A copy the client could not take in whole (a line over the reply's bounds, a reply over
    // the bound asked for) is no copy: refused, nothing in CopyBody, and the session goes on.
    // Any message a count can name is copied: the hand deletion of the session window keeps a
    // copy of message 70,000 as of message 1, or it would never be deleted.
    void copyPastSixteenBits()
    {
        constexpr int Count = 70000;
        QList<QByteArray> mailbox(Count, Msg1);
        // Only the last message differs from the rest. A number cut to 16 bits would turn 70,000
        // into 4,464 and fetch a Msg1, which the comparison of the body below would show.
        mailbox[Count - 1] = Msg2;
        ScriptedServer server;
        server.setMailbox(mailbox);
        QVERIFY(server.listen());
        SizeSessionClient client;
        Recorder rec(&client);
        QVERIFY(login(client, rec, server));
        client.setMessageNumber(Count);
        // The command text is passed in whole, in addition to the message number set above. With
        // -1 as the bound the 3015 bytes of Msg2 are taken, while copyOverItsBounds() has them
        // refused with 1000.
        QVERIFY2(client.sendCopy("RETR 70000", -1), qPrintable(client.errorText()));
        QVERIFY(waitFor([&] { return rec.done.size() == 4; }));
        QCOMPARE(rec.done.last(), qMakePair(int(SizeSessionClient::RequestCopy), 0));
        // As the reply carries it: from the status line's LF to the final "." line.
        QCOMPARE(client.copyBody(), "\n" + Msg2 + ".\r\n");
        QVERIFY(server.commands().contains("RETR 70000"));
    }

    void copyOverItsBounds_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<qint64>("bound");
        // The added line of 70,000 characters is over 65,536. With -1 as the bound, the line's
        // length is the only ground for refusal in this row.
        QTest::newRow("line over 64 KiB") << Msg1 + QByteArray(70000, 'a') + "\r\n" << qint64(-1);
        // 3015 bytes against a bound of 1000, with no line near 64 KiB, so here the size of the
        // whole reply decides.
        QTest::newRow("longer than the bound") << Msg2 << qint64(1000);
    }

    void copyOverItsBounds()
    {
        QFETCH(QByteArray, message);
        QFETCH(qint64, bound);
        ScriptedServer server;
        server.setMailbox({message, Msg1});
        QVERIFY(server.listen());
        SizeSessionClient client;
        Recorder rec(&client);
        QVERIFY(login(client, rec, server));
        client.setMessageNumber(1);
        QVERIFY(client.sendCopy("RETR 1", bound));
        QVERIFY(waitFor([&] { return rec.done.size() == 4; }));
        QCOMPARE(rec.done.last().first, int(SizeSessionClient::RequestCopy));
        // ErrorReply and not ErrorFailed: the client gives up the copy but not the connection,
        // which the DELE and QUIT below then use.
        QCOMPARE(rec.done.last().second, int(SizeSessionClient::ErrorReply));
        QVERIFY(client.copyBody().isEmpty());
        client.setMessageNumber(2);
        // Also shows that the rest of the refused reply was not left over: a leftover line would
        // be read as the answer to this DELE.
        QVERIFY(client.sendDele());
        QVERIFY(waitFor([&] { return rec.done.size() == 5; }));
        QCOMPARE(rec.done.last(), qMakePair(int(SizeSessionClient::RequestDele), 0));
        QVERIFY(client.sendQuit());
        QVERIFY(waitFor([&] { return rec.done.size() == 6; }));
        QCOMPARE(server.committedQuits(), 1);
        // Message 2 was deleted on purpose, and the one that could not be copied is still in the
        // mailbox, unchanged.
        QCOMPARE(server.remaining(), QList<QByteArray>{message});
    }
};

// Runs the tests under a QCoreApplication: the event loop that sockets and queued signals need is
// there, but no display is required.
QTEST_GUILESS_MAIN(TestSizeSessionClient)
#include "tst_sizesessionclient.moc"
