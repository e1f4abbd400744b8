// The tray's notice after a clean a trigger started, against the scripted server: given only
// when the run deleted messages the server took; never after a click.
#include "accountsteps.h"
#include "scriptedserver.h"
#include "windowfixture.h"

#include "deleted/deletedstore.h"
#include "filter/senderslist.h"
#include "gui/deletedwindow.h"
#include "gui/senderswindow.h"
#include "gui/sizecleansessiondialog.h"
#include "settings/accounts.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>

namespace {

QByteArray msg(const QByteArray &from)
{
    return "Received: from mx.example by mx.local\r\nFrom: " + from +
           "\r\nTo: me@local\r\nSubject: hello\r\n\r\nbody\r\n";
}

const QList<QByteArray> kMailbox{msg("a@ok.org"), msg("Sam <sam@spam.com>"), msg("boss@spam.com"),
                                 msg("x@spam.com"), msg("b@ok.org")};

bool waitFor(const std::function<bool()> &cond, int ms = 15000)
{
    QDeadlineTimer deadline(ms);
    while (!cond() && !deadline.hasExpired())
        QTest::qWait(5);
    return cond();
}

void pick(QComboBox *combo, const QString &text)
{
    combo->setCurrentIndex(combo->findText(text));
    QCOMPARE(combo->currentText(), text);
}

} // namespace

class TestNotification : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void automaticCleanThatDeleted_data();
    void automaticCleanThatDeleted();
    void triggerRunWaitsForNobody();
    void noticeClickShowsTheDeletedMessages_data();
    void noticeClickShowsTheDeletedMessages();
    void clickGivesNone_data();
    void clickGivesNone();
    void automaticCleanThatDeletedNothing_data();
    void automaticCleanThatDeletedNothing();
    void allAccountsOneLineEach();
    void sizeClean_data();
    void sizeClean();

private:
    void fill(const QString &host);
    std::unique_ptr<WindowFixture> f;
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<QSignalSpy> requested;
};

void TestNotification::init()
{
    f = std::make_unique<WindowFixture>();
    WindowFixture::writeFile(f->spamers(), "spam.com\r\n*boss@spam.com\r\n");
    server = std::make_unique<ScriptedServer>();
    server->setMailbox(kMailbox); // 2 and 4 are spam, 3 is trusted
    QVERIFY(server->listen());
    QVERIFY(f->showActive());
    requested = std::make_unique<QSignalSpy>(ui(f->w).trayIcon(), &TrayIcon::messageRequested);
}

void TestNotification::cleanup()
{
    requested.reset();
    server.reset();
    f.reset();
}

void TestNotification::fill(const QString &host)
{
    ui(f->w).hostEdit()->setText(host);
    ui(f->w).userEdit()->setText(QStringLiteral("user"));
    ui(f->w).passwordEdit()->setText(QStringLiteral("secret"));
}

void TestNotification::automaticCleanThatDeleted_data()
{
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QString>("text");
    const QByteArray two = "spam.com\r\n*boss@spam.com\r\n";
    const QString twoText = QStringLiteral("2 spam messages deleted from 127.0.0.1");
    QTest::newRow("start delay after a connect") << "Timer1" << two << twoText;
    QTest::newRow("every 1 min.") << "Timer3" << two << twoText;
    QTest::newRow("wait 5 sec. after a connect") << "Timer5" << two << twoText;
    QTest::newRow("one message") << "Timer1" << QByteArray("sam@spam.com\r\n")
                                 << QStringLiteral("1 spam message deleted from 127.0.0.1");
}

void TestNotification::automaticCleanThatDeleted()
{
    QFETCH(QString, trigger);
    QFETCH(QByteArray, list);
    QFETCH(QString, text);
    WindowFixture::writeFile(f->spamers(), list);
    QVERIFY(f->w->reloadSpammerList());
    fill(QStringLiteral("pop3://") + server->hostText());
    if (trigger == QLatin1String("Timer1")) {
        f->w->connectDelayTick();
        QVERIFY(waitForRunEnd(f->w));
    } else if (trigger == QLatin1String("Timer3")) {
        pick(ui(f->w).periodMinutesCombo(), QStringLiteral("1"));
        for (int i = 0; i < 59; ++i)
            f->w->periodTick();
        QVERIFY(waitForRunEnd(f->w));
        QCOMPARE(requested->size(), 0);
        QCOMPARE(server->connectionCount(), 0);
        f->w->periodTick();
        QVERIFY(waitForRunEnd(f->w));
    } else {
        pick(ui(f->w).waitSecondsCombo(), QStringLiteral("5"));
        for (int i = 0; i < 5; ++i)
            f->w->connectWaitTick();
        QVERIFY(waitForRunEnd(f->w));
    }
    QCOMPARE(server->committedQuits(), 1);
    const int deleted = text.startsWith(QLatin1Char('1')) ? 1 : 2;
    QCOMPARE(server->remaining().size(), kMailbox.size() - deleted);
    QCOMPARE(requested->size(), 1);
    QCOMPARE(requested->at(0).at(0).toString(), QStringLiteral("Quell Mail"));
    QCOMPARE(requested->at(0).at(1).toString(), text);
    QCOMPARE(requested->at(0).at(2).toBool(), false);
    QCOMPARE(ui(f->w).trayIcon()->lastMessage(), text);
    // The tooltip keeps its text; no box waits for a click: the notice is the report.
    QCOMPARE(ui(f->w).trayIcon()->toolTip(), QStringLiteral("Done. %1 msgs deleted.").arg(deleted));
    QVERIFY(f->answers.asked.isEmpty());
    QVERIFY(!f->w->runInProgress());
}

// A run a trigger started with the window in the tray: nothing waits for a click, so the run is
// over when its notice comes and the next trigger cleans again; the senders list comes only
// from a click on the notice.
void TestNotification::triggerRunWaitsForNobody()
{
    ui(f->w).showSendersBox()->setChecked(true);
    fill(server->hostText());
    f->w->hideToTray();
    f->w->connectDelayTick();
    QVERIFY(waitForRunEnd(f->w));
    QVERIFY(f->answers.asked.isEmpty());
    QVERIFY(!f->w->runInProgress());
    QCOMPARE(server->committedQuits(), 1);
    QCOMPARE(requested->size(), 1);
    QCOMPARE(requested->at(0).at(1).toString(),
             QStringLiteral("2 spam messages deleted from 127.0.0.1\n"
                            "Click here for the senders list."));
    QVERIFY(!f->w->sendersWindow()->isVisible());
    QVERIFY(!f->w->isVisible());

    // The next trigger, due now, cleans again.
    server->setMailbox(kMailbox);
    f->w->connectDelayTick();
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(server->committedQuits(), 2);
    QCOMPARE(server->remaining().size(), 3);
    QCOMPARE(requested->size(), 2);
    QVERIFY(f->answers.asked.isEmpty());
    QVERIFY(!f->w->sendersWindow()->isVisible());

    // A click on the notice shows the list of that run, once, and only the list it offered.
    emit ui(f->w).trayIcon()->messageClicked();
    QVERIFY(f->w->sendersWindow()->isVisible());
    QVERIFY(!f->w->deletedWindow() || !f->w->deletedWindow()->isVisible());
    QCOMPARE(f->w->senders()->rows().value(0).count, 2);
    f->w->sendersWindow()->hide();
    emit ui(f->w).trayIcon()->messageClicked();
    QVERIFY(!f->w->sendersWindow()->isVisible());

    // A click on "Clean now!" still shows the box and the list at once.
    server->setMailbox(kMailbox);
    f->w->showFromTray();
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(f->answers.askedOf(DialogAnswerer::Kind::Message).size(), 1);
    QVERIFY(f->w->sendersWindow()->isVisible());
    QCOMPARE(requested->size(), 2);
}

// The notice after an automatic clean leads to what it deleted: a click opens "Deleted
// messages" with the run's copies. A click on a later notice that deleted nothing, or with no
// notice of deletions given, opens nothing.
void TestNotification::noticeClickShowsTheDeletedMessages_data()
{
    QTest::addColumn<bool>("automatic");
    QTest::newRow("after an automatic clean") << true;
    QTest::newRow("after Clean now!") << false;
}

void TestNotification::noticeClickShowsTheDeletedMessages()
{
    QFETCH(bool, automatic);
    fill(server->hostText());
    if (automatic) {
        f->w->hideToTray();
        f->w->connectDelayTick();
        QVERIFY(waitForRunEnd(f->w));
        QCOMPARE(requested->size(), 1);
    } else {
        QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
        QVERIFY(waitForRunEnd(f->w));
        QCOMPARE(requested->size(), 0);
    }
    QCOMPARE(server->remaining().size(), 3);
    QVERIFY(!f->w->deletedWindow() || !f->w->deletedWindow()->isVisible());

    emit ui(f->w).trayIcon()->messageClicked();
    const bool shown = f->w->deletedWindow() && f->w->deletedWindow()->isVisible();
    QCOMPARE(shown, automatic);
    if (!automatic)
        return;
    // The rows are the run's two copies, newest first.
    QTreeWidget *rows = ui(f->w->deletedWindow()).rowsView();
    QCOMPARE(rows->topLevelItemCount(), 2);
    QCOMPARE(rows->topLevelItem(0)->text(2), QStringLiteral("x@spam.com"));
    QCOMPARE(rows->topLevelItem(1)->text(2), QStringLiteral("Sam <sam@spam.com>"));

    // Once: the same notice clicked again after the window was closed opens nothing.
    f->w->deletedWindow()->hide();
    emit ui(f->w).trayIcon()->messageClicked();
    QVERIFY(!f->w->deletedWindow()->isVisible());
}

void TestNotification::clickGivesNone_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Clean now!") << "button";
    QTest::newRow("tray menu") << "menu";
}

void TestNotification::clickGivesNone()
{
    QFETCH(QString, how);
    fill(server->hostText());
    if (how == QLatin1String("button"))
        QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    else
        ui(f->w).trayCleanNowAction()->trigger();
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(server->remaining().size(), 3);
    QCOMPARE(f->answers.askedOf(DialogAnswerer::Kind::Message).size(), 1);
    QCOMPARE(requested->size(), 0);
    // A later automatic clean with nothing left to delete gives none either.
    f->w->connectDelayTick();
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(server->committedQuits(), 2);
    QCOMPARE(requested->size(), 0);
}

void TestNotification::automaticCleanThatDeletedNothing_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("no spam") << "no spam";
    QTest::newRow("login refused") << "login";
    QTest::newRow("server down") << "down";
    // The DELEs were sent, but the server kept the messages.
    QTest::newRow("QUIT refused") << "quit";
    QTest::newRow("all declined in the preview") << "preview";
}

void TestNotification::automaticCleanThatDeletedNothing()
{
    QFETCH(QString, fault);
    QString host = server->hostText();
    if (fault == QLatin1String("no spam")) {
        WindowFixture::writeFile(f->spamers(), "nobody@nowhere.example\r\n");
        QVERIFY(f->w->reloadSpammerList());
    } else if (fault == QLatin1String("login")) {
        server->setCredentials("user", "other");
    } else if (fault == QLatin1String("down")) {
        server.reset();
    } else if (fault == QLatin1String("quit")) {
        server->on("QUIT", ScriptedServer::err("cannot commit"));
    } else {
        ui(f->w).previewBox()->setChecked(true);
        f->answers.confirms = {false, false};
    }
    fill(host);
    f->w->connectDelayTick();
    QVERIFY(waitForRunEnd(f->w));
    if (server)
        QCOMPARE(server->remaining().size(), kMailbox.size());
    // Nothing deleted, so no "deleted" notice; a run that could not connect or log in says so
    // by a warning notice instead of a box that would wait for a click.
    QVERIFY(f->answers.askedOf(DialogAnswerer::Kind::Warning).isEmpty());
    QVERIFY(f->answers.askedOf(DialogAnswerer::Kind::Error).isEmpty());
    if (fault == QLatin1String("login") || fault == QLatin1String("down")) {
        QCOMPARE(requested->size(), 1);
        QVERIFY(requested->at(0).at(2).toBool());
        QVERIFY(requested->at(0).at(1).toString().startsWith(
            fault == QLatin1String("login")
                ? QStringLiteral("Unauthorized access...\n")
                : QStringLiteral("Connect failed. Maybe the server is down or not responding.\n")));
        QVERIFY(!f->w->statusText().isEmpty());
    } else {
        QCOMPARE(requested->size(), 0);
        QVERIFY(ui(f->w).trayIcon()->lastMessage().isEmpty());
    }
}

void TestNotification::allAccountsOneLineEach()
{
    ScriptedServer second;
    second.setMailbox({msg("x@spam.com"), msg("a@ok.org")});
    QVERIFY(second.listen());
    ScriptedServer clean; // nothing to delete: no line
    clean.setMailbox({msg("a@ok.org")});
    QVERIFY(clean.listen());
    saveAccountNow(QStringLiteral("one"),
                   {server->hostText(), QStringLiteral("user"), QStringLiteral("secret")},
                   f->w->machineKey());
    saveAccountNow(QStringLiteral("two"),
                   {clean.hostText(), QStringLiteral("user"), QStringLiteral("secret")},
                   f->w->machineKey());
    saveAccountNow(QStringLiteral("three"),
                   {second.hostText(), QStringLiteral("user"), QStringLiteral("secret")},
                   f->w->machineKey());
    ui(f->w).cleanAllAccountsBox()->setChecked(true);
    f->w->connectDelayTick();
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(server->remaining().size(), 3);
    QCOMPARE(second.remaining().size(), 1);
    QCOMPARE(requested->size(), 1);
    QStringList lines = requested->at(0).at(1).toString().split(QLatin1Char('\n'));
    lines.sort();
    QCOMPARE(lines, (QStringList{QStringLiteral("1 spam message deleted from 127.0.0.1"),
                                 QStringLiteral("2 spam messages deleted from 127.0.0.1")}));
}

void TestNotification::sizeClean_data()
{
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<bool>("shown"); // the main window is on the screen
    QTest::addColumn<bool>("quitRefused");
    QTest::addColumn<QString>("limit");
    QTest::addColumn<QString>("text");
    QTest::newRow("Timer6, two large ones")
        << true << false << false << "0002" << QStringLiteral("2 messages deleted from 127.0.0.1");
    QTest::newRow("Timer6, nothing that large") << true << false << false << "0100" << QString();
    // What a session window's box would say goes by the notice.
    QTest::newRow("Timer6, QUIT refused")
        << true << false << true << "0002"
        << QStringLiteral("The deleted messages were not removed from the server (the server "
                          "did not accept QUIT): 2 messages stay in the mailbox.");
    QTest::newRow("Timer6, window shown")
        << true << true << false << "0002" << QStringLiteral("2 messages deleted from 127.0.0.1");
    QTest::newRow("Clean by size clicked") << false << true << false << "0002" << QString();
}

// The clean by size with auto delete on: the notice comes once the session's QUIT has
// committed its deletions, and only for a session sizeCleanTimer started. With the main window
// hidden the trigger's run shows no window: it deletes by the limit and ends by itself.
void TestNotification::sizeClean()
{
    QFETCH(bool, automatic);
    QFETCH(bool, shown);
    QFETCH(bool, quitRefused);
    QFETCH(QString, limit);
    QFETCH(QString, text);
    SizeCleanSessionDialog *session = f->windows->sessionDialog();
    QVERIFY(session);
    for (QTimer *t : {ui(session).stepTimer(), ui(session).buildTimer(),
                      ui(session).autoDeleteTimer(), ui(session).previewTimer()})
        t->setInterval(5);
    const QByteArray big = msg("a@ok.org") + QByteArray(3000, 'x') + "\r\n";
    server->setMailbox({big, msg("b@ok.org"), big});
    // The session's QUIT, the one after its DELEs, is refused: the server keeps the messages.
    bool deleSent = false;
    if (quitRefused)
        server->setHandler([&](const QByteArray &command) -> std::optional<ScriptedServer::Reply> {
            if (command.startsWith("DELE"))
                deleSent = true;
            if (command == "QUIT" && deleSent)
                return ScriptedServer::err("cannot commit");
            return std::nullopt;
        });
    fill(server->hostText());
    ui(f->w).sizeLimitEdit()->setText(limit);
    ui(f->w).autoDeleteLargeBox()->setChecked(true);
    QVERIFY(ui(f->w).autoDeleteLargeBox()->isChecked());

    if (!shown)
        f->w->hide(); // to the tray: nobody there to close a session window
    const bool headless = automatic && !shown;
    bool closed = false;
    bool sawWindow = false;
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
        sawWindow = sawWindow || session->isVisible();
        if (!session->isVisible() || ui(session).messageList()->model()->rowCount() == 0)
            return;
        const int left = limit == QLatin1String("0002") ? 1 : 3;
        if (ui(session).messageList()->model()->rowCount() == left &&
            !ui(session).autoDeleteTimer()->isActive() &&
            !session->session()->requestClient()->busy()) {
            closed = true;
            session->close();
        }
    });
    watch.start(5);
    if (automatic)
        QVERIFY(f->sizeCleanToEnd([&] { f->w->sizeCleanTick(); }));
    else
        QVERIFY(f->clickCleanBySize());
    watch.stop();
    QCOMPARE(closed, !headless);
    QCOMPARE(sawWindow, !headless);
    if (headless)
        QVERIFY(f->answers.asked.isEmpty()); // no box waited for a click
    // Both connections ended with their QUIT answered.
    QVERIFY(waitFor([&] { return server->openConnections() == 0; }));
    if (text.isEmpty()) {
        QTest::qWait(50);
        QCOMPARE(requested->size(), 0);
    } else {
        QVERIFY(waitFor([&] { return requested->size() == 1; }));
        QCOMPARE(requested->at(0).at(0).toString(), QStringLiteral("Quell Mail"));
        QCOMPARE(requested->at(0).at(1).toString(), text);
    }
    const int expectedLeft = (!quitRefused && limit == QLatin1String("0002")) ? 1 : 3;
    QCOMPARE(server->remaining().size(), expectedLeft);

    // A later session clicked by hand brings no notice of its own.
    if (automatic && !quitRefused) {
        requested->clear();
        server->setMailbox({big, msg("b@ok.org")});
        ui(f->w).sizeLimitEdit()->setEnabled(true);
        closed = false;
        connect(&watch, &QTimer::timeout, [&] {
            if (session->isVisible() && !ui(session).autoDeleteTimer()->isActive() &&
                !session->session()->requestClient()->busy() &&
                ui(session).messageList()->model()->rowCount() >= 1 &&
                server->remaining().size() <= (limit == QLatin1String("0002") ? 1 : 2)) {
                closed = true;
                session->close();
            }
        });
        watch.start(5);
        QVERIFY(f->clickCleanBySize());
        watch.stop();
        QVERIFY(closed);
        QVERIFY(waitFor([&] { return server->openConnections() == 0; }));
        QTest::qWait(50);
        QCOMPARE(requested->size(), 0);
    }
}

QTEST_MAIN(TestNotification)
#include "tst_notification.moc"
