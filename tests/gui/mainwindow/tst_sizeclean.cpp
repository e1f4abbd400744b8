// The clean by size from a click on "Clean by size", against a real Dovecot server: the first half
// on the main window, the session window listing and deleting, what stays on the server; and the
// first half's failures.
#include "closedport.h"
#include "dovecotfixture.h"
#include "filter/sizecleanrun.h"
#include "gui/sizecleansessiondialog.h"
#include "scriptedserver.h"
#include "sizedmessage.h"
#include "windowfixture.h"

#include "deleted/deletedstore.h"
#include "deleted/messagetext.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

namespace {

const QString Password = QStringLiteral("pw");

// A message whose size as the server reports it is exactly `octets`.
QByteArray messageOfSize(const QByteArray &from, const QByteArray &subject, qint64 octets)
{
    return sizedMessage("Received: from relay.example\r\nFrom: " + from +
                            "\r\nSubject: " + subject + "\r\n\r\n",
                        octets);
}

bool waitFor(const std::function<bool()> &cond, int ms = 15000)
{
    QDeadlineTimer deadline(ms);
    while (!cond() && !deadline.hasExpired())
        QTest::qWait(5);
    return cond();
}

} // namespace

class TestSizeClean : public QObject
{
    Q_OBJECT

    DovecotFixture m_dovecot;
    std::unique_ptr<WindowFixture> f;
    SizeCleanSessionDialog *session = nullptr;

    // What the first half handed the session window, as it was when the window showed (the
    // session gives it back once its QUIT is answered): the sender lines, and how many messages
    // have a subject line.
    SizeCleanMessages handed;
    QList<QByteArray> froms() const
    {
        QList<QByteArray> out;
        for (const SizeCleanMessage &m : handed)
            out << m.from;
        return out;
    }
    int subjects() const
    {
        int n = 0;
        for (const SizeCleanMessage &m : handed)
            n += m.subject.isEmpty() ? 0 : 1;
        return n;
    }
    int m_users = 0;

    QString newUser(const QList<QByteArray> &messages)
    {
        const QString user = QStringLiteral("ann%1").arg(++m_users);
        for (const QByteArray &m : messages)
            m_dovecot.addMessage(user, m);
        return user;
    }
    void fill(const QString &user, const QString &password = Password)
    {
        ui(f->w).hostEdit()->setText(QStringLiteral("127.0.0.1:%1").arg(m_dovecot.port()));
        ui(f->w).userEdit()->setText(user);
        ui(f->w).passwordEdit()->setText(password);
        f->w->rememberTrustedCertificate(QStringLiteral("127.0.0.1:%1").arg(m_dovecot.port()),
                                         m_dovecot.certificateSha256());
    }
    QStringList captions() const
    {
        QStringList out;
        for (int i = 0; i < ui(session).messageList()->model()->rowCount(); ++i)
            out << ui(session).messageList()->model()->index(i, 0).data().toString();
        return out;
    }

private slots:
    void initTestCase()
    {
        // Users exist before the server starts (the passwd-file is read once).
        for (int i = 1; i <= 10; ++i)
            QVERIFY(m_dovecot.addUser(QStringLiteral("ann%1").arg(i), Password));
        QString error;
        QVERIFY2(m_dovecot.start(&error), qPrintable(error));
    }
    void init()
    {
        f = std::make_unique<WindowFixture>();
        session = f->windows->sessionDialog();
        QVERIFY(session);
        // The session window's timers, fast.
        ui(session).stepTimer()->setInterval(5);
        ui(session).buildTimer()->setInterval(30);
        ui(session).autoDeleteTimer()->setInterval(5);
        ui(session).previewTimer()->setInterval(30);
        handed.clear();
        connect(f->w->sizeCleanRun(), &SizeCleanRun::sessionReady, this,
                [this](SizeCleanSession *s) { handed = s->messages(); });
    }
    void cleanup() { f.reset(); }

    // The whole flow with auto delete on at 0100: the list with each message's own lines,
    // 102,400 octets and more deleted, 102,399 kept, committed when the window closes.
    void clickToDeletion()
    {
        const QList<QByteArray> mailbox{
            messageOfSize("Ann <ann@example.org>", "Big", 102400),
            messageOfSize("Bob <bob@example.org>", "Just below", 102399),
            messageOfSize("Carl <carl@example.org>", "Small", 2000),
            messageOfSize("Dora <dora@example.org>", "Huge", 400000)};
        const QString user = newUser(mailbox);
        fill(user);
        ui(f->w).sizeLimitEdit()->setText(QStringLiteral("0100"));
        ui(f->w).autoDeleteLargeBox()->setChecked(true);

        QStringList shownCaptions;
        QStringList statuses;
        connect(session, &SizeCleanSessionDialog::statusTextChanged,
                [&](const QString &t) { statuses << t; });
        bool sawWindow = false;
        int progressValue = -1;
        int progressMaximum = -1;
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            if (!session->isVisible())
                return;
            if (!sawWindow) {
                sawWindow = true;
                progressValue = ui(f->w).progressBar()->value();
                progressMaximum = ui(f->w).progressBar()->maximum();
            }
            if (captions().size() == 2 && !ui(session).autoDeleteTimer()->isActive() &&
                !session->session()->requestClient()->busy()) {
                shownCaptions = captions();
                session->close();
            }
        });
        watch.start(5);
        QVERIFY(f->clickCleanBySize()); // ends when the window's session has ended
        watch.stop();

        QVERIFY(sawWindow);
        // The first half is done before the window shows.
        QCOMPARE(progressValue, 0);
        QCOMPARE(progressMaximum, 4);
        // Dovecot refuses LAST: no message counts as new.
        QCOMPARE(f->w->statusText(), QStringLiteral("You have 0 new msg(s) of 4"));
        QCOMPARE(ui(f->w).trayIcon()->toolTip(), QStringLiteral("You have 0 new msg(s) of 4"));
        QCOMPARE(froms(), (QList<QByteArray>{
                              "From: Ann <ann@example.org>", "From: Bob <bob@example.org>",
                              "From: Carl <carl@example.org>", "From: Dora <dora@example.org>"}));
        QCOMPARE(subjects(), 4);
        QCOMPARE(shownCaptions,
                 (QStringList{"No. 2 Size 99 KB From: Bob <bob@example.org> Subject: Just below",
                              "No. 3 Size 1 KB From: Carl <carl@example.org> Subject: Small"}));
        QVERIFY(statuses.contains("You have 4 messages"));
        QCOMPARE(statuses.filter(QRegularExpression("^Message \\d+ deleted$")),
                 (QStringList{"Message 1 deleted", "Message 4 deleted"}));
        QVERIFY(!f->w->sizeCleanRunning());
        // QUIT after the window closed commits the deletions.
        QVERIFY(waitFor([&] { return m_dovecot.messages(user).size() == 2; }));
        QCOMPARE(m_dovecot.messages(user),
                 (QList<QByteArray>{DovecotFixture::storedForm(mailbox[1]),
                                    DovecotFixture::storedForm(mailbox[2])}));
        QVERIFY(f->answers.asked.isEmpty());
        // Each deletion had its copy first, as the server sent the message.
        DeletedStore &store = *f->w->deletedStore();
        QVERIFY(waitFor([&] {
            const QList<DeletedRow> rows = store.rows();
            return rows.size() == 2 && rows[0].outcome == DeletedRow::Outcome::Deleted &&
                   rows[1].outcome == DeletedRow::Outcome::Deleted;
        }));
        for (const DeletedRow &row : store.rows()) {
            QVERIFY(row.number == 1 || row.number == 4);
            QCOMPARE(row.flow, DeletionFlow::BySize);
            QCOMPARE(row.copy, DeletedRow::Copy::Whole);
            QByteArray bytes;
            QString error;
            QVERIFY(store.messageBytes(row, &bytes, &error));
            QCOMPARE(bytes,
                     MessageText::toCrLf(DovecotFixture::storedForm(mailbox[row.number - 1])));
            QVERIFY(row.why.startsWith(QLatin1String("size ")));
        }
    }

    // No copy can be made (the store's folder cannot be created): the session deletes nothing
    // and says why when it ends.
    void noCopyNoDeletion()
    {
        const QList<QByteArray> mailbox{messageOfSize("Ann <ann@example.org>", "Big", 300000),
                                        messageOfSize("Bob <bob@example.org>", "Small", 2000)};
        const QString user = newUser(mailbox);
        QFile blocker(QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + "/Quellmail");
        QVERIFY(QDir().mkpath(QFileInfo(blocker).absolutePath()));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        fill(user);
        ui(f->w).sizeLimitEdit()->setText(QStringLiteral("0100"));
        ui(f->w).autoDeleteLargeBox()->setChecked(true);
        QStringList statuses;
        connect(session, &SizeCleanSessionDialog::statusTextChanged,
                [&](const QString &t) { statuses << t; });
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            if (session->isVisible() &&
                statuses.contains("Message 1 kept: no copy could be made") &&
                !ui(session).autoDeleteTimer()->isActive() &&
                !session->session()->requestClient()->busy())
                session->close();
        });
        watch.start(5);
        QVERIFY(f->clickCleanBySize());
        watch.stop();
        QVERIFY(waitFor([&] { return !f->answers.asked.isEmpty(); }));
        QCOMPARE(m_dovecot.messages(user).size(), 2);
        QCOMPARE(f->answers.asked.first().kind, DialogAnswerer::Kind::Error);
        QVERIFY2(f->answers.asked.first().text.startsWith(
                     QLatin1String("1 msgs kept: no copy could be made (Cannot create")),
                 qPrintable(f->answers.asked.first().text));
        QVERIFY(statuses.filter(QRegularExpression("^Message \\d+ deleted$")).isEmpty());
    }

    // Auto delete off: the list stays for the context menu; closing deletes nothing.
    void autoDeleteOff()
    {
        const QList<QByteArray> mailbox{messageOfSize("Ann", "a", 300000),
                                        messageOfSize("Bob", "b", 500)};
        const QString user = newUser(mailbox);
        fill(user);
        ui(f->w).autoDeleteLargeBox()->setChecked(false);
        int entries = -1;
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            if (session->isVisible() && session->statusText().startsWith("You have ")) {
                QTest::qWait(50);
                entries = ui(session).messageList()->model()->rowCount();
                session->close();
            }
        });
        watch.start(5);
        QVERIFY(f->clickCleanBySize());
        QCOMPARE(entries, 2);
        QTest::qWait(200);
        QCOMPARE(m_dovecot.messages(user).size(), 2);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("boxText"); // the first line
        QTest::addColumn<QString>("cause");   // what the second line holds
        QTest::newRow("no server") << "noserver"
                                   << "Error"
                                   << "Connect failed. Maybe the server is down or not responding."
                                   << "Connection refused";
        QTest::newRow("refused login") << "badpass"
                                       << "Quell Mail"
                                       << "Unauthorized access..."
                                       << "(server: [AUTH] Authentication failed.)";
    }
    // The same warning box as the clean by sender's: the text, then why; the cause stays on the
    // status line.
    void failures()
    {
        QFETCH(QString, what);
        QFETCH(QString, title);
        QFETCH(QString, boxText);
        QFETCH(QString, cause);
        const QString user = newUser({messageOfSize("Ann", "a", 300)});
        fill(user, what == QLatin1String("badpass") ? QStringLiteral("wrong") : Password);
        const ClosedPort closed;
        if (what == QLatin1String("noserver"))
            ui(f->w).hostEdit()->setText(closed.hostText());
        QVERIFY(f->clickCleanBySize());
        QCOMPARE(f->answers.asked.size(), 1);
        QCOMPARE(f->answers.asked[0].kind, DialogAnswerer::Kind::Warning);
        QCOMPARE(f->answers.asked[0].title, title);
        const QStringList lines = f->answers.asked[0].text.split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], boxText);
        QVERIFY2(lines[1].contains(cause), qPrintable(lines[1]));
        QCOMPARE(f->w->statusText(), lines[1]);
        QCOMPARE(ui(f->w).trayIcon()->toolTip(), QStringLiteral("Quell Mail (Not connected)"));
        QVERIFY(!session->isVisible());
        QVERIFY(!f->w->sizeCleanRunning());
    }

    // A header the server refuses costs only that message (changed with strict replies: it used
    // to end the clean there): the scan goes on, its QUIT is sent and the session window opens.
    void headerRefused()
    {
        ScriptedServer server;
        server.setMailbox({messageOfSize("Ann", "a", 300), messageOfSize("Bob", "b", 300)});
        server.on("TOP 1 0", ScriptedServer::err("gone"));
        QVERIFY(server.listen());
        ui(f->w).hostEdit()->setText(server.hostText());
        ui(f->w).userEdit()->setText(QStringLiteral("user"));
        ui(f->w).passwordEdit()->setText(QStringLiteral("secret"));
        bool shown = false;
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            if (session->isVisible()) {
                shown = true;
                session->close();
            }
        });
        watch.start(5);
        QVERIFY(f->clickCleanBySize());
        watch.stop();
        QVERIFY(shown);
        QVERIFY(f->answers.asked.isEmpty());
        QVERIFY(server.commands().contains("TOP 2 0"));
        QVERIFY(server.commands().contains("QUIT"));
        QCOMPARE(subjects(), 1); // message 2's only
        QVERIFY(!handed.value(2).subject.isEmpty());
        QVERIFY(!f->w->sizeCleanRunning());
    }

    // A trigger's clean by size with the window hidden: nobody is there, so no window opens,
    // modal or not; it deletes by the limit, its QUIT commits, the notice says so, and the next
    // trigger runs as soon as it is due.
    void triggerWithTheWindowHidden()
    {
        const QList<QByteArray> mailbox{messageOfSize("Ann <ann@example.org>", "Big", 200000),
                                        messageOfSize("Bob <bob@example.org>", "Small", 2000)};
        const QString user = newUser(mailbox);
        fill(user);
        ui(f->w).sizeLimitEdit()->setText(QStringLiteral("0100"));
        ui(f->w).autoDeleteLargeBox()->setChecked(true);
        QVERIFY(!f->w->isVisible());
        QSignalSpy notices(ui(f->w).trayIcon(), &TrayIcon::messageRequested);
        bool windowSeen = false;
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            windowSeen =
                windowSeen || session->isVisible() || QApplication::activeModalWidget() != nullptr;
        });
        watch.start(2);
        QVERIFY(f->sizeCleanToEnd([&] { f->w->sizeCleanTick(); }));
        QCOMPARE(m_dovecot.messages(user),
                 QList<QByteArray>{DovecotFixture::storedForm(mailbox[1])});
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices[0][1].toString(), QStringLiteral("1 message deleted from 127.0.0.1"));
        QVERIFY(!f->w->sizeCleanRunning());

        // The next trigger is not held up by a window left open: it runs and deletes the message
        // that has come since.
        m_dovecot.addMessage(user, messageOfSize("Carl <carl@example.org>", "Big too", 150000));
        QVERIFY(f->sizeCleanToEnd([&] { f->w->sizeCleanTick(); }));
        watch.stop();
        QCOMPARE(m_dovecot.messages(user),
                 QList<QByteArray>{DovecotFixture::storedForm(mailbox[1])});
        QCOMPARE(notices.size(), 2);
        QCOMPARE(notices[1][1].toString(), QStringLiteral("1 message deleted from 127.0.0.1"));
        QVERIFY(!windowSeen);
        QVERIFY(f->answers.asked.isEmpty());
        // Each deletion had its copy first.
        QCOMPARE(f->w->deletedStore()->rows().size(), 2);
    }

    // Stop during a clean by size in the session window: the session ends as closing it would
    // (QUIT commits what the server accepted), and the window goes.
    void stopInTheSessionWindow()
    {
        const QList<QByteArray> mailbox{messageOfSize("Ann", "a", 200000),
                                        messageOfSize("Bob", "b", 200000)};
        const QString user = newUser(mailbox);
        fill(user);
        ui(f->w).sizeLimitEdit()->setText(QStringLiteral("0100"));
        ui(f->w).autoDeleteLargeBox()->setChecked(true);
        bool stopped = false;
        connect(session, &SizeCleanSessionDialog::statusTextChanged, [&](const QString &t) {
            if (t == QLatin1String("Message 1 deleted") && !stopped) {
                stopped = true;
                ui(f->w).stopAction()->trigger(); // before the next deletion can start
            }
        });
        QVERIFY(f->clickCleanBySize());
        QVERIFY(stopped);
        QVERIFY(!session->isVisible());
        QVERIFY(!f->w->sizeCleanRunning());
        QCOMPARE(m_dovecot.messages(user),
                 QList<QByteArray>{DovecotFixture::storedForm(mailbox[1])});
        QCOMPARE(f->w->statusText(), QStringLiteral("Stopped."));
    }

    // An empty password field: nothing is sent, no box, the old entries are gone.
    void emptyPassword()
    {
        session->session()->entries()->append({{1, 1024, "old", ""}});
        fill(newUser({}), QString());
        f->w->setStatus(QStringLiteral("before"));
        QVERIFY(f->clickCleanBySize());
        QVERIFY(f->answers.asked.isEmpty());
        QCOMPARE(ui(session).messageList()->model()->rowCount(), 0);
        QCOMPARE(f->w->statusText(), QStringLiteral("before"));
    }

    // A clean already running: refused with a status text, no connection.
    void refusedWhileRunning()
    {
        fill(newUser({messageOfSize("Ann", "a", 300)}));
        f->w->setSizeCleanRunning(true);
        QTest::mouseClick(ui(f->w).cleanBySizeButton(), Qt::LeftButton);
        QCOMPARE(f->w->statusText(), QStringLiteral("A cleaning is already running."));
        QVERIFY(!session->isVisible());
        QVERIFY(session->messages().isEmpty());
        QVERIFY(handed.isEmpty());
        f->w->setSizeCleanRunning(false);
    }
};

QTEST_MAIN(TestSizeClean)
#include "tst_sizeclean.moc"
