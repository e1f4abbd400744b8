// Whole cleaning runs started from a click on "Clean now!", against the scripted server and a
// real Dovecot: what the window shows, which boxes it asks, what stays on the server.
#include "closedport.h"
#include "dovecotfixture.h"
#include "scriptedserver.h"
#include "windowfixture.h"

#include "filter/senderslist.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QSettings>
#include <QTimer>
#include <QToolButton>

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
    void preview_data();
    void preview();
    void trayClearNowRunsTheSameClean();
    void connectFailed();
    void loginRefused();
    void emptyFieldsDoNothing();
    void stopFromMenuMidRun();
    void exitAndCloseDuringRunWaitForIt_data();
    void exitAndCloseDuringRunWaitForIt();
    void dovecotWithPreviewAndTrustedCertificate();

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
    QTest::keyClicks(f->w->hostEdit, host);
    QTest::keyClicks(f->w->userEdit, "user");
    QTest::keyClicks(f->w->passwordEdit, password);
}

void TestMainWindowRuns::cleanFromClick()
{
    fill(server->hostText());
    f->w->showSendersBox->setChecked(true);
    QTest::mouseClick(f->w->cleanNowButton, Qt::LeftButton);
    QCOMPARE(server->remaining(),
             (QList<QByteArray>{msg("a@ok.org"), msg("boss@spam.com"), msg("b@ok.org")}));
    QCOMPARE(server->committedQuits(), 1);
    QCOMPARE(f->w->statusText(), QStringLiteral("Done. 2 msgs deleted."));
    QCOMPARE(f->w->trayIcon->toolTip(), QStringLiteral("Done. 2 msgs deleted."));
    QCOMPARE(f->w->progressBar->value(), 0);
    QCOMPARE(f->w->DeletedCount(), 2);
    QVERIFY(f->w->accountPinned);
    QCOMPARE(f->answers.asked.size(), 1);
    QCOMPARE(f->answers.asked[0].kind, DialogAnswerer::Kind::Message);
    QCOMPARE(f->answers.asked[0].title, QStringLiteral("Quell Mail"));
    QCOMPARE(f->answers.asked[0].text,
             QStringLiteral("Your mailbox is cleaned! 2 spam messages deleted!"));
    // Both spam messages came under the one entry: one row, counted twice.
    QCOMPARE(f->w->senders->size(), 1);
    QCOMPARE(f->w->senders->rows()[0].count, 2);
    // The run did not touch the list file.
    QCOMPARE(WindowFixture::readFile(f->spamers()), QByteArray("spam.com\r\n*boss@spam.com\r\n"));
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
    f->w->previewBox->setChecked(true);
    f->w->showSendersBox->setChecked(true);
    f->answers.confirms = answers;
    QTest::mouseClick(f->w->cleanNowButton, Qt::LeftButton);
    const auto confirms = f->answers.askedOf(DialogAnswerer::Kind::Confirm);
    QCOMPARE(confirms.size(), 2);
    QCOMPARE(confirms[0].title, QStringLiteral("Confirm"));
    // The header without the reply's end marker.
    QCOMPARE(confirms[0].text, QStringLiteral("Delete message:\nReceived: from mx.example by "
                                              "mx.local\r\nFrom: Sam <sam@spam.com>\r\n"
                                              "To: me@local\r\nSubject: hello"));
    QCOMPARE(server->remaining().size(), 5 - deleted);
    QCOMPARE(server->remaining().contains(msg("Sam <sam@spam.com>")), !answers[0]);
    QCOMPARE(server->remaining().contains(msg("x@spam.com")), !answers[1]);
    QCOMPARE(f->w->statusText(), QStringLiteral("Done. %1 msgs deleted.").arg(deleted));
    // Declined messages still count in the senders list.
    QCOMPARE(f->w->senders->rows().value(0).count, 2);
    const auto reports = f->answers.askedOf(DialogAnswerer::Kind::Message);
    QCOMPARE(reports.size(), deleted ? 1 : 0);
}

void TestMainWindowRuns::trayClearNowRunsTheSameClean()
{
    fill(server->hostText());
    f->w->minimizeToTray();
    f->w->trayCleanNowAction->trigger();
    QCOMPARE(server->remaining().size(), 3);
    QCOMPARE(f->w->trayIcon->toolTip(), QStringLiteral("Done. 2 msgs deleted."));
    QVERIFY(!f->w->isVisible()); // the report box came without showing the window
    QCOMPARE(f->answers.askedOf(DialogAnswerer::Kind::Message).size(), 1);
}

void TestMainWindowRuns::connectFailed()
{
    const ClosedPort closed;
    QVERIFY(closed.isValid());
    fill(closed.hostText());
    QTest::mouseClick(f->w->cleanNowButton, Qt::LeftButton);
    QCOMPARE(f->answers.asked.size(), 1);
    QCOMPARE(f->answers.asked[0].kind, DialogAnswerer::Kind::Error);
    QCOMPARE(f->answers.asked[0].title, QStringLiteral("Error"));
    QCOMPARE(f->answers.asked[0].text,
             QStringLiteral("Connect failed. Maybe the server is down or not responding."));
    QCOMPARE(f->w->statusText(), QString());
    QCOMPARE(f->w->trayIcon->toolTip(), QStringLiteral("Quell Mail (Not connected)"));
}

void TestMainWindowRuns::loginRefused()
{
    fill(server->hostText(), QStringLiteral("wrong"));
    QTest::mouseClick(f->w->cleanNowButton, Qt::LeftButton);
    QCOMPARE(f->answers.asked.size(), 1);
    QCOMPARE(f->answers.asked[0].title, QStringLiteral("Quell Mail"));
    QCOMPARE(f->answers.asked[0].text, QStringLiteral("Unauthorized access..."));
    QCOMPARE(f->w->trayIcon->toolTip(), QStringLiteral("Quell Mail (Not connected)"));
    QCOMPARE(server->remaining().size(), 5);
}

void TestMainWindowRuns::emptyFieldsDoNothing()
{
    QTest::keyClicks(f->w->hostEdit, server->hostText());
    f->w->senders->RecordSender("From: old@spam.com\r\n", "spam.com");
    QTest::mouseClick(f->w->cleanNowButton, Qt::LeftButton);
    QCOMPARE(server->connectionCount(), 0);
    QCOMPARE(f->w->senders->size(), 0); // emptied all the same
    QVERIFY(f->answers.asked.isEmpty());
    QCOMPARE(f->w->trayIcon->toolTip(), QStringLiteral("Quellmail (Not connected)"));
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
            QTest::mouseClick(f->w->cleanNowButton, Qt::LeftButton);
            refusedText = f->w->statusText();
            connectionsWhileRunning = server->connectionCount();
            f->w->stopAction->trigger();
        });
    });
    fill(server->hostText());
    QTest::mouseClick(f->w->cleanNowButton, Qt::LeftButton);
    QCOMPARE(refusedText, QStringLiteral("A cleaning is already running."));
    QCOMPARE(connectionsWhileRunning, 1);
    QCOMPARE(server->connectionCount(), 1);
    QCOMPARE(server->committedQuits(), 1);
    QCOMPARE(server->remaining(), QList<QByteArray>{msg("c@ok.org")});
    QCOMPARE(f->w->statusText(), QStringLiteral("Done. 2 msgs deleted."));
    QCOMPARE(f->w->progressBar->value(), 0);
    QVERIFY(f->answers.askedOf(DialogAnswerer::Kind::Message).isEmpty());
    QVERIFY(!f->w->runInProgress());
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
                f->w->exitAction->trigger();
            quitsDuringRun = f->quits;
            iniDuringRun = QFile::exists(ini);
        });
    });
    fill(server->hostText());
    QTest::mouseClick(f->w->cleanNowButton, Qt::LeftButton);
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
    QTest::keyClicks(f->w->hostEdit, QStringLiteral("127.0.0.1:%1").arg(dovecot.port()));
    QTest::keyClicks(f->w->userEdit, "ann");
    QTest::keyClicks(f->w->passwordEdit, "pw");
    f->w->previewBox->setChecked(true);
    // Trust the certificate, then delete the first spam and keep the second.
    f->answers.confirms = {true, true, false};
    QTest::mouseClick(f->w->cleanNowButton, Qt::LeftButton);
    const auto confirms = f->answers.askedOf(DialogAnswerer::Kind::Confirm);
    QCOMPARE(confirms.size(), 3);
    const QString hex = QString::fromLatin1(dovecot.certificateSha256().toHex(':'));
    QVERIFY2(confirms[0].text.contains(hex), qPrintable(confirms[0].text));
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
    QTest::mouseClick(f->w->cleanNowButton, Qt::LeftButton);
    QCOMPARE(f->answers.askedOf(DialogAnswerer::Kind::Confirm).size(), 1);
    QVERIFY(
        f->answers.askedOf(DialogAnswerer::Kind::Confirm)[0].text.startsWith("Delete message:"));
    QCOMPARE(dovecot.messages("ann"),
             QList<QByteArray>{DovecotFixture::storedForm(msg("friend@ok.org"))});
}

QTEST_MAIN(TestMainWindowRuns)
#include "tst_mainwindowruns.moc"
