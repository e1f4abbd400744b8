// The login where the server pipelines: PASS goes with USER (the SASL response with AUTH), the
// CAPA after login with STAT and LAST. Replies are still checked one by one: a refused first
// line fails the login whatever follows, and a reply that is not what is due ends the
// connection without QUIT.
#include "scriptedserver.h"

#include "pop3/sasl.h"
#include "pop3client.h"

#include <QTest>

namespace {

// The SASL PLAIN response for user / secret.
const QByteArray PlainResponse = QByteArray("\0user\0secret", 12).toBase64();

enum class Outcome
{
    LoggedIn,
    Refused,       // Login() false with the server's text
    ProtocolError, // Login() throws: the connection ended as out of step
};

} // namespace

Q_DECLARE_METATYPE(Outcome)

class TestPop3PipelinedLogin : public QObject
{
    Q_OBJECT
private slots:
    void login_data();
    void login();
    void capaAfterLoginBroken();
    void quitRightAfterLogin();
    void tokenSignIn_data();
    void tokenSignIn();
};

void TestPop3PipelinedLogin::login_data()
{
    QTest::addColumn<bool>("sasl");
    QTest::addColumn<QByteArray>("first");  // the reply to USER / AUTH PLAIN
    QTest::addColumn<QByteArray>("second"); // the reply to PASS / the response
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("refused"); // the error's message for a refusal

    const QByteArray ok = "+OK fine\r\n";
    const QByteArray err = "-ERR no such user\r\n";
    const QByteArray badPass = "-ERR wrong password\r\n";
    const QString user = QStringLiteral("The server refused the user name");
    const QString pass = QStringLiteral("The server refused the password");
    const QString both = QStringLiteral("The server refused the user name or password");

    QTest::newRow("USER +OK, PASS +OK") << false << ok << ok << Outcome::LoggedIn << QString();
    QTest::newRow("USER -ERR, PASS -ERR") << false << err << badPass << Outcome::Refused << user;
    QTest::newRow("USER +OK, PASS -ERR") << false << ok << badPass << Outcome::Refused << pass;
    // A server that refused USER cannot accept its PASS: not logged in, out of step.
    QTest::newRow("USER -ERR, PASS +OK")
        << false << err << ok << Outcome::ProtocolError << QString();
    QTest::newRow("USER garbage") << false << QByteArray("hello\r\n") << ok
                                  << Outcome::ProtocolError << QString();
    QTest::newRow("USER -ERR, PASS garbage")
        << false << err << QByteArray("welcome\r\n") << Outcome::ProtocolError << QString();
    QTest::newRow("USER +OK, PASS garbage")
        << false << ok << QByteArray("+ \r\n") << Outcome::ProtocolError << QString();
    QTest::newRow("AUTH +, response +OK")
        << true << QByteArray("+ \r\n") << ok << Outcome::LoggedIn << QString();
    QTest::newRow("AUTH +, response -ERR")
        << true << QByteArray("+ \r\n") << badPass << Outcome::Refused << both;
    QTest::newRow("AUTH -ERR, response -ERR")
        << true << err << QByteArray("-ERR unknown command\r\n") << Outcome::Refused << both;
    QTest::newRow("AUTH -ERR, response +OK")
        << true << err << ok << Outcome::ProtocolError << QString();
    QTest::newRow("AUTH -ERR, response +")
        << true << err << QByteArray("+ \r\n") << Outcome::ProtocolError << QString();
    QTest::newRow("AUTH +OK before the response")
        << true << ok << ok << Outcome::ProtocolError << QString();
}

void TestPop3PipelinedLogin::login()
{
    QFETCH(bool, sasl);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(Outcome, outcome);
    QFETCH(QString, refused);

    ScriptedServer server;
    server.setMailbox({"From: a@x.org\r\n\r\nbody\r\n", "From: b@x.org\r\n\r\nbody\r\n"});
    QList<QByteArray> caps{"USER", "TOP", "UIDL", "PIPELINING"};
    if (sasl)
        caps << "SASL PLAIN";
    server.setCapabilities(caps);
    const QByteArray firstLine = sasl ? QByteArray("AUTH PLAIN") : QByteArray("USER user");
    const QByteArray secondLine = sasl ? PlainResponse : QByteArray("PASS secret");
    server.on(firstLine, ScriptedServer::raw(first), 1);
    server.on(secondLine, ScriptedServer::raw(second), 1);
    // The mailbox answers what follows as after a successful login.
    server.on("STAT", ScriptedServer::ok("2 60"));
    server.on("LAST", ScriptedServer::ok("0"));
    QVERIFY(server.listen());

    Pop3Client client;
    client.setTimeout(5000);
    client.Host = server.hostText();
    client.UserId = QStringLiteral("user");
    client.Passwd = QStringLiteral("secret");
    client.Connect();
    QVERIFY(!client.Failed);
    // A refusal is Login() false; a reply out of step throws, as every operation does.
    bool loggedIn = false;
    bool loginThrew = false;
    try {
        loggedIn = client.Login();
    } catch (const Pop3Error &) {
        loginThrew = true;
    }
    QCOMPARE(loggedIn, outcome == Outcome::LoggedIn);
    QCOMPARE(loginThrew, outcome == Outcome::ProtocolError);

    // Both lines went out in one write, before the first reply.
    QVERIFY(server.reads().contains(firstLine + "\r\n" + secondLine + "\r\n"));
    if (outcome == Outcome::LoggedIn) {
        QCOMPARE(client.CountNewMessages(), 2);
        QVERIFY(server.reads().contains("CAPA\r\nSTAT\r\nLAST\r\n"));
        client.Quit();
        QVERIFY(!client.Failed);
        QCOMPARE(server.commands().last(), QByteArray("QUIT"));
        return;
    }
    // Not logged in: closed without QUIT, and nothing went out after the login's lines.
    QVERIFY(client.Failed);
    QVERIFY(!client.Connected());
    QCOMPARE(server.commands(), (QList<QByteArray>{"CAPA", firstLine, secondLine}));
    const Pop3Error e = client.lastError();
    if (outcome == Outcome::Refused) {
        QCOMPARE(e.code, Pop3Error::Code::ServerError);
        QCOMPARE(e.message, refused);
        QVERIFY(!e.serverText.isEmpty());
        // The first refusal is the one the user is shown.
        const QByteArray shown = first.startsWith("-ERR") ? first : second;
        QCOMPARE(e.serverText, shown.mid(5).trimmed());
    } else {
        QCOMPARE(e.code, Pop3Error::Code::ProtocolError);
    }
    bool threw = false;
    try {
        client.CountNewMessages();
    } catch (const Pop3Error &) {
        threw = true;
    }
    QVERIFY(threw);
    QTRY_COMPARE(server.openConnections(), 0);
    QVERIFY(!server.commands().contains("QUIT"));
    QVERIFY(!server.commands().contains("STAT"));
}

// The CAPA after login goes out with STAT: a broken answer to it ends the session before the
// count is taken, without QUIT.
void TestPop3PipelinedLogin::capaAfterLoginBroken()
{
    ScriptedServer server;
    server.setMailbox({"From: a@x.org\r\n\r\nbody\r\n"});
    server.setCapabilities({"USER", "TOP", "PIPELINING"});
    server.on("CAPA", ScriptedServer::multi({"USER", "TOP", "PIPELINING"}), 1);
    server.on("CAPA", ScriptedServer::raw("+OK\r\n" + QByteArray(70 * 1024, 'x') + "\r\n.\r\n"));
    QVERIFY(server.listen());
    Pop3Client client;
    client.setTimeout(5000);
    client.Host = server.hostText();
    client.UserId = QStringLiteral("user");
    client.Passwd = QStringLiteral("secret");
    client.Connect();
    QVERIFY(client.Login());
    bool threw = false;
    try {
        client.CountNewMessages();
    } catch (const Pop3Error &) {
        threw = true;
    }
    QVERIFY(threw);
    QCOMPARE(client.lastError().code, Pop3Error::Code::ProtocolError);
    QCOMPARE(client.MsgCount, 0);
    client.Quit();
    QTRY_COMPARE(server.openConnections(), 0);
    QVERIFY(!server.commands().contains("QUIT"));
}

// Nothing after login but QUIT: it waits for the CAPA after login, whose reply comes without a
// reply signal, and then commits.
void TestPop3PipelinedLogin::quitRightAfterLogin()
{
    ScriptedServer server;
    server.setMailbox({"From: a@x.org\r\n\r\nbody\r\n"});
    server.setCapabilities({"USER", "TOP", "PIPELINING"});
    QVERIFY(server.listen());
    Pop3Client client;
    client.setTimeout(5000);
    client.Host = server.hostText();
    client.UserId = QStringLiteral("user");
    client.Passwd = QStringLiteral("secret");
    client.Connect();
    QVERIFY(client.Login());
    QVERIFY(client.quitWithin(3000));
    QVERIFY(!client.Failed);
    QCOMPARE(server.commands(),
             (QList<QByteArray>{"CAPA", "USER user", "PASS secret", "CAPA", "QUIT"}));
    QCOMPARE(server.committedQuits(), 1);
}

void TestPop3PipelinedLogin::tokenSignIn_data()
{
    QTest::addColumn<bool>("accepted");
    QTest::newRow("token accepted") << true;
    QTest::newRow("token refused with an error challenge") << false;
}

// A bearer token where the server pipelines: AUTH and the response in one write; a refusal
// still goes through the error challenge, answered by an empty line once it has come.
void TestPop3PipelinedLogin::tokenSignIn()
{
    QFETCH(bool, accepted);
    const QByteArray token = "tok.abc";
    const QByteArray response = Sasl::xoauth2Response("user", token);
    ScriptedServer server;
    server.setMailbox({"From: a@x.org\r\n\r\nbody\r\n"});
    server.setCapabilities({"USER", "TOP", "PIPELINING", "SASL XOAUTH2"});
    server.on("AUTH XOAUTH2", ScriptedServer::raw("+ \r\n"), 1);
    if (accepted) {
        server.on(response, ScriptedServer::ok("Logged in."), 1);
        server.on("STAT", ScriptedServer::ok("1 30"));
        server.on("LAST", ScriptedServer::ok("0"));
    } else {
        server.on(response, ScriptedServer::raw(
                                "+ " + QByteArray(R"({"status":"401"})").toBase64() + "\r\n"));
        server.on("", ScriptedServer::err("[AUTH] Authentication failed."));
    }
    QVERIFY(server.listen());
    Pop3Client client;
    client.setTimeout(5000);
    client.Host = server.hostText();
    client.UserId = QStringLiteral("user");
    client.AccessToken = token;
    client.SaslMechanism = "XOAUTH2";
    client.Connect();
    QVERIFY(!client.Failed);
    QCOMPARE(client.Login(), accepted);
    QVERIFY(server.reads().contains("AUTH XOAUTH2\r\n" + response + "\r\n"));
    if (accepted) {
        QCOMPARE(client.CountNewMessages(), 1);
        QVERIFY(server.reads().contains("CAPA\r\nSTAT\r\nLAST\r\n"));
        client.Quit();
        QVERIFY(!client.Failed);
        return;
    }
    QVERIFY(client.lastError().serverText.contains("token status: 401"));
    QVERIFY(!client.Connected());
    QCOMPARE(server.commands(), (QList<QByteArray>{"CAPA", "AUTH XOAUTH2", response, ""}));
}

QTEST_GUILESS_MAIN(TestPop3PipelinedLogin)
#include "tst_pop3pipelinedlogin.moc"
