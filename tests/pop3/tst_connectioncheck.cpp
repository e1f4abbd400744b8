// The connection check step by step against a real Dovecot (plain with STLS, pop3s, a
// certificate not trusted, a login), a closed port, a plain host on the pop3s port, and a
// scripted server that offers no STLS.
#include "closedport.h"
#include "dovecotfixture.h"
#include "scriptedserver.h"

#include "pop3/connectioncheck.h"

#include <QEventLoop>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace {

// Starts a check and waits for its report (a minute at most: the check's own limits end it
// sooner).
QList<ConnectionCheck::Step> checkToEnd(const ConnectionCheck::Input &input)
{
    ConnectionCheck check;
    QList<ConnectionCheck::Step> steps;
    QEventLoop loop;
    QObject::connect(&check, &ConnectionCheck::finished, &loop,
                     [&](const QList<ConnectionCheck::Step> &s) {
                         steps = s;
                         loop.quit();
                     });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    check.start(input);
    loop.exec();
    return steps;
}

// The pointer goes into the caller's list and is good only while that list lives unchanged, so
// keep the list in a variable. A step the check did not reach gives nullptr.
const ConnectionCheck::Step *step(const QList<ConnectionCheck::Step> &steps, const QString &name)
{
    for (const ConnectionCheck::Step &s : steps) {
        if (s.name == name)
            return &s;
    }
    return nullptr;
}

// Joins the step names in order and marks a failed one with "!", such as "Host,Name lookup,TCP
// connect!". One comparison then covers which steps ran, in what order, where the check stopped
// and what failed.
QString names(const QList<ConnectionCheck::Step> &steps)
{
    QStringList out;
    for (const ConnectionCheck::Step &s : steps)
        out << s.name + (s.ok ? QString() : QStringLiteral("!"));
    return out.join(QLatin1Char(','));
}

} // namespace

class TestConnectionCheck : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void dovecot_data();
    void dovecot();
    void noStls();
    void plainLoginWithHostileText();
    void noSecretWhereACleanSendsNone_data();
    void noSecretWhereACleanSendsNone();
    void apopOnly();
    void reportComesFromTheEventLoop();
    void stopEndsWithoutReport();

private:
    // A refused login answered at once, within the check's short time limit.
    DovecotFixture m_dovecot{DovecotFixture::Options{"auth_failure_delay = 0", 20000, {}, {}}};
};

// One server serves the whole class. The single message stored here is the one that the "pop3s
// with login" row expects to see as "1 message(s)".
void TestConnectionCheck::initTestCase()
{
    QVERIFY(m_dovecot.addUser("alice", "pw"));
    QVERIFY(m_dovecot.addMessage("alice", "Subject: one\r\n\r\nx\r\n"));
    QString error;
    QVERIFY2(m_dovecot.start(&error), qPrintable(error));
}

void TestConnectionCheck::dovecot_data()
{
    QTest::addColumn<QString>("host"); // PLAIN, TLS, CLOSED stand for the ports
    QTest::addColumn<bool>("trusted"); // the fixture's certificate as a CA
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("text"); // in the formatted output
    QTest::newRow("STLS") << "127.0.0.1:PLAIN" << true << QByteArray()
                          << "Host,Name lookup,TCP connect,TLS,Greeting,CAPA,SASL mechanisms"
                          << "upgraded with STLS";
    // Login and Messages are listed only when a password is given; the STLS row has none and ends
    // after SASL mechanisms.
    QTest::newRow("pop3s with login")
        << "pop3s://127.0.0.1:TLS" << true << QByteArray("pw")
        << "Host,Name lookup,TCP connect,TLS,Greeting,CAPA,SASL mechanisms,Login,Messages"
        << "1 message(s)";
    // A refused login ends the check, so no Messages step follows it.
    QTest::newRow("login refused")
        << "pop3s://127.0.0.1:TLS" << true << QByteArray("wrong")
        << "Host,Name lookup,TCP connect,TLS,Greeting,CAPA,SASL mechanisms,Login!"
        << "refused";
    // The failed TLS step is the last one: no greeting is read over a connection whose certificate
    // was refused. The text expected is the option that would accept this very certificate.
    QTest::newRow("certificate not trusted")
        << "pop3s://127.0.0.1:TLS" << false << QByteArray() << "Host,Name lookup,TCP connect,TLS!"
        << "--trust-fingerprint SHA";
    QTest::newRow("closed port") << "127.0.0.1:CLOSED" << true << QByteArray()
                                 << "Host,Name lookup,TCP connect!"
                                 << "check the port";
    // The TCP connection succeeds, but a pop3s port waits for a TLS handshake before it says
    // anything, so it is the greeting that fails. The advice has to name the same address with the
    // scheme added.
    QTest::newRow("plain host on the pop3s port")
        << "127.0.0.1:TLS" << true << QByteArray() << "Host,Name lookup,TCP connect,Greeting!"
        << "use pop3s://127.0.0.1:TLSPORT";
    QTest::newRow("bad host") << "pop3s://" << true << QByteArray() << "Host!"
                              << "";
}

void TestConnectionCheck::dovecot()
{
    QFETCH(QString, host);
    QFETCH(bool, trusted);
    QFETCH(QByteArray, password);
    QFETCH(QString, steps);
    QFETCH(QString, text);
    ClosedPort closed;
    QVERIFY(closed.isValid());
    host.replace("PLAIN", QString::number(m_dovecot.port()));
    host.replace("TLS", QString::number(m_dovecot.tlsPort()));
    host.replace("CLOSED", QString::number(closed.port()));
    ConnectionCheck::Input input;
    input.host = host;
    input.user = QStringLiteral("alice");
    input.password = password;
    input.timeoutMs = 2000;
    if (trusted)
        input.trust.caFile = m_dovecot.certificatePath();
    const QList<ConnectionCheck::Step> result = checkToEnd(input);
    const QString shown = ConnectionCheck::format(result);
    text.replace("SHA", QString::fromLatin1(m_dovecot.certificateSha256Hex()));
    text.replace("TLSPORT", QString::number(m_dovecot.tlsPort()));
    QCOMPARE(names(result), steps);
    QVERIFY2(shown.contains(text), qPrintable(shown));
    QCOMPARE(ConnectionCheck::passed(result), !steps.contains('!'));
    if (const ConnectionCheck::Step *tls = step(result, "TLS")) {
        const QString details = tls->details.join('\n');
        QVERIFY2(details.contains("SHA-256: " + m_dovecot.certificateSha256().toHex(':')),
                 qPrintable(details));
        QVERIFY(details.contains("subject: localhost"));
        QVERIFY(details.contains("expires: "));
        if (tls->ok)
            QVERIFY2(details.contains("TLS 1.") && details.contains("verified"),
                     qPrintable(details));
    }
    if (const ConnectionCheck::Step *sasl = step(result, "SASL mechanisms"))
        QCOMPARE(sasl->details.value(0), QString("PLAIN"));
    QVERIFY(!shown.contains("pw"));
}

// No STLS on a plain connection: the check says the password would go in clear.
void TestConnectionCheck::noStls()
{
    ScriptedServer server;
    server.setCapabilities({"USER", "TOP", "LOGIN-DELAY 300", "SASL PLAIN XOAUTH2"});
    QVERIFY(server.listen());
    ConnectionCheck::Input input;
    input.host = server.hostText();
    input.timeoutMs = 2000;
    const QList<ConnectionCheck::Step> result = checkToEnd(input);
    // A warning with its hint, not a failure: a clean may log in here too.
    QCOMPARE(names(result), QString("Host,Name lookup,TCP connect,Greeting,CAPA,SASL mechanisms"));
    const QString shown = ConnectionCheck::format(result);
    QVERIFY2(shown.contains("the password would go in clear"), qPrintable(shown));
    QVERIFY(shown.contains("warning: no TLS on this connection"));
    QVERIFY(!shown.contains("FAILED"));
    QVERIFY(shown.contains("PLAIN XOAUTH2"));
    QVERIFY(shown.contains("LOGIN-DELAY 300 s between logins"));
    QVERIFY(shown.contains("+OK scripted POP3 ready"));
}

// A plain login where the server offers no TLS goes as in a clean, and passes with its
// warning; the server's words (greeting, SASL line, STAT answer) reach the report only through
// the display sanitiser: no escape sequence, bell or NUL.
void TestConnectionCheck::plainLoginWithHostileText()
{
    ScriptedServer server;
    server.setGreeting("+OK hi \x1b]0;owned\x07 there");
    server.setCapabilities({"USER", "SASL PLAIN\x1b[2J X\xc2\x9b"
                                    "31m"});
    server.setCredentials("user", "pw");
    server.on("AUTH PLAIN", ScriptedServer::raw("+ \r\n"));
    server.on(QByteArray("AHVzZXIAcHc="), ScriptedServer::ok("in"));
    server.on("STAT", ScriptedServer::ok(QByteArray("2\x1b[31m 300\0\x07", 13)));
    QVERIFY(server.listen());
    ConnectionCheck::Input input;
    input.host = server.hostText();
    input.user = QStringLiteral("user");
    input.password = "pw";
    input.timeoutMs = 2000;
    const QList<ConnectionCheck::Step> result = checkToEnd(input);
    const QString shown = ConnectionCheck::format(result);
    QCOMPARE(names(result),
             QString("Host,Name lookup,TCP connect,Greeting,CAPA,SASL mechanisms,Login,Messages"));
    QVERIFY(ConnectionCheck::passed(result));
    QVERIFY2(shown.contains("warning: no TLS") && shown.contains("2?[31m message(s)"),
             qPrintable(shown));
    for (QChar c : shown) {
        if (c != QLatin1Char('\n'))
            QVERIFY2(c.unicode() >= 0x20 && (c.unicode() < 0x7f || c.unicode() > 0x9f),
                     qPrintable(QStringLiteral("U+%1 in %2").arg(c.unicode(), 4, 16).arg(shown)));
    }
}

void TestConnectionCheck::noSecretWhereACleanSendsNone_data()
{
    QTest::addColumn<QByteArray>("stls"); // the answer to STLS; empty: not offered
    QTest::addColumn<bool>("spokeTlsBefore");
    QTest::addColumn<bool>("requireTls");
    QTest::newRow("STLS refused") << QByteArray("-ERR no TLS today") << false << false;
    QTest::newRow("STLS gone where it was before") << QByteArray() << true << false;
    QTest::newRow("TLS required, none offered") << QByteArray() << false << true;
}

// Where a clean would not send the password, the check does not either; it fails the step
// that stopped it and says what to do.
void TestConnectionCheck::noSecretWhereACleanSendsNone()
{
    QFETCH(QByteArray, stls);
    QFETCH(bool, spokeTlsBefore);
    QFETCH(bool, requireTls);
    ScriptedServer server;
    server.setCapabilities(stls.isEmpty() ? QList<QByteArray>{"USER", "SASL PLAIN"}
                                          : QList<QByteArray>{"USER", "SASL PLAIN", "STLS"});
    if (!stls.isEmpty())
        server.on("STLS", ScriptedServer::raw(stls + "\r\n"));
    QVERIFY(server.listen());
    ConnectionCheck::Input input;
    input.host = server.hostText();
    input.user = QStringLiteral("user");
    input.password = "secret-pw";
    input.trust.spokeTlsBefore = spokeTlsBefore;
    input.trust.requireTls = requireTls;
    input.timeoutMs = 2000;
    const QList<ConnectionCheck::Step> result = checkToEnd(input);
    const QString shown = ConnectionCheck::format(result);
    QVERIFY2(!ConnectionCheck::passed(result), qPrintable(shown));
    QVERIFY2(shown.contains("hint: "), qPrintable(shown));
    QVERIFY(!server.received().contains("PASS"));
    QVERIFY(!server.received().contains("AUTH"));
    QVERIFY(!server.received().contains(QByteArray("secret-pw").toBase64().left(8)));
}

// A server that takes only APOP: the check says so and logs in with it.
void TestConnectionCheck::apopOnly()
{
    ScriptedServer server;
    server.setGreeting("+OK ready <1896.697170952@dbc.mtview.ca.us>");
    server.setCapabilities({"TOP"});
    server.on("APOP mrose c4c9334bac560ecc979e58001b3e22fb", ScriptedServer::ok("in"));
    server.on("STAT", ScriptedServer::ok("0 0"));
    QVERIFY(server.listen());
    ConnectionCheck::Input input;
    input.host = server.hostText();
    input.user = QStringLiteral("mrose");
    input.password = "tanstaaf";
    input.timeoutMs = 2000;
    const QList<ConnectionCheck::Step> result = checkToEnd(input);
    const QString shown = ConnectionCheck::format(result);
    QVERIFY2(ConnectionCheck::passed(result), qPrintable(shown));
    QVERIFY2(shown.contains("APOP (the greeting carries a timestamp)") &&
                 shown.contains("logged in as mrose (APOP)"),
             qPrintable(shown));
    QVERIFY(!server.received().contains("tanstaaf"));
}

QTEST_GUILESS_MAIN(TestConnectionCheck)
void TestConnectionCheck::reportComesFromTheEventLoop()
{
    // Even a check that ends at its first step reports after start() has returned, so a
    // caller may connect, start and delete the check from its slot.
    ConnectionCheck check;
    QSignalSpy finished(&check, &ConnectionCheck::finished);
    ConnectionCheck::Input input;
    input.host = QStringLiteral("pop3s://");
    check.start(input);
    QCOMPARE(finished.size(), 0);
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(names(finished.at(0).at(0).value<QList<ConnectionCheck::Step>>()),
             QStringLiteral("Host!"));
    QVERIFY(!check.running());
}

void TestConnectionCheck::stopEndsWithoutReport()
{
    // A server that never answers STAT: Stop ends the check at once, without QUIT and without
    // a report, and a later start runs a whole new check.
    ScriptedServer server;
    server.setCapabilities({"USER"});
    server.setCredentials("alice", "pw");
    server.on("STAT", ScriptedServer::stall());
    QVERIFY(server.listen());
    ConnectionCheck check;
    QSignalSpy finished(&check, &ConnectionCheck::finished);
    ConnectionCheck::Input input;
    input.host = server.hostText();
    input.user = QStringLiteral("alice");
    input.password = "pw";
    input.timeoutMs = 60000;
    check.start(input);
    QVERIFY(check.running());
    QTRY_VERIFY(server.commands().contains("STAT"));
    check.stop();
    QVERIFY(!check.running());
    QTRY_COMPARE(server.openConnections(), 0);
    QTest::qWait(100);
    QCOMPARE(finished.size(), 0);
    QVERIFY(!server.received().contains("QUIT"));

    input.host = QStringLiteral("pop3s://");
    check.start(input);
    QVERIFY(finished.wait(5000));
    QCOMPARE(names(finished.at(0).at(0).value<QList<ConnectionCheck::Step>>()),
             QStringLiteral("Host!"));
}

#include "tst_connectioncheck.moc"
