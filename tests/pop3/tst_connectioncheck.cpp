// The connection check step by step against a real Dovecot (plain with STLS, pop3s, a
// certificate not trusted, a login), a closed port, a plain host on the pop3s port, and a
// scripted server that offers no STLS.
#include "closedport.h"
#include "dovecotfixture.h"
#include "scriptedserver.h"

#include "pop3/connectioncheck.h"

#include <QTest>

namespace {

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
    // The ports are known only at run time, so the rows carry words that are exchanged here for
    // the real numbers.
    host.replace("PLAIN", QString::number(m_dovecot.port()));
    host.replace("TLS", QString::number(m_dovecot.tlsPort()));
    host.replace("CLOSED", QString::number(closed.port()));
    ConnectionCheck::Input input;
    input.host = host;
    input.user = QStringLiteral("alice");
    input.password = password;
    // The plain host on the pop3s port gets no greeting, so this limit also bounds how long that
    // row takes.
    input.timeoutMs = 2000;
    if (trusted)
        input.trust.caFile = m_dovecot.certificatePath();
    const QList<ConnectionCheck::Step> result = ConnectionCheck::run(input);
    const QString shown = ConnectionCheck::format(result);
    text.replace("SHA", QString::fromLatin1(m_dovecot.certificateSha256Hex()));
    // The word in the rows is TLSPORT and not TLS, because replacing TLS would also change the
    // expected "upgraded with STLS".
    text.replace("TLSPORT", QString::number(m_dovecot.tlsPort()));
    QCOMPARE(names(result), steps);
    QVERIFY2(shown.contains(text), qPrintable(shown));
    QCOMPARE(ConnectionCheck::passed(result), !steps.contains('!'));
    // The certificate's details are wanted after a refusal too, since the user needs them to
    // decide whether to trust it. Rows that stop before TLS have no such step and skip this block.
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
    // value(0) gives an empty string for an empty list, so missing details fail the comparison
    // instead of stopping the program.
    if (const ConnectionCheck::Step *sasl = step(result, "SASL mechanisms"))
        QCOMPARE(sasl->details.value(0), QString("PLAIN"));
    QVERIFY(!shown.contains("pw"));
}

// No STLS on a plain connection: the check says the password would go in clear.
void TestConnectionCheck::noStls()
{
    ScriptedServer server;
    // STLS is left out of the list, while LOGIN-DELAY and SASL carry arguments that must turn up
    // in the formatted text below.
    server.setCapabilities({"USER", "TOP", "LOGIN-DELAY 300", "SASL PLAIN XOAUTH2"});
    QVERIFY(server.listen());
    ConnectionCheck::Input input;
    input.host = server.hostText();
    input.timeoutMs = 2000;
    const QList<ConnectionCheck::Step> result = ConnectionCheck::run(input);
    // The failed CAPA step does not end the check: SASL mechanisms still follows, unlike after a
    // failed connect, TLS or greeting. No password was given, so there is no Login step.
    QCOMPARE(names(result), QString("Host,Name lookup,TCP connect,Greeting,CAPA!,SASL mechanisms"));
    const QString shown = ConnectionCheck::format(result);
    QVERIFY2(shown.contains("the password would go in clear"), qPrintable(shown));
    QVERIFY(shown.contains("PLAIN XOAUTH2"));
    QVERIFY(shown.contains("LOGIN-DELAY 300 s between logins"));
    QVERIFY(shown.contains("+OK scripted POP3 ready"));
}

QTEST_GUILESS_MAIN(TestConnectionCheck)
#include "tst_connectioncheck.moc"
