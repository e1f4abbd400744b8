#include "pop3/pop3session.h"
#include "scriptedserver.h"

#include <QTest>

// How a session is told where to go: the account, its Host text parsed once (with a port field's
// number for a host that names none). A bad host or port is said at open() and nothing
// connects; the text the user typed decides the server, also when an account's host was set
// again by hand after it parsed.
class TestSessionAccount : public QObject
{
    Q_OBJECT
private slots:
    void openedWhere_data();
    void openedWhere();
};

namespace {

enum class Given
{
    Account,         // setAccount(account parsed from host)
    AccountByHand,   // setAccount(account whose host text was set, never parsed)
    AccountSetAgain, // parsed from a closed port's host, then host set by hand to host
    PortField,       // host parsed with the port field's number as its default port
};

// Opens and returns what open() left: an empty text when it connected, else the error code
// and message.
QString opened(Pop3Session &session)
{
    bool done = false;
    bool failedCall = false;
    session.open([&] { done = true; }, [&](const std::exception_ptr &) { failedCall = true; });
    if (!QTest::qWaitFor([&] { return done || failedCall; }, 10000))
        return QStringLiteral("no answer");
    if (failedCall)
        return QStringLiteral("the call failed");
    if (!session.failed())
        return QString();
    return QString::number(int(session.lastError().code)) + QLatin1Char(' ') +
           session.lastError().message;
}

} // namespace

Q_DECLARE_METATYPE(Given)

void TestSessionAccount::openedWhere_data()
{
    QTest::addColumn<Given>("given");
    QTest::addColumn<QString>("host");  // %1: the server's port
    QTest::addColumn<QString>("field"); // the Port field, for Given::PortField
    QTest::addColumn<QString>("error"); // empty: connected to the server
    const QString syntax = QString::number(int(Pop3Error::Code::HostSyntax)) + QLatin1Char(' ');
    QTest::newRow("account") << Given::Account << "127.0.0.1:%1"
                             << ""
                             << "";
    QTest::newRow("account by hand") << Given::AccountByHand << "127.0.0.1:%1"
                                     << ""
                                     << "";
    QTest::newRow("account, host set again") << Given::AccountSetAgain << "127.0.0.1:%1"
                                             << ""
                                             << "";
    QTest::newRow("account, port zero") << Given::Account << "127.0.0.1:0"
                                        << "" << syntax + "Not a port number (1 to 65535): \"0\"";
    QTest::newRow("account by hand, port too big")
        << Given::AccountByHand << "127.0.0.1:65536"
        << "" << syntax + "Not a port number (1 to 65535): \"65536\"";
    QTest::newRow("account, no host") << Given::Account << ""
                                      << "" << syntax + "No host given";
    QTest::newRow("port field") << Given::PortField << "127.0.0.1"
                                << "%1"
                                << "";
    QTest::newRow("port field, the host's port wins") << Given::PortField << "127.0.0.1:%1"
                                                      << "2"
                                                      << "";
    QTest::newRow("port field, bad host")
        << Given::PortField << "127.0.0.1:x"
        << "%1" << syntax + "Not a port number (1 to 65535): \"x\"";
}

void TestSessionAccount::openedWhere()
{
    QFETCH(Given, given);
    QFETCH(QString, host);
    QFETCH(QString, field);
    QFETCH(QString, error);
    ScriptedServer server;
    QVERIFY(server.listen());
    const QString port = QString::number(server.port());
    if (host.contains(QLatin1String("%1")))
        host = host.arg(port);
    if (field.contains(QLatin1String("%1")))
        field = field.arg(port);

    Pop3Session session;
    session.setTimeout(5000);
    MailAccount account;
    account.user = QStringLiteral("user");
    switch (given) {
    case Given::Account:
        account.setHost(host);
        session.setAccount(account);
        break;
    case Given::AccountByHand:
        account.host = host;
        session.setAccount(account);
        break;
    case Given::AccountSetAgain: {
        ScriptedServer closed;
        QVERIFY(closed.listen());
        QVERIFY(account.setHost(closed.hostText()));
        account.host = host;
        session.setAccount(account);
        break;
    }
    case Given::PortField: {
        quint16 fieldPort = 0;
        QVERIFY(parsePortField(field, &fieldPort, nullptr));
        account.setHost(host, fieldPort);
        session.setAccount(account);
        break;
    }
    }
    QCOMPARE(opened(session), error);
    QCOMPARE(server.connectionCount(), error.isEmpty() ? 1 : 0);
    if (error.isEmpty()) {
        QCOMPARE(session.account().server.port, server.port());
        bool quit = false;
        session.quit([&] { quit = true; });
        QTRY_VERIFY(quit);
    }
}

QTEST_GUILESS_MAIN(TestSessionAccount)
#include "tst_sessionaccount.moc"
