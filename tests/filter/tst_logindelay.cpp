// LOGIN-DELAY (RFC 2449) in the cleaning run: after a login to a server that asks for a delay,
// a trigger's run sooner is skipped without a connection or a word; a click sooner is told how
// long to wait; after the delay the run goes ahead.
#include "cleantoend.h"
#include "scriptedserver.h"

#include "filter/cleanrun.h"
#include "filter/cleanui.h"
#include "filter/spammerlist.h"
#include "pop3/pop3client.h"

#include <QCoreApplication>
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
    QCOMPARE(cleanToEnd(run, account, list, automatic), CleanRun::Result::Completed);
    QCOMPARE(server.connectionCount(), 2);
}

QTEST_GUILESS_MAIN(TestLoginDelay)
#include "tst_logindelay.moc"
