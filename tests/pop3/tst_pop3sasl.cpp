// SASL on the wire, byte for byte, against the scripted server: the two-step AUTH for tokens
// and PLAIN, the error challenge and its empty-line answer, a token line of several KB, the
// bounds, and that no secret reaches the wire log.
#include "logcapture.h"
#include "scriptedserver.h"

#include "pop3/pop3engine.h"
#include "pop3/sasl.h"
#include "pop3client.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// The account for the token sign-in rows. The same bytes go into Client.UserId and into the
// expected response, so both sides encode an identical user name, here one with an "@" in it.
const QByteArray kUser = "alice@example.com";

// What the client sends before any login line. The greeting comes from the server and adds no
// client bytes, so the sum is the one CAPA with which the client learns the mechanisms on offer.
QByteArray greetingAndCapa()
{
    return "CAPA\r\n";
}

} // namespace

// Each test scripts the replies to exact command lines, then runs a real client against them over
// a local connection. The outcome is judged from three sides: the bytes the server received, the
// error the client kept, and the captured log. Script, credentials and capabilities must be set
// before the client connects, because CAPA is asked at once and decides which form of login is
// used. Qt Test runs a slot once per row of the slot with the same name and "_data".
class TestPop3Sasl : public QObject
{
    Q_OBJECT
private slots:
    void tokenSignIn_data();
    void tokenSignIn();
    void plainPreferredToUserPass_data();
    void plainPreferredToUserPass();
    void plainOverOneLineGoesInTwoSteps();
    void refusedBeforeSending_data();
    void refusedBeforeSending();
    void oddAnswers_data();
    void oddAnswers();
    void wireLogMasksResponses();
    void debugLogHoldsNoSecret_data();
    void debugLogHoldsNoSecret();
    void echoedSecretIsHidden_data();
    void echoedSecretIsHidden();
    void secretInAnyReplyIsHidden_data();
    void secretInAnyReplyIsHidden();
};

void TestPop3Sasl::tokenSignIn_data()
{
    // An empty challenge marks a row whose token is taken. Otherwise it is the JSON the server
    // sends back in base64, and "shown" is the part of it that must turn up in the error.
    QTest::addColumn<QByteArray>("mechanism");
    QTest::addColumn<int>("tokenLength");
    QTest::addColumn<QByteArray>("challenge"); // empty: the token is taken
    QTest::addColumn<QString>("shown");
    QTest::newRow("xoauth2") << QByteArray("XOAUTH2") << 40 << QByteArray() << "";
    QTest::newRow("oauthbearer") << QByteArray("OAUTHBEARER") << 40 << QByteArray() << "";
    // Real tokens run to several KB: the line goes out whole, in one piece.
    QTest::newRow("4 KB token") << QByteArray("XOAUTH2") << 4096 << QByteArray() << "";
    QTest::newRow("xoauth2 refused")
        << QByteArray("XOAUTH2") << 40
        << QByteArray(R"({"status":"401","schemes":"bearer","scope":"mail"})") << "401";
    QTest::newRow("oauthbearer refused")
        << QByteArray("OAUTHBEARER") << 40 << QByteArray(R"({"status":"invalid_token"})")
        << "invalid_token";
}

// "AUTH X", wait for "+", then the base64 response alone on its line: the exact bytes. A
// refused token's challenge is answered with an empty line, and its status is in the error.
void TestPop3Sasl::tokenSignIn()
{
    QFETCH(QByteArray, mechanism);
    QFETCH(int, tokenLength);
    QFETCH(QByteArray, challenge);
    QFETCH(QString, shown);
    // The prefix counts towards the length: 40 gives "tok." and 36 times "x". A row's tokenLength
    // must therefore be at least 4.
    const QByteArray token = "tok." + QByteArray(tokenLength - 4, 'x');
    const QByteArray response = mechanism == "XOAUTH2" ? Sasl::xoauth2Response(kUser, token)
                                                       : Sasl::oauthBearerResponse(kUser, token);
    ScriptedServer server;
    server.setCapabilities({"USER", "TOP", "SASL PLAIN XOAUTH2 OAUTHBEARER"});
    // The bare prompt is the reply to AUTH alone. PIPELINING is not offered here, so the client
    // may send the response only after this line has come.
    server.on("AUTH " + mechanism, ScriptedServer::raw("+ \r\n"));
    if (challenge.isEmpty()) {
        server.on(response, ScriptedServer::ok("Logged in."));
    } else {
        // A refused token takes one more round: the server answers with a further "+" line that
        // holds the challenge, and the -ERR comes only after the client's empty line. That empty
        // line reaches the script as the command "".
        server.on(response, ScriptedServer::raw("+ " + challenge.toBase64() + "\r\n"));
        server.on("", ScriptedServer::err("[AUTH] Authentication failed."));
    }
    QVERIFY(server.listen());

    Pop3Client client;
    client.Host = server.hostText();
    client.UserId = QString::fromLatin1(kUser);
    client.AccessToken = token;
    client.SaslMechanism = mechanism;
    client.Connect();
    QVERIFY2(!client.Failed, qPrintable(client.lastError().message));
    // Login() drives the whole exchange, challenge included, and reports a refused token as false.
    // It is not expected to throw here, so an exception would fail the test.
    const bool loggedIn = client.Login();
    QCOMPARE(loggedIn, challenge.isEmpty());
    // The full conversation from the client's side. A taken token gives CAPA, AUTH, response,
    // CAPA, because the capabilities are asked again after a login; a refused one gives CAPA,
    // AUTH, response and an empty line, with no second CAPA.
    QByteArray expected = greetingAndCapa() + "AUTH " + mechanism + "\r\n" + response + "\r\n";
    if (challenge.isEmpty()) {
        expected += "CAPA\r\n";
    } else {
        expected += "\r\n";
        const Pop3Error e = client.lastError();
        // The final -ERR text holds no status. Finding "401" or "invalid_token" in the error
        // therefore proves that the challenge was decoded and its status kept until the refusal
        // came.
        QVERIFY2(QString::fromLatin1(e.serverText).contains(shown), e.serverText.constData());
        QVERIFY(e.message.contains("sign-in token"));
        // The error is shown to the user, so it may carry the status but not the token, neither in
        // the server's text nor in the client's own message.
        QVERIFY(!e.serverText.contains(token) && !e.message.contains(QString::fromLatin1(token)));
    }
    // The comparison is retried because the last line may still be on its way when Login()
    // returns. Comparing the whole stream, not single commands, also catches a stray line break or
    // a response split in two.
    QTRY_COMPARE(server.received(), expected);
    // With a token set there is no falling back to USER and PASS, although the server lists USER
    // and PLAIN too.
    QVERIFY(!server.commands().contains("USER " + kUser));
}

void TestPop3Sasl::plainPreferredToUserPass_data()
{
    QTest::addColumn<QByteArray>("sasl");
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<QByteArray>("expected");
    // The length must be given, since the literal begins with a NUL and would otherwise count as
    // empty: 1 + 4 + 1 + 6 = 12 bytes, which become 16 base64 characters without padding.
    const QByteArray response = QByteArray("\0user\0secret", 12).toBase64();
    // In lockstep the initial response goes on the AUTH line: no "+" to wait for.
    QTest::newRow("PLAIN offered") << QByteArray("SASL PLAIN XOAUTH2") << false
                                   << QByteArray("CAPA\r\nAUTH PLAIN " + response + "\r\nCAPA\r\n");
    // Pipelined, the response goes out with AUTH in one write anyway.
    QTest::newRow("PLAIN offered, pipelined")
        << QByteArray("SASL PLAIN XOAUTH2") << true
        << QByteArray("CAPA\r\nAUTH PLAIN\r\n" + response + "\r\nCAPA\r\n");
    // XOAUTH2 alone is of no use to a password login, so the client goes back to USER and PASS
    // just as it does when there is no SASL line at all.
    QTest::newRow("no PLAIN") << QByteArray("SASL XOAUTH2") << false
                              << QByteArray("CAPA\r\nUSER user\r\nPASS secret\r\nCAPA\r\n");
    QTest::newRow("no SASL") << QByteArray("UIDL") << false
                             << QByteArray("CAPA\r\nUSER user\r\nPASS secret\r\nCAPA\r\n");
}

void TestPop3Sasl::plainPreferredToUserPass()
{
    QFETCH(QByteArray, sasl);
    QFETCH(bool, pipelining);
    QFETCH(QByteArray, expected);
    ScriptedServer server;
    server.setCapabilities(pipelining ? QList<QByteArray>{"USER", "TOP", sasl, "PIPELINING"}
                                      : QList<QByteArray>{"USER", "TOP", sasl});
    // The prompt comes without the space after "+" that the other tests send; the client has to
    // take both forms. This reply and the next serve the pipelined row, where AUTH and the
    // response are two separate lines.
    server.on("AUTH PLAIN", ScriptedServer::raw("+\r\n"));
    server.on(QByteArray("\0user\0secret", 12).toBase64(), ScriptedServer::ok("Logged in."));
    QVERIFY(server.listen());
    Pop3Client client;
    client.Host = server.hostText();
    client.UserId = QStringLiteral("user");
    client.Passwd = QStringLiteral("secret");
    client.Connect();
    QVERIFY(client.Login());
    QTRY_COMPARE(server.received(), expected);
}

// A line with its initial response may not pass 255 octets (RFC 5034 section 4): a longer one
// goes in the two steps, the response after the server's "+".
void TestPop3Sasl::plainOverOneLineGoesInTwoSteps()
{
    // 200 characters push the line over the limit: 1 + 4 + 1 + 200 = 206 bytes become 276 base64
    // characters, and with "AUTH PLAIN " (11) and CRLF (2) the line would have 289 octets.
    const QByteArray password(200, 'p');
    const QByteArray response = Sasl::plainResponse("user", password);
    // Guards the test's own premise. With a shorter password the client would rightly use one
    // line, and the comparison at the end would fail for a reason that has nothing to do with the
    // two steps.
    QVERIFY(("AUTH PLAIN " + response).size() + 2 > 255);
    ScriptedServer server;
    server.setCapabilities({"USER", "TOP", "SASL PLAIN"});
    server.on("AUTH PLAIN", ScriptedServer::raw("+ \r\n"));
    server.on(response, ScriptedServer::ok("Logged in."));
    QVERIFY(server.listen());
    Pop3Client client;
    client.Host = server.hostText();
    client.UserId = QStringLiteral("user");
    client.Passwd = QString::fromLatin1(password);
    client.Connect();
    QVERIFY(client.Login());
    QTRY_COMPARE(server.received(), "CAPA\r\nAUTH PLAIN\r\n" + response + "\r\nCAPA\r\n");
}

void TestPop3Sasl::refusedBeforeSending_data()
{
    QTest::addColumn<QByteArray>("sasl");
    QTest::addColumn<int>("tokenLength");
    QTest::addColumn<QString>("message");
    QTest::newRow("not offered") << QByteArray("SASL PLAIN") << 40 << "does not offer";
    QTest::newRow("no SASL line") << QByteArray("UIDL") << 40 << "does not offer";
    // Over Dovecot's 8188 base64 characters the server would drop the connection unanswered.
    QTest::newRow("too long") << QByteArray("SASL XOAUTH2") << 6200 << "longer than";
}

// Nothing goes out when the server cannot take the token: no AUTH, no token.
void TestPop3Sasl::refusedBeforeSending()
{
    QFETCH(QByteArray, sasl);
    QFETCH(int, tokenLength);
    QFETCH(QString, message);
    ScriptedServer server;
    server.setCapabilities({"USER", sasl});
    QVERIFY(server.listen());
    Pop3Client client;
    client.Host = server.hostText();
    client.UserId = QStringLiteral("user");
    // SaslMechanism is left at the client's default. The "too long" row offers only XOAUTH2, so it
    // reaches the length check only while that is the default.
    client.AccessToken = QByteArray(tokenLength, 't');
    client.Connect();
    QVERIFY(!client.Failed);
    // Both ways of failing count here, false from Login() and a Pop3Error. Which of them it was
    // does not matter, as the message and the bytes sent are checked below.
    bool loggedIn = true;
    try {
        loggedIn = client.Login();
    } catch (const Pop3Error &) {
        loggedIn = false;
    }
    QVERIFY(!loggedIn);
    QVERIFY(client.Failed);
    QVERIFY2(client.lastError().message.contains(message), qPrintable(client.lastError().message));
    // Nothing arrives that could be waited for, since the point is that no further line comes. The
    // pause gives a wrongly sent AUTH or token time to reach the server before the bytes are
    // compared.
    QTest::qWait(100);
    QCOMPARE(server.received(), QByteArray("CAPA\r\n"));
}

void TestPop3Sasl::oddAnswers_data()
{
    // An empty toResponse means that the client must not get as far as sending its response, so no
    // reply to it is scripted.
    QTest::addColumn<QByteArray>("toAuth");
    QTest::addColumn<QByteArray>("toResponse");
    QTest::addColumn<bool>("connectionFails"); // else an ordinary refusal
    QTest::newRow("AUTH refused") << QByteArray("-ERR Unsupported\r\n") << QByteArray() << false;
    // A "+OK" to the bare AUTH claims a login before the token was sent. It counts as a broken
    // exchange and not as a success.
    QTest::newRow("+OK before the secret")
        << QByteArray("+OK Logged in.\r\n") << QByteArray() << true;
    QTest::newRow("garbage prompt") << QByteArray("? go on\r\n") << QByteArray() << true;
    QTest::newRow("response refused")
        << QByteArray("+ \r\n") << QByteArray("-ERR [AUTH] Authentication failed.\r\n") << false;
}

// What else a server may answer: a refusal is a refused login; anything that breaks the
// exchange ends the connection.
void TestPop3Sasl::oddAnswers()
{
    QFETCH(QByteArray, toAuth);
    QFETCH(QByteArray, toResponse);
    QFETCH(bool, connectionFails);
    // No user name or token is varied here, only the server's answers. The client below gets the
    // same "user" and "tok", so this is the exact line to look for among the commands.
    const QByteArray response = Sasl::xoauth2Response("user", "tok");
    ScriptedServer server;
    server.setCapabilities({"USER", "SASL XOAUTH2"});
    server.on("AUTH XOAUTH2", ScriptedServer::raw(toAuth));
    if (!toResponse.isEmpty())
        server.on(response, ScriptedServer::raw(toResponse));
    QVERIFY(server.listen());
    Pop3Client client;
    client.Host = server.hostText();
    client.UserId = QStringLiteral("user");
    client.AccessToken = "tok";
    client.Connect();
    bool loggedIn = true;
    try {
        loggedIn = client.Login();
    } catch (const Pop3Error &) {
        loggedIn = false;
    }
    QVERIFY(!loggedIn);
    // The code tells the two kinds apart: ServerError for a plain -ERR at either step,
    // ProtocolError for an answer that does not belong there. The connection is closed in both
    // cases.
    QCOMPARE(client.lastError().code,
             connectionFails ? Pop3Error::Code::ProtocolError : Pop3Error::Code::ServerError);
    QVERIFY(!client.Connected());
    // Without a proper prompt the token must stay at home: a refusal, an early "+OK" or garbage
    // after AUTH may not draw the response out of the client.
    if (toAuth != "+ \r\n")
        QVERIFY(!server.commands().contains(response));
}

// This test works on the engine directly, without Pop3Client, so that the lines of the wireLog
// signal can be compared in order. The login ends in a refusal because that path has the most
// lines to mask: the response, then the challenge and its empty answer.
void TestPop3Sasl::wireLogMasksResponses()
{
    ScriptedServer server;
    server.setCapabilities({"USER", "SASL PLAIN XOAUTH2"});
    server.on("AUTH XOAUTH2", ScriptedServer::raw("+ \r\n"));
    server.on(Sasl::xoauth2Response("user", "secret-token"),
              ScriptedServer::raw("+ " + QByteArray(R"({"status":"401"})").toBase64() + "\r\n"));
    server.on("", ScriptedServer::err("[AUTH] Authentication failed."));
    QVERIFY(server.listen());
    Pop3Engine engine;
    QList<QByteArray> log;
    connect(&engine, &Pop3Engine::wireLog, this,
            [&](bool outgoing, const QByteArray &line) { log << (outgoing ? "> " : "< ") + line; });
    // The spies are set up before the connection is opened, so that no signal can be emitted ahead
    // of them.
    QSignalSpy ready(&engine, &Pop3Engine::ready);
    QSignalSpy refused(&engine, &Pop3Engine::loginFailed);
    HostSpec spec;
    QString error;
    QVERIFY(HostSpec::parse(server.hostText(), &spec, &error));
    engine.open(spec);
    QVERIFY(ready.wait(5000));
    // The mechanism is given in lower case, while the script and the log expect "AUTH XOAUTH2":
    // the engine has to send it in capitals.
    engine.loginWithToken("user", "xoauth2", "secret-token");
    QVERIFY(refused.wait(5000));
    // The signal carries the reply itself, with the status already taken out of the base64
    // challenge.
    QCOMPARE(refused.at(0).at(0).value<Pop3Reply>().saslStatus, QByteArray("401"));
    // A refusal leaves the engine connected and able to try another login. Closing the connection
    // after one is the doing of Pop3Client, as oddAnswers shows.
    QCOMPARE(engine.state(), Pop3Engine::State::Ready);
    const QByteArray all = log.join('\n');
    // The lines are logged without their CRLF, so the prompt shows as "< + " with its space. The
    // response must be masked as a whole, not merely shortened, and must stand directly behind the
    // prompt.
    QVERIFY2(all.contains("> AUTH XOAUTH2\n< + \n> ****\n"), all.constData());
    QVERIFY(!all.contains(Sasl::xoauth2Response("user", "secret-token")));
    QVERIFY(!all.contains("secret-token"));
}

void TestPop3Sasl::debugLogHoldsNoSecret_data()
{
    // The shownAuth column does double duty: it is the line looked for in the log, and for the
    // token rows it also yields the command to script.
    QTest::addColumn<QByteArray>("sasl");      // the server's SASL line
    QTest::addColumn<QByteArray>("mechanism"); // empty: a password login
    QTest::addColumn<QByteArray>("shownAuth"); // how the login's first command shows
    QTest::addColumn<bool>("accepted");
    QTest::newRow("USER/PASS") << QByteArray("UIDL") << QByteArray() << QByteArray("> USER user")
                               << true;
    QTest::newRow("USER/PASS refused")
        << QByteArray("UIDL") << QByteArray() << QByteArray("> USER user") << false;
    QTest::newRow("PLAIN") << QByteArray("SASL PLAIN") << QByteArray()
                           << QByteArray("> AUTH PLAIN ****") << true;
    QTest::newRow("XOAUTH2") << QByteArray("SASL XOAUTH2") << QByteArray("XOAUTH2")
                             << QByteArray("> AUTH XOAUTH2") << true;
    QTest::newRow("OAUTHBEARER") << QByteArray("SASL OAUTHBEARER") << QByteArray("OAUTHBEARER")
                                 << QByteArray("> AUTH OAUTHBEARER") << true;
    QTest::newRow("OAUTHBEARER refused")
        << QByteArray("SASL OAUTHBEARER") << QByteArray("OAUTHBEARER")
        << QByteArray("> AUTH OAUTHBEARER") << false;
}

// The debug log (quellmail.pop3.wire) shows the whole conversation, and neither the password
// nor the token, plain or in the base64 of a SASL response.
void TestPop3Sasl::debugLogHoldsNoSecret()
{
    QFETCH(QByteArray, sasl);
    QFETCH(QByteArray, mechanism);
    QFETCH(QByteArray, shownAuth);
    QFETCH(bool, accepted);
    const QByteArray password = "pass-Wd.7";
    const QByteArray token = "tok.ya29-secret";
    // Stays empty for USER and PASS. The code below uses that to tell the password login from the
    // SASL ones, both when scripting and when choosing the secret the server must have heard.
    QByteArray response;
    if (mechanism == "XOAUTH2")
        response = Sasl::xoauth2Response("user", token);
    else if (mechanism == "OAUTHBEARER")
        response = Sasl::oauthBearerResponse("user", token);
    else if (sasl.contains("PLAIN"))
        response = Sasl::plainResponse("user", password);
    ScriptedServer server;
    server.setCapabilities({"USER", "TOP", sasl});
    const ScriptedServer::Reply answer =
        accepted ? ScriptedServer::ok("Logged in.") : ScriptedServer::err("[AUTH] Wrong.");
    if (response.isEmpty()) {
        server.on("USER user", ScriptedServer::ok());
        server.on("PASS " + password, answer);
    } else if (mechanism.isEmpty()) {
        // PLAIN in lockstep: the response on the AUTH line.
        server.on("AUTH PLAIN " + response, answer);
    } else {
        // Cuts off the log's "> " to get the command: "> AUTH XOAUTH2" becomes "AUTH XOAUTH2".
        server.on(shownAuth.mid(2), ScriptedServer::raw("+ \r\n"));
        server.on(response, answer);
    }
    QVERIFY(server.listen());

    // Capturing starts before the client exists, so the log holds the conversation from the
    // connect on. The rule turns on debug output for all the program's categories, so a leak
    // outside the wire category is found as well.
    LogCapture log(QStringLiteral("quellmail.*.debug=true"));
    Pop3Client client;
    client.Host = server.hostText();
    client.UserId = QStringLiteral("user");
    if (mechanism.isEmpty()) {
        client.Passwd = QString::fromLatin1(password);
    } else {
        client.AccessToken = token;
        client.SaslMechanism = mechanism;
    }
    client.Connect();
    // Stays false if Login() throws. The exception itself is dropped, because this test asks only
    // whether the login went through and what was logged on the way. After a refusal Quit() is
    // still called, so its log output is covered too.
    bool loggedIn = false;
    try {
        loggedIn = client.Login();
        client.Quit();
    } catch (const Pop3Error &) {
    }
    QCOMPARE(loggedIn, accepted);
    const QByteArray all = log.text();
    // The line break at the end matters: it proves that nothing follows the shown text, such as a
    // response behind "AUTH XOAUTH2".
    QVERIFY2(all.contains("quellmail.pop3.wire: " + shownAuth + "\n"), all.constData());
    // One masked form for each way a secret travels: a response alone on its line, the PASS
    // command, and PLAIN on the AUTH line.
    QVERIFY2(all.contains("quellmail.pop3.wire: > ****") ||
                 all.contains("quellmail.pop3.wire: > PASS ****") ||
                 all.contains("quellmail.pop3.wire: > AUTH PLAIN ****"),
             all.constData());
    QVERIFY2(all.contains("quellmail.pop3.wire: < +OK"), all.constData());
    // The password's own base64 is more than an extra form. "\0user\0" is 6 bytes and fills
    // exactly 8 characters, so in the PLAIN response the password's encoding follows unchanged,
    // and a log that cut off only the start would be caught here.
    for (const QByteArray &secret : {password, token, response, QByteArray(password).toBase64(),
                                     QByteArray(token).toBase64()}) {
        // The response is empty in the USER and PASS rows, and a search for an empty text always
        // succeeds.
        if (!secret.isEmpty())
            QVERIFY2(!all.contains(secret), secret.constData());
    }
    // And the server did hear the secret: the log left it out, not the wire.
    QVERIFY(server.received().contains(response.isEmpty() ? password : response));
}

// A server that repeats the line it refuses puts the password or the token into its reply:
// neither the log, the wire lines nor the error the user sees may carry it.
void TestPop3Sasl::echoedSecretIsHidden_data()
{
    // A row with a SASL login must put its SASL line first in this list, since the test looks at
    // the first entry alone to tell the two kinds of login apart.
    QTest::addColumn<QByteArrayList>("capabilities");
    QTest::addColumn<QByteArray>("mechanism"); // empty: a password login
    QTest::addColumn<bool>("userRefused");
    QTest::newRow("PASS, lockstep") << QByteArrayList{"USER", "TOP"} << QByteArray() << false;
    QTest::newRow("PASS behind a refused USER, pipelined")
        << QByteArrayList{"USER", "PIPELINING"} << QByteArray() << true;
    QTest::newRow("PLAIN response") << QByteArrayList{"SASL PLAIN"} << QByteArray() << false;
    QTest::newRow("PLAIN response, pipelined")
        << QByteArrayList{"SASL PLAIN", "PIPELINING"} << QByteArray() << false;
    QTest::newRow("XOAUTH2 response")
        << QByteArrayList{"SASL XOAUTH2"} << QByteArray("XOAUTH2") << false;
}

void TestPop3Sasl::echoedSecretIsHidden()
{
    QFETCH(QByteArrayList, capabilities);
    QFETCH(QByteArray, mechanism);
    QFETCH(bool, userRefused);
    const QByteArray password = "pass-Wd.7";
    const QByteArray token = "tok.ya29-secret";
    const bool sasl = capabilities.first().startsWith("SASL");
    // PLAIN in lockstep: the response on the AUTH line.
    const bool plainOneLine = sasl && mechanism.isEmpty() && !capabilities.contains("PIPELINING");
    // The exact line the server will repeat: "PASS pass-Wd.7" for a password login, "AUTH PLAIN"
    // and the base64 for PLAIN in lockstep, or the base64 alone when PLAIN is pipelined or a token
    // is used.
    const QByteArray secretLine = !sasl ? "PASS " + password
                                  : plainOneLine
                                      ? "AUTH PLAIN " + Sasl::plainResponse("user", password)
                                  : mechanism.isEmpty() ? Sasl::plainResponse("user", password)
                                                        : Sasl::xoauth2Response("user", token);
    ScriptedServer server;
    server.setCapabilities(capabilities);
    // A prompt is needed only where AUTH goes out by itself. PLAIN on one line has no such step,
    // and its whole line is answered by the echoing refusal below.
    if (sasl && !plainOneLine) {
        server.on("AUTH " + (mechanism.isEmpty() ? QByteArray("PLAIN") : mechanism),
                  ScriptedServer::raw("+ \r\n"));
    } else if (!sasl) {
        server.on("USER user",
                  userRefused ? ScriptedServer::err("No such user.") : ScriptedServer::ok());
    }
    // The worst case for masking: the secret comes back as free text in a reply, where no command
    // name marks it.
    server.on(secretLine, ScriptedServer::err("Unknown command: " + secretLine));
    QVERIFY(server.listen());

    LogCapture log(QStringLiteral("quellmail.*.debug=true"));
    Pop3Client client;
    client.Host = server.hostText();
    client.UserId = QStringLiteral("user");
    if (mechanism.isEmpty()) {
        client.Passwd = QString::fromLatin1(password);
    } else {
        client.AccessToken = token;
        client.SaslMechanism = mechanism;
    }
    // Collects what the user would see, whichever way the login fails: from lastError() after a
    // plain refusal, from the exception otherwise.
    QByteArray shown;
    try {
        client.Connect();
        QVERIFY(!client.Login());
        shown = client.lastError().message.toUtf8() + '\n' + client.lastError().serverText;
    } catch (const Pop3Error &e) {
        shown = e.message.toUtf8() + '\n' + e.serverText;
    }
    QVERIFY(server.received().contains(secretLine)); // the server did hear it
    // Log and error text are searched together, so one check covers both places.
    const QByteArray all = log.text() + '\n' + shown;
    // The reply itself still shows, the secret in it masked.
    QVERIFY2(all.contains("< -ERR Unknown command: ") && all.contains("****\n"), all.constData());
    for (const QByteArray &secret : {password, token, secretLine}) {
        QVERIFY2(!all.contains(secret), all.constData());
    }
}

// A secret of the session stays hidden in every reply, not only in the one to the command that
// carried it: the refusal of a pipelined USER that quotes the PASS sent with it, an error to a
// later command that quotes the password, its base64 PLAIN form or the token, and a "+OK" line
// that holds one (in the debug log). The session itself goes on where the reply allows.
void TestPop3Sasl::secretInAnyReplyIsHidden_data()
{
    QTest::addColumn<QByteArrayList>("capabilities");
    QTest::addColumn<QByteArray>("mechanism"); // empty: a password login
    QTest::addColumn<QByteArray>("quoted");    // what the server quotes: "password", ...
    QTest::addColumn<QByteArray>("where");     // in its answer to: USER, STAT, LAST
    // Only with PIPELINING can this happen: PASS has left together with USER, so the server has
    // read it by the time it refuses the user name.
    QTest::newRow("USER refusal quotes the pipelined PASS")
        << QByteArrayList{"USER", "PIPELINING"} << QByteArray() << QByteArray("PASS line")
        << QByteArray("USER");
    QTest::newRow("STAT error quotes the password")
        << QByteArrayList{"USER"} << QByteArray() << QByteArray("password") << QByteArray("STAT");
    QTest::newRow("STAT error quotes the PLAIN response")
        << QByteArrayList{"SASL PLAIN"} << QByteArray() << QByteArray("response")
        << QByteArray("STAT");
    QTest::newRow("STAT error quotes the token")
        << QByteArrayList{"SASL XOAUTH2"} << QByteArray("XOAUTH2") << QByteArray("token")
        << QByteArray("STAT");
    QTest::newRow("a +OK line holds the password")
        << QByteArrayList{"USER"} << QByteArray() << QByteArray("password") << QByteArray("LAST");
    QTest::newRow("a +OK line holds the token")
        << QByteArrayList{"SASL OAUTHBEARER"} << QByteArray("OAUTHBEARER") << QByteArray("token")
        << QByteArray("LAST");
}

void TestPop3Sasl::secretInAnyReplyIsHidden()
{
    QFETCH(QByteArrayList, capabilities);
    QFETCH(QByteArray, mechanism);
    QFETCH(QByteArray, quoted);
    QFETCH(QByteArray, where);
    const QByteArray password = "pass-Wd.7";
    const QByteArray token = "tok.ya29-secret-token";
    const bool sasl = capabilities.first().startsWith("SASL");
    // An empty mechanism stands for PLAIN here, as in the client. Without SASL there is no
    // response, and the empty value is passed over in the last loop.
    const QByteArray response = !sasl ? QByteArray()
                                : mechanism == "PLAIN" || mechanism.isEmpty()
                                    ? Sasl::plainResponse("user", password)
                                : mechanism == "XOAUTH2" ? Sasl::xoauth2Response("user", token)
                                                         : Sasl::oauthBearerResponse("user", token);
    // Turns the row's word into the bytes to quote. Whatever is not one of the three named words
    // means the token, so a misspelt word in a row would silently test the token instead.
    const QByteArray text = quoted == "PASS line"  ? "PASS " + password
                            : quoted == "password" ? password
                            : quoted == "response" ? response
                                                   : token;
    ScriptedServer server;
    server.setCapabilities(capabilities);
    // PASS is not scripted in this test, so the server needs the credentials to judge a password
    // login by itself.
    server.setCredentials("user", password);
    if (sasl) {
        server.on("AUTH " + (mechanism.isEmpty() ? QByteArray("PLAIN") : mechanism),
                  ScriptedServer::raw("+ \r\n"));
        server.on(response, ScriptedServer::ok("Logged in."));
    }
    if (where == "USER")
        server.on("USER user", ScriptedServer::err("No such user; I read: USER user " + text));
    else if (where == "STAT")
        server.on("STAT", ScriptedServer::err("Mailbox locked for " + text));
    else
        server.on("LAST", ScriptedServer::ok("0 (" + text + ")"));
    // The LAST rows need a good STAT to get as far as LAST. An empty mailbox is enough, as the
    // count itself is not looked at.
    if (where != "STAT")
        server.on("STAT", ScriptedServer::ok("0 0"));
    QVERIFY(server.listen());

    LogCapture log(QStringLiteral("quellmail.*.debug=true"));
    Pop3Client client;
    client.Host = server.hostText();
    client.UserId = QStringLiteral("user");
    if (mechanism.isEmpty()) {
        client.Passwd = QString::fromLatin1(password);
    } else {
        client.AccessToken = token;
        client.SaslMechanism = mechanism;
    }
    QByteArray shown;
    // Set only once CountNewMessages() has returned, so it tells a session that went on from one
    // that was refused or broke off.
    bool counted = false;
    try {
        client.Connect();
        if (client.Login()) {
            client.CountNewMessages();
            counted = true;
        } else {
            shown = client.lastError().message.toUtf8() + '\n' + client.lastError().serverText;
        }
    } catch (const Pop3Error &e) {
        shown = e.message.toUtf8() + '\n' + e.serverText;
    }
    // Only the LAST rows get through: "0 (pass-Wd.7)" still has to be read as 0 despite the text
    // behind the number. A refused USER stops at the login, and a STAT error stops the count.
    QVERIFY2(counted == (where == "LAST"), shown.constData());
    // In the LAST rows nothing failed and "shown" is empty, so there the debug log alone is
    // searched.
    const QByteArray all = log.text() + '\n' + shown;
    QVERIFY2(all.contains("****"), all.constData());
    for (const QByteArray &secret : {password, token, response}) {
        if (!secret.isEmpty())
            QVERIFY2(!all.contains(secret), all.constData());
    }
}

// Sockets and signals need an event loop but no window, so a core application is enough and the
// test runs without a display.
QTEST_GUILESS_MAIN(TestPop3Sasl)
#include "tst_pop3sasl.moc"
