/*
 * Checks how a typed host text becomes a server with host, port and security, and when that server
 * stops matching the text. Qt Test runs each slot whose name ends in _data first, then calls its
 * partner once per row, so the tables hold the cases and the partners the checks. Rows that must
 * fail are marked in the table itself, by an empty host or a port of 0. Each run builds its own
 * account, so no state passes between rows.
 */
#include "account/mailaccount.h"

#include <QTest>

// The account every client takes: its Host text parsed once, the Port field read at its edge.
class TestMailAccount : public QObject
{
    Q_OBJECT
private slots:
    void setHost_data();
    void setHost();
    void hostSetAgainByHand();
    void portField_data();
    void portField();
};

// Values must be streamed in the order and types of the columns. In a failing row the port and
// implicitTls cells are only fillers, since setHost() returns before it compares them.
void TestMailAccount::setHost_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("defaultPort");
    QTest::addColumn<QString>("host"); // empty: the text does not parse
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("implicitTls");
    QTest::addColumn<QString>("error");
    QTest::newRow("plain") << "mail.example.org" << 110 << "mail.example.org" << 110 << false << "";
    QTest::newRow("plain, default port from a field")
        << "mail.example.org" << 2110 << "mail.example.org" << 2110 << false << "";
    QTest::newRow("the text's port wins")
        << "mail.example.org:1100" << 2110 << "mail.example.org" << 1100 << false << "";
    // The scheme outranks the caller's default: 2110 is passed in, yet 995 is expected.
    QTest::newRow("pop3s keeps 995")
        << "pop3s://mail.example.org" << 2110 << "mail.example.org" << 995 << true << "";
    // The brackets only separate the address from the port, so the parsed host is the bare "::1".
    QTest::newRow("IPv6 with port") << "[::1]:1100" << 110 << "::1" << 1100 << false << "";
    QTest::newRow("port zero") << "mail.example.org:0" << 110 << "" << 0 << false
                               << "Not a port number (1 to 65535): \"0\"";
    QTest::newRow("port too big") << "mail.example.org:65536" << 110 << "" << 0 << false
                                  << "Not a port number (1 to 65535): \"65536\"";
    QTest::newRow("port as text") << "mail.example.org:pop3" << 110 << "" << 0 << false
                                  << "Not a port number (1 to 65535): \"pop3\"";
    QTest::newRow("empty") << "" << 110 << "" << 0 << false << "No host given";
}

void TestMailAccount::setHost()
{
    QFETCH(QString, text);
    QFETCH(int, defaultPort);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, implicitTls);
    QFETCH(QString, error);
    MailAccount account;
    // Fills the server first, so that a failing row also proves the old host is cleared and not
    // left behind.
    account.setHost(QStringLiteral("other.example.org:995")); // replaced whole
    QString why;
    QCOMPARE(account.setHost(text, quint16(defaultPort), &why), !host.isEmpty());
    QCOMPARE(account.host, text); // as typed: it names the mailbox in the stores
    QCOMPARE(account.hasServer(), !host.isEmpty());
    QCOMPARE(account.server.host, host);
    QCOMPARE(why, error);
    if (host.isEmpty())
        return;
    QCOMPARE(int(account.server.port), port);
    QCOMPARE(account.server.security == HostSpec::Security::ImplicitTls, implicitTls);
    QVERIFY(account.serverFromHost());
}

// A host text set again after it was parsed no longer matches the server: the session then
// parses the text again rather than reach the old server.
void TestMailAccount::hostSetAgainByHand()
{
    MailAccount account;
    QVERIFY(account.setHost(QStringLiteral("mail.example.org"), 2110));
    QVERIFY(account.serverFromHost()); // the default port is no mismatch
    // Port 2110 equals the default used above, so the server's address is unchanged; the mismatch
    // must come from the text now naming a port.
    account.host = QStringLiteral("mail.example.org:2110");
    QVERIFY(!account.serverFromHost()); // the text names a port now
    account.host = QStringLiteral("pop3s://mail.example.org");
    QVERIFY(!account.serverFromHost());
    account.host = QStringLiteral("other.example.org");
    QVERIFY(!account.serverFromHost());
    account.host = QStringLiteral("not a host");
    QVERIFY(!account.serverFromHost());
}

void TestMailAccount::portField_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("port"); // 0: refused
    QTest::newRow("service name") << "pop3" << 110;
    QTest::newRow("service name, TLS, any case, blanks") << " POP3S " << 995;
    QTest::newRow("number") << "2110" << 2110;
    QTest::newRow("highest") << "65535" << 65535;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("too big") << "65536" << 0;
    // QString's own number conversion would accept "+110" as 110, so the parser has to be stricter
    // than that.
    QTest::newRow("sign") << "+110" << 0;
    QTest::newRow("another service") << "imap" << 0;
    QTest::newRow("empty") << "" << 0;
}

void TestMailAccount::portField()
{
    QFETCH(QString, field);
    QFETCH(int, port);
    // A start value that no row expects, so a write on refusal would show.
    quint16 parsed = 7;
    QString why;
    QCOMPARE(parsePortField(field, &parsed, &why), port != 0);
    if (port != 0) {
        QCOMPARE(int(parsed), port);
        QVERIFY(why.isEmpty());
    } else {
        QCOMPARE(int(parsed), 7); // unchanged
        QCOMPARE(why, QStringLiteral("Not a port number (1 to 65535): \"%1\"").arg(field));
    }
}

QTEST_GUILESS_MAIN(TestMailAccount)
#include "tst_mailaccount.moc"
