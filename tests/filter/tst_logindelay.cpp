// LOGIN-DELAY (RFC 2449) in the cleaning run: after a login to a server that asks for a delay,
// a trigger's run sooner is skipped without a connection or a word; a click sooner is told how
// long to wait; after the delay the run goes ahead.
#include "cleantoend.h"
#include "scriptedserver.h"
#include "storefixture.h"

#include "filter/cleanrun.h"
#include "filter/cleanui.h"
#include "filter/logindelaystore.h"
#include "filter/spammerlist.h"
#include "pop3client.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTest>

namespace {

class StatusUi : public CleanUi
{
public:
    QStringList statuses;
    void setStatus(const QString &t) override { statuses << t; }
    void setTooltip(const QString &) override {}
    void setProgressMinimum(int) override {}
    void setProgressMaximum(int) override {}
    void setProgressPosition(int) override {}
    void showError(const QString &t) override { statuses << "error:" + t; }
    void showMessage(const QString &t) override { statuses << "message:" + t; }
    bool confirm(const QString &) override { return false; }
    void clearSenders() override {}
    void recordSender(const QByteArray &, const QByteArray &) override {}
    void showSendersList() override {}
    void betweenMessages() override {}
};

} // namespace

class TestLoginDelay : public QObject
{
    Q_OBJECT
private slots:
    void triggersWaitForTheDelay();
    void noDelayNoWait();
    void notNowIsNoWrongPassword_data();
    void notNowIsNoWrongPassword();
    void keptAcrossProcesses();
};

void TestLoginDelay::triggersWaitForTheDelay()
{
    ScriptedServer server;
    server.setCapabilities({"USER", "TOP", "LOGIN-DELAY 2"});
    server.setMailbox({"From: a@b.example\r\nSubject: x\r\n\r\nbody\r\n"});
    QVERIFY(server.listen());
    Pop3Client client;
    StatusUi ui;
    CleanRun run(client.session(), ui);
    SpammerList list;
    CleanAccount account;
    account.host = server.hostText();
    account.user = QStringLiteral("user");
    account.password = QStringLiteral("secret");
    CleanOptions automatic;
    automatic.automatic = true;

    QCOMPARE(cleanToEnd(run, account, list, automatic), CleanRun::Result::Completed);
    QCOMPARE(server.connectionCount(), 1);

    // A trigger right after: skipped, no connection, nothing said.
    ui.statuses.clear();
    QCOMPARE(cleanToEnd(run, account, list, automatic), CleanRun::Result::TooSoon);
    QCOMPARE(server.connectionCount(), 1);
    QCOMPARE(ui.statuses, QStringList());

    // A click: told how long to wait.
    QCOMPARE(cleanToEnd(run, account, list, {}), CleanRun::Result::TooSoon);
    QCOMPARE(server.connectionCount(), 1);
    QCOMPARE(ui.statuses.size(), 1);
    QVERIFY2(ui.statuses.first().startsWith("Too soon for this server (LOGIN-DELAY): wait "),
             qPrintable(ui.statuses.first()));

    // Another mailbox on the same server is its own.
    CleanAccount other = account;
    other.user = QStringLiteral("someone else");
    QCOMPARE(cleanToEnd(run, other, list, automatic), CleanRun::Result::LoginFailed);
    QCOMPARE(server.connectionCount(), 2);

    QTest::qWait(2100);
    QCOMPARE(cleanToEnd(run, account, list, automatic), CleanRun::Result::Completed);
    QCOMPARE(server.connectionCount(), 3);
}

void TestLoginDelay::noDelayNoWait()
{
    ScriptedServer server;
    server.setCapabilities({"USER", "TOP"});
    server.setCredentials("no delay", "secret");
    QVERIFY(server.listen());
    Pop3Client client;
    StatusUi ui;
    CleanRun run(client.session(), ui);
    SpammerList list;
    CleanAccount account;
    account.host = server.hostText();
    // A mailbox of its own: the delay of the test before holds for its host's "user".
    account.user = QStringLiteral("no delay");
    account.password = QStringLiteral("secret");
    CleanOptions automatic;
    automatic.automatic = true;
    QCOMPARE(cleanToEnd(run, account, list, automatic), CleanRun::Result::Completed);
    QCOMPARE(cleanToEnd(run, account, list, automatic), CleanRun::Result::Completed);
    QCOMPARE(server.connectionCount(), 2);
}

void TestLoginDelay::notNowIsNoWrongPassword_data()
{
    QTest::addColumn<QByteArrayList>("capabilities");
    QTest::addColumn<QByteArray>("refusal");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("said");
    const int failed = int(CleanRun::Result::ConnectFailed);
    QTest::newRow("LOGIN-DELAY, announced")
        << QByteArrayList{"USER", "TOP", "LOGIN-DELAY 60"}
        << QByteArray("[LOGIN-DELAY] Logins must be at least 1 minute apart") << failed
        << "error:Too soon for this server: wait 60 s.";
    QTest::newRow("LOGIN-DELAY, not announced")
        << QByteArrayList{"USER", "TOP"}
        << QByteArray("[LOGIN-DELAY] Logins must be at least 1 minute apart") << failed
        << "error:Too soon for this server: wait before the next login.";
    QTest::newRow("SYS/TEMP") << QByteArrayList{"USER", "TOP"}
                              << QByteArray("[SYS/TEMP] Temporary authentication failure.")
                              << failed
                              << "error:The server cannot log in now (a temporary "
                                 "failure): try again later.";
    QTest::newRow("IN-USE") << QByteArrayList{"USER", "TOP"}
                            << QByteArray("[IN-USE] Mailbox locked by another session") << failed
                            << "error:The server cannot log in now (a temporary "
                               "failure): try again later.";
    QTest::newRow("AUTH: a refusal")
        << QByteArrayList{"USER", "TOP"} << QByteArray("[AUTH] Authentication failed.")
        << int(CleanRun::Result::LoginFailed) << "message:Unauthorized access...";
}

// The server's "not now" at login (RFC 2449 response codes) is no wrong password: it is said
// as a wait, or as try again later, and a run cannot count it as a refused login. An announced
// delay then holds the next run back without a connection.
void TestLoginDelay::notNowIsNoWrongPassword()
{
    QFETCH(QByteArrayList, capabilities);
    QFETCH(QByteArray, refusal);
    QFETCH(int, result);
    QFETCH(QString, said);
    ScriptedServer server;
    server.setCapabilities(capabilities);
    server.on("USER " + QByteArray(QTest::currentDataTag()), ScriptedServer::ok());
    server.on("PASS secret", ScriptedServer::err(refusal));
    QVERIFY(server.listen());
    Pop3Client client;
    StatusUi ui;
    CleanRun run(client.session(), ui);
    SpammerList list;
    CleanAccount account;
    account.host = server.hostText();
    account.user = QString::fromLatin1(QTest::currentDataTag()); // a mailbox per row
    account.password = QStringLiteral("secret");
    QCOMPARE(int(cleanToEnd(run, account, list, {})), result);
    QVERIFY2(ui.statuses.contains(said), qPrintable(ui.statuses.join(" | ")));
    CleanOptions automatic;
    automatic.automatic = true;
    const bool held = capabilities.contains("LOGIN-DELAY 60");
    QCOMPARE(cleanToEnd(run, account, list, automatic) == CleanRun::Result::TooSoon, held);
    QCOMPARE(server.connectionCount(), held ? 1 : 2);
}

// The delay outlives the process: another table over the same settings (the next run of
// quellmail-cli, the window started again) waits for it, also when the mailbox is reached
// through another port or scheme; a delay of 0 forgets it. No user name goes into the file.
void TestLoginDelay::keptAcrossProcesses()
{
    StoreFixture store;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        LoginDelays first;
        first.setStore(LoginDelayStore::settingsStore());
        first.loggedIn("pop3s://Mail.Example.com:995\nmailbox-user", now, 300);
    }
    LoginDelays next;
    next.setStore(LoginDelayStore::settingsStore());
    const qint64 left = next.waitMs("mail.example.com:110\nmailbox-user", now + 1000);
    QVERIFY2(left > 298000 && left <= 299000, qPrintable(QString::number(left)));
    QCOMPARE(next.waitMs("mail.example.com\nsomeone else", now + 1000), 0);
    QCOMPARE(next.waitMs("other.example.com\nmailbox-user", now + 1000), 0);
    QFile file(store.storeFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("mailbox-user"));
    next.loggedIn("mail.example.com\nmailbox-user", now + 2000, 0);
    LoginDelays later;
    later.setStore(LoginDelayStore::settingsStore());
    QCOMPARE(later.waitMs("mail.example.com\nmailbox-user", now + 3000), 0);
}

QTEST_GUILESS_MAIN(TestLoginDelay)
#include "tst_logindelay.moc"
