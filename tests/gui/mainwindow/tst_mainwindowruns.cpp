// Whole cleaning runs started from a click on "Clean now!", against the scripted server and a
// real Dovecot: what the window shows, which boxes it asks, what stays on the server.
#include "accountsteps.h"
#include "closedport.h"
#include "dovecotfixture.h"
#include "scriptedserver.h"
#include "windowfixture.h"

#include "deleted/deletedstore.h"
#include "filter/senderslist.h"
#include "gui/deletedwindow.h"
#include "gui/platform/trayicon.h"
#include "gui/rulesdialog.h"
#include "pop3/pop3session.h"
#include "settings/accounts.h"
#include "settings/options.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

namespace {

QByteArray msg(const QByteArray &from, const QByteArray &subject = "hello")
{
    return "Received: from mx.example by mx.local\r\nFrom: " + from +
           "\r\nTo: me@local\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
}

} // namespace

class TestMainWindowRuns : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void cleanFromClick();
    void unreadableMessageIsReported();
    void serverWithoutTopSaysSoInTheTooltip();
    void preview_data();
    void preview();
    void trayClearNowRunsTheSameClean();
    void rulesBesideTheListDecideWithWhy();
    void failureSaysWhy_data();
    void failureSaysWhy();
    void cleanAllNamesTheFailedAccount();
    void emptyFieldSaysWhich_data();
    void emptyFieldSaysWhich();
    void stopFromMenuMidRun();
    void cleanAgainFromScratchReadsEveryHeader();
    void exitAndCloseDuringRunWaitForIt_data();
    void exitAndCloseDuringRunWaitForIt();
    void dovecotWithPreviewAndTrustedCertificate();
    void stopSaysWhatItDid();
    void accountCommandsWaitForTheRun_data();
    void accountCommandsWaitForTheRun();
    void triggerRunOffersTheCertificateQuestion();
    void triggerRunReportsKeptMessagesByNotice();
    void lostAnswerToQuitIsSaidUnknown_data();
    void lostAnswerToQuitIsSaidUnknown();

private:
    void fill(const QString &host, const QString &password = QStringLiteral("secret"));
    std::unique_ptr<WindowFixture> f;
    std::unique_ptr<ScriptedServer> server;
};

void TestMainWindowRuns::init()
{
    f = std::make_unique<WindowFixture>();
    WindowFixture::writeFile(f->spamers(), "spam.com\r\n*boss@spam.com\r\n");
    server = std::make_unique<ScriptedServer>();
    // 2 and 4 are spam, 3 is exempt.
    server->setMailbox({msg("a@ok.org"), msg("Sam <sam@spam.com>"), msg("boss@spam.com"),
                        msg("x@spam.com"), msg("b@ok.org")});
    QVERIFY(server->listen());
    QVERIFY(f->showActive());
    QCOMPARE(f->shownList(), (QStringList{"*boss@spam.com", "spam.com"}));
}

void TestMainWindowRuns::cleanup()
{
    server.reset();
    f.reset();
}

void TestMainWindowRuns::fill(const QString &host, const QString &password)
{
    QTest::keyClicks(ui(f->w).hostEdit(), host);
    QTest::keyClicks(ui(f->w).userEdit(), "user");
    QTest::keyClicks(ui(f->w).passwordEdit(), password);
}

// A message the server will not give (TOP refused) is kept and named in one more line of the
// report box and on the status line; the rest of the run commits as usual (it used to end the
// run without QUIT, every time).
void TestMainWindowRuns::unreadableMessageIsReported()
{
    server->on("TOP 2 0", ScriptedServer::err("Message 2 expunged."));
    fill(server->hostText());
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(server->committedQuits(), 1);
    QCOMPARE(server->remaining().size(), 4);
    QVERIFY(!server->remaining().contains(msg("x@spam.com")));
    const QString line = QStringLiteral("1 msg(s) could not be read: 2.");
    QCOMPARE(f->w->statusText(), "Done. 1 msgs deleted. " + line);
    QCOMPARE(f->answers.asked.size(), 1);
    QCOMPARE(f->answers.asked[0].text,
             "Your mailbox is cleaned! 1 spam messages deleted!\n" + line);
}

// A server without TOP: the headers are read whole; the status tooltip says once what that costs.
void TestMainWindowRuns::serverWithoutTopSaysSoInTheTooltip()
{
    server->setCapabilities({"USER", "UIDL"});
    server->on("TOP *", ScriptedServer::err("no TOP"));
    fill(server->hostText());
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(server->committedQuits(), 1);
    QCOMPARE(server->remaining().size(), 3);
    QCOMPARE(f->w->statusText(), QStringLiteral("Done. 2 msgs deleted."));
    const QString tip = ui(f->w).statusPanel()->toolTip();
    QCOMPARE(tip.count(QStringLiteral("The server has no TOP")), 1);
    QVERIFY2(tip.contains(QStringLiteral("up to 256 KB is read whole (RETR)")), qPrintable(tip));
    const QList<QByteArray> wire = server->commands();
    QCOMPARE(std::count_if(wire.cbegin(), wire.cend(),
                           [](const QByteArray &c) { return c.startsWith("RETR "); }),
             5);
}

void TestMainWindowRuns::cleanFromClick()
{
    fill(server->hostText());
    ui(f->w).showSendersBox()->setChecked(true);
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(server->remaining(),
             (QList<QByteArray>{msg("a@ok.org"), msg("boss@spam.com"), msg("b@ok.org")}));
    QCOMPARE(server->committedQuits(), 1);
    QCOMPARE(f->w->statusText(), QStringLiteral("Done. 2 msgs deleted."));
    QCOMPARE(ui(f->w).trayIcon()->toolTip(), QStringLiteral("Done. 2 msgs deleted."));
    QCOMPARE(ui(f->w).progressBar()->value(), 0);
    QCOMPARE(f->w->deletedCount(), 2);
    QVERIFY(f->w->accountPinned());
    QCOMPARE(f->answers.asked.size(), 1);
    QCOMPARE(f->answers.asked[0].kind, DialogAnswerer::Kind::Message);
    QCOMPARE(f->answers.asked[0].title, QStringLiteral("Quell Mail \u2013 Mailbox cleaned"));
    QCOMPARE(f->answers.asked[0].text,
             QStringLiteral("Your mailbox is cleaned! 2 spam messages deleted!"));
    // Both spam messages came under the one entry: one row, counted twice.
    QCOMPARE(f->w->senders()->size(), 1);
    QCOMPARE(f->w->senders()->rows()[0].count, 2);
    // The run did not touch the list file.
    QCOMPARE(WindowFixture::readFile(f->spamers()), QByteArray("spam.com\r\n*boss@spam.com\r\n"));
    // Before each DELE a copy was kept; the menu's last item shows them.
    const QList<DeletedRow> rows = f->w->deletedStore()->rows();
    QCOMPARE(rows.size(), 2);
    for (const DeletedRow &row : rows) {
        QByteArray bytes;
        QString error;
        QVERIFY(f->w->deletedStore()->messageBytes(row, &bytes, &error));
        QCOMPARE(bytes, row.number == 2 ? msg("Sam <sam@spam.com>") : msg("x@spam.com"));
        QCOMPARE(row.why, QStringLiteral("entry \"spam.com\""));
        QCOMPARE(row.outcome, DeletedRow::Outcome::Deleted);
    }
    ui(f->w).deletedMessagesAction()->trigger();
    QVERIFY(f->w->deletedWindow() && f->w->deletedWindow()->isVisible());
    QCOMPARE(ui(f->w->deletedWindow()).rowsView()->topLevelItemCount(), 2);
}

void TestMainWindowRuns::preview_data()
{
    QTest::addColumn<QList<bool>>("answers");
    QTest::addColumn<int>("deleted");
    QTest::newRow("yes, yes") << QList<bool>{true, true} << 2;
    QTest::newRow("yes, no") << QList<bool>{true, false} << 1;
    QTest::newRow("no, no") << QList<bool>{false, false} << 0;
}

void TestMainWindowRuns::preview()
{
    QFETCH(QList<bool>, answers);
    QFETCH(int, deleted);
    fill(server->hostText());
    ui(f->w).previewBox()->setChecked(true);
    ui(f->w).showSendersBox()->setChecked(true);
    f->answers.confirms = answers;
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    const auto confirms = f->answers.askedOf(DialogAnswerer::Kind::Confirm);
    QCOMPARE(confirms.size(), 2);
    QCOMPARE(confirms[0].title, QStringLiteral("Confirm"));
    // From, To and Subject first with why, then the header without the reply's end marker.
    QCOMPARE(confirms[0].text, QStringLiteral("Delete message:\nFrom: Sam <sam@spam.com>\n"
                                              "To: me@local\nSubject: hello\n"
                                              "Why: entry \"spam.com\"\n\n"
                                              "Received: from mx.example by mx.local\n"
                                              "From: Sam <sam@spam.com>\nTo: me@local\n"
                                              "Subject: hello"));
    QCOMPARE(server->remaining().size(), 5 - deleted);
    QCOMPARE(server->remaining().contains(msg("Sam <sam@spam.com>")), !answers[0]);
    QCOMPARE(server->remaining().contains(msg("x@spam.com")), !answers[1]);
    QCOMPARE(f->w->statusText(), QStringLiteral("Done. %1 msgs deleted.").arg(deleted));
    // Declined messages still count in the senders list.
    QCOMPARE(f->w->senders()->rows().value(0).count, 2);
    const auto reports = f->answers.askedOf(DialogAnswerer::Kind::Message);
    QCOMPARE(reports.size(), deleted ? 1 : 0);
}

void TestMainWindowRuns::rulesBesideTheListDecideWithWhy()
{
    // "Rules.txt" beside "Spamers.txt": an ask rule for b@ok.org, a keep rule for x@spam.com.
    const QString rulesPath = QFileInfo(f->spamers()).dir().filePath(QStringLiteral("Rules.txt"));
    WindowFixture::writeFile(rulesPath, "ask if from-address is \"b@ok.org\"\r\n"
                                        "keep if from-address is \"x@spam.com\"\r\n");
    fill(server->hostText());
    // The window "Rules" from the window's menu shows the file, and its test deletes nothing.
    ui(f->w).rulesAction()->trigger();
    auto *dialog = f->w->findChild<RulesDialog *>();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->findChild<QListWidget *>("rulesList")->count(), 2);
    QSignalSpy testEnded(dialog, &RulesDialog::testFinished);
    QTest::mouseClick(dialog->findChild<QPushButton *>("testRulesButton"), Qt::LeftButton);
    QVERIFY(testEnded.wait(15000));
    const QString tested = dialog->findChild<QPlainTextEdit *>("testResults")->toPlainText();
    QVERIFY2(tested.contains("2 of 5 messages would be deleted or asked about."),
             qPrintable(tested));
    QCOMPARE(server->remaining().size(), 5);
    dialog->close();

    // A click: the list takes Sam, the keep rule saves x@spam.com, the ask rule asks (No).
    f->answers.confirms = {false};
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    const auto confirms = f->answers.askedOf(DialogAnswerer::Kind::Confirm);
    QCOMPARE(confirms.size(), 1);
    QVERIFY2(
        confirms[0].text.contains("\nWhy: rule at line 1: ask if from-address is \"b@ok.org\"\n\n"),
        qPrintable(confirms[0].text));
    QVERIFY2(confirms[0].text.endsWith("\nSubject: hello"), qPrintable(confirms[0].text));
    QCOMPARE(server->remaining(), (QList<QByteArray>{msg("a@ok.org"), msg("boss@spam.com"),
                                                     msg("x@spam.com"), msg("b@ok.org")}));
    QCOMPARE(f->w->statusText(), QStringLiteral("Done. 1 msgs deleted."));
}

void TestMainWindowRuns::trayClearNowRunsTheSameClean()
{
    fill(server->hostText());
    f->w->minimizeToTray();
    ui(f->w).trayCleanNowAction()->trigger();
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(server->remaining().size(), 3);
    QCOMPARE(ui(f->w).trayIcon()->toolTip(), QStringLiteral("Done. 2 msgs deleted."));
    QVERIFY(!f->w->isVisible()); // the report box came without showing the window
    QCOMPARE(f->answers.askedOf(DialogAnswerer::Kind::Message).size(), 1);
}

void TestMainWindowRuns::failureSaysWhy_data()
{
    QTest::addColumn<QString>("host"); // <closed>, <silent>, <server>, <dovecot>: made here
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QStringList>("cause"); // texts the second line holds, in this order
    const QString connect =
        QStringLiteral("Connect failed. Maybe the server is down or not responding.");
    const QString login = QStringLiteral("Unauthorized access...");
    QTest::newRow("host not found")
        << "nowhere.invalid"
        << "secret"
        << "Error" << connect << QStringList{"nowhere.invalid:110", "Host not found"};
    QTest::newRow("connection refused") << "<closed>"
                                        << "secret"
                                        << "Error" << connect << QStringList{"Connection refused"};
    QTest::newRow("no answer within the time limit")
        << "<silent>"
        << "secret"
        << "Error" << connect << QStringList{"did not answer within 0.3 seconds"};
    QTest::newRow("not a port") << "127.0.0.1:abc"
                                << "secret"
                                << "Error" << connect
                                << QStringList{"Not a port number", "\"abc\""};
    QTest::newRow("certificate not trusted")
        << "<dovecot>"
        << "pw"
        << "Error" << connect << QStringList{"certificate", "self-signed"};
    // The server's own words come through the sanitiser: the escape becomes "?".
    QTest::newRow("wrong password")
        << "<server>"
        << "wrong"
        << "Quell Mail" << login
        << QStringList{"The server refused the password", "(server: no ?[2J way)"};
}

// A run that cannot connect or log in: the run's text on the first line, why on the next, with
// the warning icon; the cause stays on the status line after the box.
void TestMainWindowRuns::failureSaysWhy()
{
    QFETCH(QString, host);
    QFETCH(QString, password);
    QFETCH(QString, title);
    QFETCH(QString, first);
    QFETCH(QStringList, cause);
    const ClosedPort closed;
    QTcpServer silent; // takes the connection and never greets
    DovecotFixture dovecot;
    const bool certificate = host == QLatin1String("<dovecot>");
    if (host == QLatin1String("<closed>")) {
        host = closed.hostText();
    } else if (host == QLatin1String("<silent>")) {
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        host = QStringLiteral("127.0.0.1:%1").arg(silent.serverPort());
        ui(f->w).pop3Session()->setTimeout(300);
    } else if (host == QLatin1String("<server>")) {
        server->on("PASS wrong", ScriptedServer::err("no \x1b[2J way"));
        host = server->hostText();
    } else if (host == QLatin1String("<dovecot>")) {
        QString error;
        QVERIFY2(dovecot.start(&error), qPrintable(error));
        QVERIFY(dovecot.addUser("user", "pw"));
        host = QStringLiteral("127.0.0.1:%1").arg(dovecot.port());
        f->answers.confirms = {false}; // the certificate is not trusted
    }
    fill(host, password);
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    const auto boxes = f->answers.askedOf(DialogAnswerer::Kind::Warning);
    QCOMPARE(boxes.size(), 1);
    // Only the certificate's own question comes before it.
    QCOMPARE(f->answers.asked.size(), certificate ? 2 : 1);
    QCOMPARE(boxes[0].title, title);
    const QStringList lines = boxes[0].text.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], first);
    qsizetype at = 0;
    for (const QString &part : cause) {
        at = lines[1].indexOf(part, at);
        QVERIFY2(at >= 0, qPrintable(lines[1]));
    }
    QCOMPARE(f->w->statusText(), lines[1]);
    QCOMPARE(ui(f->w).trayIcon()->toolTip(), QStringLiteral("Quell Mail (Not connected)"));
    QCOMPARE(server->remaining().size(), 5);
    // Kept: no expiry clears it.
    QVERIFY(!ui(f->w).statusExpiryTimer()->isActive());
    QTest::qWait(20);
    QCOMPARE(f->w->statusText(), lines[1]);
}

// Under "Clean all my accounts" the box names the account that failed, and the end of the loop
// keeps that failure on the status line instead of the last account's "Done." text.
void TestMainWindowRuns::cleanAllNamesTheFailedAccount()
{
    const ClosedPort closed;
    ScriptedServer empty;
    empty.setMailbox({msg("a@ok.org")});
    QVERIFY(empty.listen());
    saveAccountNow(QStringLiteral("home"),
                   {server->hostText(), QStringLiteral("user"), QStringLiteral("secret")},
                   f->w->machineKey());
    saveAccountNow(QStringLiteral("work"),
                   {closed.hostText(), QStringLiteral("user"), QStringLiteral("secret")},
                   f->w->machineKey());
    saveAccountNow(QStringLiteral("zoo"),
                   {empty.hostText(), QStringLiteral("user"), QStringLiteral("secret")},
                   f->w->machineKey());
    QCOMPARE(Accounts::accountNames(), (QStringList{"home", "work", "zoo"}));
    ui(f->w).cleanAllAccountsBox()->setChecked(true);
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    const auto boxes = f->answers.askedOf(DialogAnswerer::Kind::Warning);
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].text.startsWith(QStringLiteral(
                 "Connect failed. Maybe the server is down or not responding.\nwork: ")),
             qPrintable(boxes[0].text));
    QVERIFY(boxes[0].text.contains(QStringLiteral("Connection refused")));
    // The other two ran: "home" deleted its spam and said so.
    QCOMPARE(server->remaining().size(), 3);
    QCOMPARE(empty.committedQuits(), 1);
    QCOMPARE(f->answers.askedOf(DialogAnswerer::Kind::Message).size(), 1);
    QCOMPARE(f->w->statusText(), boxes[0].text.section(QLatin1Char('\n'), 1));

    // The next run replaces it.
    ui(f->w).cleanAllAccountsBox()->setChecked(false);
    ui(f->w).hostEdit()->setText(empty.hostText());
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(f->w->statusText(), QStringLiteral("Done. 0 msgs deleted."));
}

void TestMainWindowRuns::emptyFieldSaysWhich_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("focus");
    QTest::newRow("host") << ""
                          << "user"
                          << "secret"
                          << "Please fill in Host (POP3 Server)."
                          << "EditHost";
    QTest::newRow("user") << "pop.example"
                          << ""
                          << "secret"
                          << "Please fill in User."
                          << "EditUserId";
    QTest::newRow("password") << "pop.example"
                              << "user"
                              << ""
                              << "Please fill in Password."
                              << "EditPasswd";
    QTest::newRow("user and password") << "pop.example"
                                       << ""
                                       << ""
                                       << "Please fill in User and Password."
                                       << "EditUserId";
    QTest::newRow("all three") << ""
                               << ""
                               << ""
                               << "Please fill in Host (POP3 Server), User and Password."
                               << "EditHost";
}

// "Clean now!" with a field empty sends nothing and says on the status line which field is
// missing, for three seconds like the other such messages; the first empty field has the focus.
void TestMainWindowRuns::emptyFieldSaysWhich()
{
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, status);
    QFETCH(QString, focus);
    ui(f->w).hostEdit()->setText(host);
    ui(f->w).userEdit()->setText(user);
    ui(f->w).passwordEdit()->setText(password);
    f->w->senders()->recordSender("From: old@spam.com\r\n", "spam.com");
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(server->connectionCount(), 0);
    QCOMPARE(f->w->senders()->size(), 0); // emptied all the same
    QVERIFY(f->answers.asked.isEmpty());
    QCOMPARE(f->w->statusText(), status);
    QVERIFY(ui(f->w).statusExpiryTimer()->isActive());
    QCOMPARE(ui(f->w).statusExpiryTimer()->interval(), 3000);
    QTRY_COMPARE(
        QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString(), focus);
    QCOMPARE(ui(f->w).trayIcon()->toolTip(), QStringLiteral("Quellmail (Not connected)"));
}

// Stop from the window's menu while the run waits for message 3: the two deletions asked so
// far are committed; a second start meanwhile is refused without a second connection.
void TestMainWindowRuns::stopFromMenuMidRun()
{
    server->setMailbox({msg("a@spam.com"), msg("b@spam.com"), msg("c@ok.org")});
    server->on("TOP 3 0", ScriptedServer::delayed("+OK\r\n\r\n.\r\n", 3000));
    QString refusedText;
    int connectionsWhileRunning = -1;
    connect(server.get(), &ScriptedServer::commandReceived, this, [&](const QByteArray &c) {
        if (c != "TOP 3 0")
            return;
        QTimer::singleShot(50, f->w, [&] {
            QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
            refusedText = f->w->statusText();
            connectionsWhileRunning = server->connectionCount();
            ui(f->w).stopAction()->trigger();
        });
    });
    fill(server->hostText());
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(refusedText, QStringLiteral("A cleaning is already running."));
    QCOMPARE(connectionsWhileRunning, 1);
    QCOMPARE(server->connectionCount(), 1);
    QCOMPARE(server->committedQuits(), 1);
    QCOMPARE(server->remaining(), QList<QByteArray>{msg("c@ok.org")});
    QCOMPARE(f->w->statusText(), QStringLiteral("Done. 2 msgs deleted."));
    QCOMPARE(ui(f->w).progressBar()->value(), 0);
    QVERIFY(f->answers.askedOf(DialogAnswerer::Kind::Message).isEmpty());
    QVERIFY(!f->w->runInProgress());
}

// A stored account's second clean reads no header it judged before; "Clean again from scratch"
// reads them all, for that run only.
void TestMainWindowRuns::cleanAgainFromScratchReadsEveryHeader()
{
    saveAccountNow(QStringLiteral("Home"), {server->hostText(), "user", "secret"},
                   f->w->machineKey());
    ui(f->w).accountNameEdit()->setText(QStringLiteral("Home"));
    fill(server->hostText());
    // The TOPs of the last run: the commands since the one before it ended.
    qsizetype from = 0;
    const auto tops = [&] {
        const QList<QByteArray> commands = server->commands();
        QList<QByteArray> out;
        for (qsizetype i = from; i < commands.size(); ++i) {
            if (commands[i].startsWith("TOP "))
                out << commands[i];
        }
        from = commands.size();
        return out;
    };
    const QList<QByteArray> all3{"TOP 1 0", "TOP 2 0", "TOP 3 0"};
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(f->w->statusText(), QStringLiteral("Done. 2 msgs deleted."));
    QCOMPARE(tops().size(), 5);
    QVERIFY(QFile::exists(Accounts::judgedFilePath(QStringLiteral("Home"))));

    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(f->w->statusText(), QStringLiteral("Done. 0 msgs deleted."));
    QCOMPARE(tops(), QList<QByteArray>{});

    ui(f->w).rescanAction()->trigger();
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(f->w->statusText(), QStringLiteral("Done. 0 msgs deleted."));
    QCOMPARE(tops(), all3);
    QCOMPARE(server->committedQuits(), 3);

    // The memory the rescan renewed serves the next click again.
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(tops(), QList<QByteArray>{});
    QCOMPARE(server->remaining(),
             (QList<QByteArray>{msg("a@ok.org"), msg("boss@spam.com"), msg("b@ok.org")}));
}

void TestMainWindowRuns::exitAndCloseDuringRunWaitForIt_data()
{
    QTest::addColumn<bool>("close");
    QTest::newRow("Exit") << false;
    QTest::newRow("close") << true;
}

// The run carries on to its end, then the program ends; closing saves the position at once.
void TestMainWindowRuns::exitAndCloseDuringRunWaitForIt()
{
    QFETCH(bool, close);
    server->on("TOP 3 0", ScriptedServer::late(300));
    const QString ini = f->config.filePath("Quellmail/quellmail.ini");
    int quitsDuringRun = -1;
    bool iniDuringRun = false;
    connect(server.get(), &ScriptedServer::commandReceived, this, [&](const QByteArray &c) {
        if (c != "TOP 3 0")
            return;
        QTimer::singleShot(10, f->w, [&] {
            if (close)
                f->w->close();
            else
                ui(f->w).exitAction()->trigger();
            quitsDuringRun = f->quits;
            iniDuringRun = QFile::exists(ini);
        });
    });
    fill(server->hostText());
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(quitsDuringRun, 0);
    QCOMPARE(iniDuringRun, close);
    QCOMPARE(f->quits, 1);
    QCOMPARE(server->remaining().size(), 3); // the run finished and committed
    QCOMPARE(server->committedQuits(), 1);
}

// A real server: the plain port offers STLS with a certificate no CA vouches for. The user is
// asked once with the certificate's details, trusts it, and later runs go through silently.
void TestMainWindowRuns::dovecotWithPreviewAndTrustedCertificate()
{
    DovecotFixture dovecot;
    QString error;
    QVERIFY2(dovecot.start(&error), qPrintable(error));
    QVERIFY(dovecot.addUser("ann", "pw"));
    QVERIFY(dovecot.addMessage("ann", msg("one@spam.com")));
    QVERIFY(dovecot.addMessage("ann", msg("friend@ok.org")));
    QVERIFY(dovecot.addMessage("ann", msg("two@spam.com")));
    QTest::keyClicks(ui(f->w).hostEdit(), QStringLiteral("127.0.0.1:%1").arg(dovecot.port()));
    QTest::keyClicks(ui(f->w).userEdit(), "ann");
    QTest::keyClicks(ui(f->w).passwordEdit(), "pw");
    ui(f->w).previewBox()->setChecked(true);
    // Trust the certificate, then delete the first spam and keep the second.
    f->answers.confirms = {true, true, false};
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    const auto confirms = f->answers.askedOf(DialogAnswerer::Kind::Confirm);
    QCOMPARE(confirms.size(), 3);
    // The whole SHA-256, in groups of four, eight groups to a line.
    const QString hex = QString::fromLatin1(dovecot.certificateSha256().toHex()).toUpper();
    QStringList groups;
    for (int i = 0; i < hex.size(); i += 4)
        groups << hex.mid(i, 4);
    const QString grouped = QStringList(groups.mid(0, 8)).join(QLatin1Char(' ')) +
                            QLatin1Char('\n') + QStringList(groups.mid(8)).join(QLatin1Char(' '));
    QCOMPARE(hex.size(), 64);
    QVERIFY2(confirms[0].text.contains(QStringLiteral("SHA-256:\n") + grouped + "\n"),
             qPrintable(confirms[0].text));
    QVERIFY(confirms[0].text.contains(QStringLiteral("127.0.0.1:%1").arg(dovecot.port())));
    QVERIFY(confirms[1].text.startsWith("Delete message:\n"));
    QVERIFY(confirms[1].text.contains("From: one@spam.com"));
    QVERIFY(confirms[2].text.contains("From: two@spam.com"));
    QCOMPARE(dovecot.messages("ann"),
             (QList<QByteArray>{DovecotFixture::storedForm(msg("friend@ok.org")),
                                DovecotFixture::storedForm(msg("two@spam.com"))}));
    QCOMPARE(f->w->statusText(), QStringLiteral("Done. 1 msgs deleted."));
    QCOMPARE(f->answers.askedOf(DialogAnswerer::Kind::Message).last().text,
             QStringLiteral("Your mailbox is cleaned! 1 spam messages deleted!"));

    // Second run: no certificate question; the remaining spam goes.
    f->answers.asked.clear();
    f->answers.confirms = {true};
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(f->answers.askedOf(DialogAnswerer::Kind::Confirm).size(), 1);
    QVERIFY(
        f->answers.askedOf(DialogAnswerer::Kind::Confirm)[0].text.startsWith("Delete message:"));
    QCOMPARE(dovecot.messages("ann"),
             QList<QByteArray>{DovecotFixture::storedForm(msg("friend@ok.org"))});
}

// Stop while nothing runs says so; Stop mid-run before any deletion says it stopped; a Stop that
// committed deletions says how many (stopFromMenuMidRun).
void TestMainWindowRuns::stopSaysWhatItDid()
{
    ui(f->w).stopAction()->trigger();
    QCOMPARE(f->w->statusText(), QStringLiteral("Nothing to stop."));

    server->setMailbox({msg("a@ok.org"), msg("b@ok.org")});
    server->on("TOP 1 0", ScriptedServer::delayed("+OK\r\n\r\n.\r\n", 3000));
    connect(server.get(), &ScriptedServer::commandReceived, this, [&](const QByteArray &c) {
        if (c == "TOP 1 0")
            QTimer::singleShot(50, f->w, [&] { ui(f->w).stopAction()->trigger(); });
    });
    fill(server->hostText());
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(f->w->statusText(), QStringLiteral("Stopped."));
    QCOMPARE(server->remaining().size(), 2);
    QVERIFY(f->answers.asked.isEmpty());
}

// A trigger's run meets a certificate nobody vouches for: it trusts nothing and waits for
// nobody, its notice says how to go on, and a click on the notice asks the certificate
// question; trusted, the next trigger's run cleans.
void TestMainWindowRuns::triggerRunOffersTheCertificateQuestion()
{
    DovecotFixture dovecot;
    QString error;
    QVERIFY2(dovecot.start(&error), qPrintable(error));
    QVERIFY(dovecot.addUser("ann", "pw"));
    QVERIFY(dovecot.addMessage("ann", msg("one@spam.com")));
    QSignalSpy notices(ui(f->w).trayIcon(), &TrayIcon::messageRequested);
    const QString host = QStringLiteral("127.0.0.1:%1").arg(dovecot.port());
    ui(f->w).hostEdit()->setText(host);
    ui(f->w).userEdit()->setText(QStringLiteral("ann"));
    ui(f->w).passwordEdit()->setText(QStringLiteral("pw"));
    f->w->hideToTray();
    f->w->connectDelayTick();
    QVERIFY(waitForRunEnd(f->w));
    QVERIFY(f->answers.asked.isEmpty());
    QCOMPARE(notices.size(), 1);
    const QString notice = notices.at(0).at(1).toString();
    QVERIFY2(notice.endsWith(QStringLiteral("\nClick here to check the certificate.")),
             qPrintable(notice));
    QCOMPARE(dovecot.messages("ann").size(), 1);

    // The click asks the question of an attended run, with the whole fingerprint.
    f->answers.confirms = {true};
    emit ui(f->w).trayIcon()->messageClicked();
    const auto asked = f->answers.askedOf(DialogAnswerer::Kind::Confirm);
    QCOMPARE(asked.size(), 1);
    QVERIFY(asked.first().text.startsWith(QStringLiteral("The certificate of %1").arg(host)));
    QVERIFY(asked.first().text.contains(QStringLiteral("Trust this certificate for")));
    QVERIFY(!f->w->trustedCertificate(host).isEmpty());
    QVERIFY(!f->w->deletedWindow() || !f->w->deletedWindow()->isVisible());

    // Asked once: the same notice clicked again asks nothing.
    emit ui(f->w).trayIcon()->messageClicked();
    QCOMPARE(f->answers.askedOf(DialogAnswerer::Kind::Confirm).size(), 1);

    f->w->connectDelayTick();
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(dovecot.messages("ann").size(), 0);
    QCOMPARE(notices.size(), 2);
    QCOMPARE(notices.at(1).at(1).toString(),
             QStringLiteral("1 spam message deleted from 127.0.0.1"));
}

// A trigger's run whose copies cannot be made keeps the messages and says so by the notice,
// not by a box that would wait for a click.
void TestMainWindowRuns::triggerRunReportsKeptMessagesByNotice()
{
    QFile blocker(QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + "/Quellmail");
    QVERIFY(QDir().mkpath(QFileInfo(blocker).absolutePath()));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QSignalSpy notices(ui(f->w).trayIcon(), &TrayIcon::messageRequested);
    fill(server->hostText());
    f->w->hideToTray();
    f->w->connectDelayTick();
    QVERIFY(waitForRunEnd(f->w));
    QVERIFY(f->answers.asked.isEmpty());
    QCOMPARE(server->remaining().size(), 5); // every message kept
    QCOMPARE(notices.size(), 1);
    QVERIFY2(
        notices.at(0).at(1).toString().contains(QStringLiteral("msgs kept: no copy could be made")),
        qPrintable(notices.at(0).at(1).toString()));
    QVERIFY(!f->w->runInProgress());
}

void TestMainWindowRuns::lostAnswerToQuitIsSaidUnknown_data()
{
    QTest::addColumn<bool>("byTrigger");
    QTest::newRow("Clean now!") << false;
    QTest::newRow("a trigger, hidden in the tray") << true;
}

// The connection closes right after QUIT, before its answer: the window says the deletions may
// or may not have been carried out, on the status line and in the report box, or in the tray's
// notice for a run nobody watches; never "cleaned", never "not deleted".
void TestMainWindowRuns::lostAnswerToQuitIsSaidUnknown()
{
    QFETCH(bool, byTrigger);
    server->on("QUIT", ScriptedServer::close());
    QSignalSpy notices(ui(f->w).trayIcon(), &TrayIcon::messageRequested);
    fill(server->hostText());
    if (byTrigger) {
        f->w->hideToTray();
        f->w->connectDelayTick();
    } else {
        QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    }
    QVERIFY(waitForRunEnd(f->w));
    QVERIFY(server->commands().contains("QUIT"));
    const QString said = QStringLiteral(
        "The answer to QUIT was lost: 2 deletion(s) may or may not have been carried out.");
    QCOMPARE(f->w->statusText(), said);
    if (byTrigger) {
        QVERIFY(f->answers.asked.isEmpty());
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.at(0).at(1).toString(),
                 QStringLiteral("2 deletion(s) on 127.0.0.1 may or may not have been carried "
                                "out: the answer to QUIT was lost."));
    } else {
        QCOMPARE(f->answers.asked.size(), 1);
        QCOMPARE(f->answers.asked[0].text, said + "\nThe next run on this account tells which.");
    }
}

void TestMainWindowRuns::accountCommandsWaitForTheRun_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("Uninstall") << "Uninstall1";
    QTest::newRow("Delete account") << "Deleteaccount1";
    QTest::newRow("Save account data") << "Saveaccountdata1";
}

// Mid-run, the commands that would change what the run works on are refused on the status line:
// nothing is asked, the account and the store stay, and the run ends as it would have, its
// memory written where it was.
void TestMainWindowRuns::accountCommandsWaitForTheRun()
{
    QFETCH(QString, command);
    saveAccountNow(QStringLiteral("Home"), {server->hostText(), "user", "secret"},
                   f->w->machineKey());
    ui(f->w).accountNameEdit()->setText(QStringLiteral("Home"));
    server->on("TOP 3 0", ScriptedServer::delayed("+OK\r\nFrom: boss@spam.com\r\n\r\n.\r\n", 500));
    QString during;
    int askedDuring = -1;
    connect(server.get(), &ScriptedServer::commandReceived, this, [&](const QByteArray &c) {
        if (c != "TOP 3 0")
            return;
        QTimer::singleShot(50, f->w, [&] {
            f->answers.confirms = {true};
            f->answers.inputs = {QStringLiteral("Other")};
            f->answers.asked.clear();
            f->w->findChild<QAction *>(command)->trigger();
            during = f->w->statusText();
            askedDuring = int(f->answers.asked.size());
        });
    });
    fill(server->hostText());
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(during, QStringLiteral("A cleaning is already running."));
    QCOMPARE(askedDuring, 0);
    QCOMPARE(Accounts::accountNames(), QStringList{QStringLiteral("Home")});
    QVERIFY(Options::programKeyExists());
    QCOMPARE(server->committedQuits(), 1);
    QCOMPARE(f->w->statusText(), QStringLiteral("Done. 2 msgs deleted."));
    QVERIFY(QFile::exists(Accounts::judgedFilePath(QStringLiteral("Home"))));

    // After the run the command goes ahead as ever.
    f->answers.asked.clear();
    f->answers.confirms = {false};
    f->answers.inputs = {QStringLiteral("\x1b")};
    f->w->findChild<QAction *>(command)->trigger();
    QCOMPARE(f->answers.asked.size(), 1);
}

QTEST_MAIN(TestMainWindowRuns)
#include "tst_mainwindowruns.moc"
