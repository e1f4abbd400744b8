#include "pop3/pop3engine.h"
#include "pop3/pop3types.h"

#include <QTest>

// Host text parsing, the "-ERR" test and the reading of multi-line bodies: pure functions.
class TestPop3Unit : public QObject
{
    Q_OBJECT
private slots:
    void hostSpec_data();
    void hostSpec();
    void hostSpecRejects_data();
    void hostSpecRejects();
    void errorReply_data();
    void errorReply();
    void statusText_data();
    void statusText();
    void bodyLines();
};

void TestPop3Unit::hostSpec_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("implicitTls");
    QTest::addColumn<bool>("explicitPort");
    QTest::addColumn<QString>("key");

    QTest::newRow("name") << "mail.example.org"
                          << "mail.example.org" << 110 << false << false << "mail.example.org:110";
    QTest::newRow("blanks around")
        << "  mail.example.org "
        << "mail.example.org" << 110 << false << false << "mail.example.org:110";
    QTest::newRow("dotted") << "10.0.0.1"
                            << "10.0.0.1" << 110 << false << false << "10.0.0.1:110";
    QTest::newRow("port") << "mail.example.org:1100"
                          << "mail.example.org" << 1100 << false << true << "mail.example.org:1100";
    QTest::newRow("pop3s") << "pop3s://Mail.Example.org"
                           << "Mail.Example.org" << 995 << true << false << "mail.example.org:995";
    QTest::newRow("pop3s upper case scheme")
        << "POP3S://mail.example.org:9950"
        << "mail.example.org" << 9950 << true << true << "mail.example.org:9950";
    QTest::newRow("pop3 scheme") << "pop3://mail.example.org"
                                 << "mail.example.org" << 110 << false << false
                                 << "mail.example.org:110";
    QTest::newRow("ipv6 brackets") << "[::1]:1100"
                                   << "::1" << 1100 << false << true << "[::1]:1100";
    QTest::newRow("ipv6 bare") << "fe80::1"
                               << "fe80::1" << 110 << false << false << "[fe80::1]:110";
    QTest::newRow("pop3s ipv6") << "pop3s://[::1]"
                                << "::1" << 995 << true << false << "[::1]:995";
    QTest::newRow("highest port") << "h:65535"
                                  << "h" << 65535 << false << true << "h:65535";
}

void TestPop3Unit::hostSpec()
{
    QFETCH(QString, text);
    HostSpec spec;
    QString error;
    QVERIFY2(HostSpec::parse(text, &spec, &error), qPrintable(error));
    QTEST(spec.host, "host");
    QTEST(int(spec.port), "port");
    QTEST(spec.security == HostSpec::Security::ImplicitTls, "implicitTls");
    QTEST(spec.explicitPort, "explicitPort");
    QTEST(spec.key(), "key");
}

void TestPop3Unit::hostSpecRejects_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    QTest::newRow("blank") << "   ";
    QTest::newRow("scheme only") << "pop3s://";
    QTest::newRow("port only") << ":110";
    QTest::newRow("port zero") << "host:0";
    QTest::newRow("port too big") << "host:65536";
    QTest::newRow("port not a number") << "host:pop";
    QTest::newRow("port negative") << "host:-1";
    QTest::newRow("colon without port") << "host:";
    QTest::newRow("other scheme") << "imap://host";
    QTest::newRow("space inside") << "mail example.org";
    QTest::newRow("open bracket") << "[::1";
    QTest::newRow("text after bracket") << "[::1]x";
    QTest::newRow("user part") << "me@mail.example.org";
}

void TestPop3Unit::hostSpecRejects()
{
    QFETCH(QString, text);
    HostSpec spec;
    QString error;
    QVERIFY(!HostSpec::parse(text, &spec, &error));
    QVERIFY(!error.isEmpty());
}

void TestPop3Unit::errorReply_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<bool>("isError");
    QTest::newRow("plain") << QByteArray("-ERR no such message") << true;
    QTest::newRow("bare") << QByteArray("-ERR") << true;
    QTest::newRow("leading blanks") << QByteArray("   -ERR x") << true;
    QTest::newRow("leading tab") << QByteArray("\t-ERR x") << true;
    QTest::newRow("leading control") << QByteArray("\x01\x7f-ERR x") << true;
    QTest::newRow("glued text") << QByteArray("-ERRx") << true;
    QTest::newRow("lower case") << QByteArray("-err x") << false;
    QTest::newRow("mixed case") << QByteArray("-Err x") << false;
    QTest::newRow("short") << QByteArray("-ER") << false;
    QTest::newRow("split") << QByteArray("-E RR") << false;
    QTest::newRow("success") << QByteArray("+OK 2 320") << false;
    QTest::newRow("garbage") << QByteArray("hello") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("later in line") << QByteArray("+OK -ERR") << false;
}

void TestPop3Unit::errorReply()
{
    QFETCH(QByteArray, status);
    QTEST(Pop3Engine::isErrorReply(status), "isError");
}

void TestPop3Unit::statusText_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("stat") << QByteArray("+OK 2 320") << QByteArray("2 320");
    QTest::newRow("blanks") << QByteArray("+OK    7 1  ") << QByteArray("7 1");
    QTest::newRow("error") << QByteArray("  -ERR  no such message ")
                           << QByteArray("no such message");
    QTest::newRow("bare ok") << QByteArray("+OK") << QByteArray();
}

void TestPop3Unit::statusText()
{
    QFETCH(QByteArray, status);
    QTEST(Pop3Engine::statusText(status), "text");
}

void TestPop3Unit::bodyLines()
{
    Pop3Reply r;
    r.body = "\n1 120\r\n..dotted\r\nbare-lf\n\r\n.\r\n";
    const QList<QByteArray> expected{"1 120", ".dotted", "bare-lf", ""};
    QCOMPARE(r.lines(), expected);
    r.body.clear();
    QVERIFY(r.lines().isEmpty());
}

QTEST_GUILESS_MAIN(TestPop3Unit)
#include "tst_pop3unit.moc"
