// The opening every session shares (connect, the certificate question, login, the count),
// against the scripted server for the wire and its faults and a real Dovecot for certificates,
// with a front end that records what the user would see.
#include "closedport.h"
#include "dovecotfixture.h"
#include "scriptedserver.h"

#include "blockingwait.h"
#include "filter/sessionopening.h"
#include "pop3/pop3session.h"

#include <QCryptographicHash>
#include <QTest>

#include <functional>

namespace {

// The tests compare whole event lists, so this text must match what the opening shows, character
// by character.
const QString Wait = QStringLiteral("Wait a moment, please...");
const QString NotConnected = QStringLiteral("Quell Mail (Not connected)");

// Turns each callback into one prefixed line in a single list. Comparing that list checks the
// texts, their order and the absence of further calls at once.
class RecordingUi : public SessionUi
{
public:
    QStringList events;
    // Answers the certificate question. Left unset, the answer is no, so a test that forgets it
    // cannot accept a certificate by accident.
    std::function<bool(const QString &, const Pop3Error &)> onTrust;

    void setStatus(const QString &text) override { events << QStringLiteral("status:") + text; }
    void setTooltip(const QString &text) override { events << QStringLiteral("tip:") + text; }
    bool trustCertificate(const QString &hostKey, const Pop3Error &error) override
    {
        events << QStringLiteral("trust:") + hostKey;
        return onTrust ? onTrust(hostKey, error) : false;
    }
    void connectFailed(const QString &text, const Pop3Error &) override
    {
        // The error object is not recorded; a reason shows up here just as far as the text carries
        // it.
        events << QStringLiteral("connectFailed:") + text;
    }
    void loginRefused(const QString &text, const Pop3Error &) override
    {
        events << QStringLiteral("loginRefused:") + text;
    }
    void tlsSpoken(const QString &hostKey) override
    {
        events << QStringLiteral("tlsSpoken:") + hostKey;
    }
};

// With LAST answering 1, messages 2 and 3 are new, which gives the "2 new msg(s) of 3" in the
// table.
QList<QByteArray> threeMessages()
{
    return {"From: a@x.org\r\n\r\nbody\r\n", "From: b@x.org\r\n\r\nbody\r\n",
            "From: c@x.org\r\n\r\nbody\r\n"};
}

} // namespace

// Each test opens a session through SessionOpening and checks three sides of it: the outcome, the
// events the front end received, and the state of the connection or the commands the server saw.
// The servers, clients and front ends are local to a test or row, so no state passes between them
// and their order does not matter.
class TestSessionOpening : public QObject
{
    Q_OBJECT
private slots:
    void scripted_data();
    void scripted();
    void countLineWrong();
    void connectionRefused();
    void untrustedCertificate_data();
    void untrustedCertificate();
};

// Fault: what the server does differently from a good mailbox with user/secret.
enum class Fault
{
    None,
    WrongPassword,
    UnknownUser,
    GreetingRefused,
    LastRefused,
    PlainOnly, // no STLS while the account requires TLS
};

// One row for each fault, plus one without count and texts. Fault and outcome travel as int, and
// scripted() casts back the same way, so both sides must keep to these enums.
void TestSessionOpening::scripted_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("statusTexts");
    QTest::addColumn<bool>("count");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QList<QByteArray>>("wire"); // the commands the server saw, in order

    const auto ok = int(SessionOpening::Outcome::LoggedIn);
    // A good login asks for the capabilities twice, before USER and again after PASS is accepted.
    // Rows that count add STAT and LAST behind it.
    const QList<QByteArray> login{"CAPA", "USER user", "PASS secret", "CAPA"};
    QTest::newRow("logged in, counted")
        << int(Fault::None) << true << true << ok
        << QStringList{"status:" + Wait, "tip:" + Wait, "loggedIn",
                       "status:You have 2 new msg(s) of 3", "tip:You have 2 new msg(s) of 3"}
        << login + QList<QByteArray>{"STAT", "LAST"};
    // A refused LAST does not fail the session: the outcome is still a login, the total still
    // comes from STAT, and the new count falls to 0.
    QTest::newRow("LAST refused: none new")
        << int(Fault::LastRefused) << true << true << ok
        << QStringList{"status:" + Wait, "tip:" + Wait, "loggedIn",
                       "status:You have 0 new msg(s) of 3", "tip:You have 0 new msg(s) of 3"}
        << login + QList<QByteArray>{"STAT", "LAST"};
    // Without the texts and the count the callback is the sole event, and nothing follows the
    // second CAPA on the wire.
    QTest::newRow("no count, no texts")
        << int(Fault::None) << false << false << ok << QStringList{"loggedIn"} << login;
    // After the refusal the waiting text is taken back: the status is emptied and the tooltip says
    // not connected. No second CAPA follows a refused PASS.
    QTest::newRow("password refused")
        << int(Fault::WrongPassword) << true << true << int(SessionOpening::Outcome::LoginRefused)
        << QStringList{"status:" + Wait, "tip:" + Wait, "loginRefused:Unauthorized access...",
                       "status:", "tip:" + NotConnected}
        << QList<QByteArray>{"CAPA", "USER user", "PASS wrong"};
    QTest::newRow("user refused: no PASS")
        << int(Fault::UnknownUser) << true << true << int(SessionOpening::Outcome::LoginRefused)
        << QStringList{"status:" + Wait, "tip:" + Wait, "loginRefused:Unauthorized access...",
                       "status:", "tip:" + NotConnected}
        << QList<QByteArray>{"CAPA", "USER nobody"};
    // The server turns the client away in its first line, so this counts as a failed connect and
    // the command list stays empty.
    QTest::newRow("greeting refused")
        << int(Fault::GreetingRefused) << true << true
        << int(SessionOpening::Outcome::ConnectFailed)
        << QStringList{"status:" + Wait, "tip:" + Wait,
                       "connectFailed:Connect failed. Maybe the server is down or not responding.",
                       "status:", "tip:" + NotConnected}
        << QList<QByteArray>{};
    // The capabilities have to be asked for to learn that STLS is missing; USER and PASS must not
    // follow. The front end is told nothing here, so the caller learns of it through the outcome
    // alone.
    QTest::newRow("TLS required, none offered: nothing sent")
        << int(Fault::PlainOnly) << false << true << int(SessionOpening::Outcome::NoTls)
        << QStringList{} << QList<QByteArray>{"CAPA"};
}

void TestSessionOpening::scripted()
{
    QFETCH(int, fault);
    QFETCH(bool, statusTexts);
    QFETCH(bool, count);
    QFETCH(int, outcome);
    QFETCH(QStringList, events);
    QFETCH(QList<QByteArray>, wire);

    ScriptedServer server;
    server.setMailbox(threeMessages());
    // With -1 the server refuses LAST; with 1 the first of the three messages counts as read.
    server.setLast(fault == int(Fault::LastRefused) ? -1 : 1);
    if (fault == int(Fault::UnknownUser))
        server.on("USER nobody", ScriptedServer::err("no such user"));
    if (fault == int(Fault::GreetingRefused))
        server.setGreeting("-ERR busy");
    QVERIFY(server.listen());

    CleanAccount account;
    account.host = server.hostText();
    account.user = fault == int(Fault::UnknownUser) ? "nobody" : "user";
    account.password = fault == int(Fault::WrongPassword) ? "wrong" : "secret";
    // Just this row demands TLS. The step below is set to refuse without TLS in all rows, yet the
    // others log in over a plain connection because their account does not require it.
    account.trust.requireTls = fault == int(Fault::PlainOnly);

    Pop3Session client;
    client.setTimeout(5000);
    RecordingUi ui;
    SessionOpening opening(client, ui);
    SessionOpening::Steps steps;
    steps.statusTexts = statusTexts;
    steps.count = count;
    steps.refuseWithoutTls = true;
    // Written into the same list as the front end's events, so its place there shows that the
    // callback runs after the waiting text and before the count is told.
    steps.loggedIn = [&] { ui.events << QStringLiteral("loggedIn"); };
    // open() reports through callbacks; waitBlocking turns them into a return value for done and
    // an exception for failed.
    QCOMPARE(int(waitBlocking<SessionOpening::Outcome>(
                 [&](auto done, auto failed) { opening.open(account, steps, done, failed); })),
             outcome);
    QCOMPARE(ui.events, events);
    // Compared before quit() below, which is why no expected list ends in QUIT.
    QCOMPARE(server.commands(), wire);
    if (outcome == int(SessionOpening::Outcome::LoggedIn)) {
        QVERIFY(client.connected());
        // Without the count step no STAT is sent, so the session's total stays 0 although the
        // mailbox holds three messages.
        QCOMPARE(client.messageCount(), count ? 3 : 0);
        QCOMPARE(opening.newCount(), count && fault == int(Fault::None) ? 2 : 0);
        waitBlockingDone([&](auto done, auto) { client.quit(done); });
        QVERIFY(!client.failed());
    } else {
        // Closed without QUIT: a refused session commits nothing.
        QVERIFY(!client.connected());
        // The server notices the closed connection a little later than the client, so this waits
        // for it instead of checking once.
        QTRY_COMPARE(server.openConnections(), 0);
        QVERIFY(!server.commands().contains("QUIT"));
    }
}

// A STAT reply without a count after an accepted login: the step throws like the client, the
// connection is closed without QUIT, and nothing says "You have".
void TestSessionOpening::countLineWrong()
{
    ScriptedServer server;
    server.setMailbox(threeMessages());
    // The first field should be the number of messages; "many" cannot be read as one.
    server.on("STAT", ScriptedServer::ok("many 120"));
    QVERIFY(server.listen());
    CleanAccount account;
    account.host = server.hostText();
    account.user = "user";
    account.password = "secret";
    Pop3Session client;
    client.setTimeout(5000);
    RecordingUi ui;
    SessionOpening opening(client, ui);
    bool thrown = false;
    try {
        // Default steps: the texts and the count are on, as the events checked below and the STAT
        // that fails here show.
        waitBlocking<SessionOpening::Outcome>(
            [&](auto done, auto failed) { opening.open(account, {}, done, failed); });
    } catch (const Pop3Error &) {
        thrown = true;
    }
    QVERIFY(thrown);
    QVERIFY(client.failed());
    QVERIFY(!client.connected());
    // Neither a refusal nor a connect failure is reported, and the waiting text is not taken back.
    // The exception is the caller's one sign, so clearing the display is left to the caller.
    QCOMPARE(ui.events, (QStringList{"status:" + Wait, "tip:" + Wait}));
    QTRY_COMPARE(server.openConnections(), 0);
    QVERIFY(!server.commands().contains("QUIT"));
}

// Nobody listens: the connect failure is told once, no certificate is asked about, and the
// status keeps the front end's text when the step is told so (the clean by size).
void TestSessionOpening::connectionRefused()
{
    ClosedPort closed;
    QVERIFY(closed.isValid());
    CleanAccount account;
    account.host = closed.hostText();
    account.user = "user";
    account.password = "secret";
    Pop3Session client;
    RecordingUi ui;
    SessionOpening opening(client, ui);
    SessionOpening::Steps steps;
    // With the default, an empty status would come between the failure and the last tooltip, as in
    // the greeting row of the table. Here that one event is missing, while the tooltip still
    // changes.
    steps.clearStatusOnFailure = false;
    bool called = false;
    steps.loggedIn = [&] { called = true; };
    QCOMPARE(waitBlocking<SessionOpening::Outcome>(
                 [&](auto done, auto failed) { opening.open(account, steps, done, failed); }),
             SessionOpening::Outcome::ConnectFailed);
    QCOMPARE(ui.events,
             (QStringList{"status:" + Wait, "tip:" + Wait,
                          "connectFailed:Connect failed. Maybe the server is down or not "
                          "responding.",
                          "tip:" + NotConnected}));
    QVERIFY(!called);
}

// Both ways to TLS, from the first byte on or by STLS on the plain port, each with both answers.
void TestSessionOpening::untrustedCertificate_data()
{
    QTest::addColumn<bool>("stls");
    QTest::addColumn<bool>("accept");
    QTest::newRow("pop3s, accepted") << false << true;
    QTest::newRow("pop3s, declined") << false << false;
    QTest::newRow("STLS, accepted") << true << true;
    QTest::newRow("STLS, declined") << true << false;
}

// A real server with a self-signed certificate: the user is asked once with the host's key; a
// yes pins exactly that certificate for a second connect, which logs in and counts; a no ends
// the step with the connect failure and its TLS reason, the password never sent.
void TestSessionOpening::untrustedCertificate()
{
    QFETCH(bool, stls);
    QFETCH(bool, accept);
    DovecotFixture dovecot;
    QString error;
    QVERIFY2(dovecot.start(&error), qPrintable(error));
    QVERIFY(dovecot.addUser("ann", "pw"));
    QVERIFY(dovecot.addMessage("ann", "From: a@x.org\r\n\r\nbody\r\n"));
    CleanAccount account;
    const QString key =
        QStringLiteral("127.0.0.1:%1").arg(stls ? dovecot.port() : dovecot.tlsPort());
    account.host = stls ? key : QStringLiteral("pop3s://") + key;
    account.user = "ann";
    account.password = "pw";
    Pop3Session client;
    RecordingUi ui;
    QByteArray asked;
    // Keeps the fingerprint of the certificate carried by the error, to prove below that the user
    // was asked about the one the server really uses.
    ui.onTrust = [&](const QString &, const Pop3Error &e) {
        asked = e.peerCertificate.digest(QCryptographicHash::Sha256);
        return accept;
    };
    SessionOpening opening(client, ui);
    const SessionOpening::Outcome outcome = waitBlocking<SessionOpening::Outcome>(
        [&](auto done, auto failed) { opening.open(account, {}, done, failed); });
    QCOMPARE(asked, dovecot.certificateSha256());
    // One entry also when accepted: the second connect finds the pin and does not ask again.
    QCOMPARE(ui.events.filter(QStringLiteral("trust:")), QStringList{"trust:" + key});
    if (accept) {
        QCOMPARE(outcome, SessionOpening::Outcome::LoggedIn);
        QCOMPARE(opening.trust().pinnedSha256, dovecot.certificateSha256());
        QCOMPARE(client.messageCount(), 1); // Dovecot refuses LAST: none counts as new
        QVERIFY(client.encrypted());
        // Only STLS on a plain port is remembered as spoken (a later plain session is refused).
        QCOMPARE(ui.events.filter(QStringLiteral("tlsSpoken:")),
                 stls ? QStringList{"tlsSpoken:" + key} : QStringList{});
        QCOMPARE(ui.events.last(), QStringLiteral("tip:You have 0 new msg(s) of 1"));
        waitBlockingDone([&](auto done, auto) { client.quit(done); });
        QVERIFY(!client.failed());
    } else {
        QCOMPARE(outcome, SessionOpening::Outcome::ConnectFailed);
        // A no must leave no pin behind, or a later connect with this trust would accept the
        // certificate unasked.
        QVERIFY(opening.trust().pinnedSha256.isEmpty());
        const QStringList failed = ui.events.filter(QStringLiteral("connectFailed:"));
        QCOMPARE(failed.size(), 1);
        // Just the beginning is compared, because the reason after these words comes from the TLS
        // check.
        QVERIFY2(failed.first().startsWith(
                     "connectFailed:Connect failed. Maybe the server is down or not "
                     "responding.\nThe certificate "),
                 qPrintable(failed.first()));
        QVERIFY(ui.events.filter(QStringLiteral("tlsSpoken:")).isEmpty());
        QVERIFY(!client.connected());
    }
}

QTEST_GUILESS_MAIN(TestSessionOpening)
#include "tst_sessionopening.moc"
