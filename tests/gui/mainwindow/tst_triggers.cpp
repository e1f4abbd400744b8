#include "accountsteps.h"
#include "closedport.h"
#include "windowfixture.h"

#include "gui/sizecleansessiondialog.h"
#include "platform/connectionnotifier.h"
#include "schedule/cleaningschedule.h"
#include "settings/accounts.h"
#include "settings/options.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

#include <unistd.h>

namespace {

const QString kConnectFailed =
    QStringLiteral("Connect failed. Maybe the server is down or not responding.");

// The machine's connections as the test sets them.
class ScriptedConnections : public ConnectionSource
{
public:
    bool read(QList<ConnectionState> &out) override
    {
        out = now;
        return true;
    }
    QList<ConnectionState> now;
};

// The main window with an account that cannot be reached and a scripted connection list.
struct TriggerFixture : WindowFixture
{
    ScriptedConnections *connections = nullptr;
    // A clean started against it fails at once with "Connect failed": a warning box after a
    // click, a tray notice after a trigger. So each report is one clean that really started.
    ClosedPort closed;
    int noticedFailures = 0;

    explicit TriggerFixture(const QList<ConnectionState> &atStart = {}) { setUp(atStart); }

    void setUp(const QList<ConnectionState> &atStart)
    {
        auto source = std::make_unique<ScriptedConnections>();
        connections = source.get();
        connections->now = atStart;
        ui(w).connectionNotifier()->stop(); // polled by hand
        ui(w).connectionNotifier()->setSource(std::move(source));
        ui(w).connectionNotifier()->takeFirstView();
        QObject::connect(ui(w).trayIcon(), &TrayIcon::messageRequested,
                         [this](const QString &, const QString &text, bool warning) {
                             noticedFailures += warning && text.startsWith(kConnectFailed);
                         });
        ui(w).hostEdit()->setText(closed.hostText());
        ui(w).userEdit()->setText(QStringLiteral("ann"));
        ui(w).passwordEdit()->setText(QStringLiteral("secret"));
    }

    // Builds the windows again over the same store, as a new start of the program does.
    void restart(const QList<ConnectionState> &atStart = {})
    {
        windows.reset();
        windows = std::make_unique<ProgramWindows>();
        w = windows->mainWindow();
        w->setQuitProgram([this] { ++quits; });
        setUp(atStart);
    }

    void setConnections(const QList<ConnectionState> &now)
    {
        connections->now = now;
        ui(w).connectionNotifier()->poll();
    }

    int cleans() const
    {
        int n = noticedFailures;
        for (const DialogAnswerer::Asked &a : answers.askedOf(DialogAnswerer::Kind::Warning))
            n += a.text.startsWith(kConnectFailed + QLatin1Char('\n'));
        return n;
    }

    static void pick(QComboBox *combo, const QString &text)
    {
        combo->setCurrentIndex(combo->findText(text));
        QCOMPARE(combo->currentText(), text);
    }

    void lanPeriod(const QString &minutes)
    {
        ui(w).lanUserBox()->setChecked(true);
        pick(ui(w).periodMinutesCombo(), minutes);
        ui(w).cleanPeriodicallyBox()->setChecked(true);
        QVERIFY(ui(w).cleanPeriodicallyBox()->isChecked());
    }

    void dialup(const QString &waitSeconds, const QString &minutes)
    {
        ui(w).cleanOnConnectBox()->setChecked(true);
        if (!waitSeconds.isEmpty()) {
            pick(ui(w).waitSecondsCombo(), waitSeconds);
            ui(w).waitBox()->setChecked(true);
            QVERIFY(ui(w).waitBox()->isChecked());
        }
        if (!minutes.isEmpty()) {
            pick(ui(w).periodMinutesCombo(), minutes);
            ui(w).cleanPeriodicallyBox()->setChecked(true);
            QVERIFY(ui(w).cleanPeriodicallyBox()->isChecked());
        }
    }

    // Each tick, and the clean it starts to its end (a tick during a run starts none).
    void ticks(void (MainWindow::*tick)(), int count)
    {
        for (int i = 0; i < count; ++i) {
            const bool during = w->runs()->running();
            (w->*tick)();
            if (!during)
                QVERIFY(waitForRunEnd(w));
        }
    }
};

int run(const QString &program, const QStringList &args, QString *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000))
        return -1;
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// "ip <args>" in the namespace this process runs in.
bool ip(const QString &args)
{
    QString out;
    const int rc = run(QStringLiteral("ip"), args.split(QLatin1Char(' ')), &out);
    if (rc != 0)
        qWarning("ip %s: %s", qPrintable(args), qPrintable(out));
    return rc == 0;
}

// Whether path is a mount point of this process's mount namespace.
bool isMountPoint(const QString &path)
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return false;
    const QByteArray wanted = QFile::encodeName(path);
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        if (line.split(' ').value(4) == wanted) // the fifth field: the mount point
            return true;
    }
    return false;
}

const char kInNamespace[] = "QUELL_TRIGGERS_IN_NETNS";

const ConnectionState up(const char *name)
{
    return {QString::fromLatin1(name), true};
}

} // namespace

class TestTriggers : public QObject
{
    Q_OBJECT
private slots:
    void periodInLanModeCountsFromTheLastRun_data();
    void periodInLanModeCountsFromTheLastRun();
    void minutesThatAreNoWholeNumberNeverClean_data();
    void minutesThatAreNoWholeNumberNeverClean();
    void connectionUpAtStartStartsNothing();
    void twoConnectionsInOnePoll();
    void connectWhileTheWaitCounts();
    void waitTurnedOffWhileCounting();
    void cleanRoute_data();
    void cleanRoute();
    void uncheckingDialupModeEndsPeriodAndPendingStarts_data();
    void uncheckingDialupModeEndsPeriodAndPendingStarts();
    void disconnect();
    void triggerDueDuringARunIsSkipped();
    void activationRestartsThePeriodInLanModeOnly();
    void realLinkInANamespace();
};

void TestTriggers::periodInLanModeCountsFromTheLastRun_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("Clean now!") << "Cnt";
    QTest::newRow("Clean by size") << "Button1";
}

void TestTriggers::periodInLanModeCountsFromTheLastRun()
{
    QFETCH(QString, button);
    TriggerFixture f;
    f.lanPeriod(QStringLiteral("1"));
    QVERIFY(ui(f.w).periodTimer()->isActive());

    f.ticks(&MainWindow::periodTick, 59);
    QCOMPARE(f.cleans(), 0);
    f.w->periodTick();
    QVERIFY(waitForRunEnd(f.w));
    QCOMPARE(f.cleans(), 1);
    QCOMPARE(f.w->schedule()->periodCount(), 0);

    // A clean clicked at tick 30 restarts the count: the next clean is 60 ticks after it.
    f.ticks(&MainWindow::periodTick, 30);
    auto *clicked = f.w->findChild<QToolButton *>(button);
    QVERIFY(clicked);
    // The clean by size reports when its connect has failed, after the click has returned.
    QVERIFY(f.sizeCleanToEnd([&] { QTest::mouseClick(clicked, Qt::LeftButton); }));
    QVERIFY(waitForRunEnd(f.w));
    QCOMPARE(f.cleans(), 2);
    QCOMPARE(f.w->schedule()->periodCount(), 0);
    f.ticks(&MainWindow::periodTick, 59);
    QCOMPARE(f.cleans(), 2);
    f.w->periodTick();
    QVERIFY(waitForRunEnd(f.w));
    QCOMPARE(f.cleans(), 3);
    QVERIFY(ui(f.w).periodTimer()->isActive());
}

void TestTriggers::minutesThatAreNoWholeNumberNeverClean_data()
{
    QTest::addColumn<QString>("minutes");
    QTest::newRow("zero") << "0";
    QTest::newRow("not a number") << "five";
    QTest::newRow("fraction") << "1.5";
    QTest::newRow("negative") << "-1";
}

void TestTriggers::minutesThatAreNoWholeNumberNeverClean()
{
    QFETCH(QString, minutes);
    TriggerFixture f;
    // A stored value the list never offers, loaded at the next start.
    Options::setFlag(Options::kLan, true);
    Options::setText(Options::kMinutes, minutes);
    Options::setFlag(Options::kPeriod, true);
    f.restart();
    QVERIFY(ui(f.w).cleanPeriodicallyBox()->isChecked());
    QCOMPARE(ui(f.w).periodMinutesCombo()->currentText(), minutes);
    QVERIFY(ui(f.w).periodTimer()->isActive());

    f.ticks(&MainWindow::periodTick, 200);
    QCOMPARE(f.cleans(), 0);
    QCOMPARE(f.w->schedule()->periodCount(), 200); // counted, then the tick ended
    QVERIFY(ui(f.w).periodTimer()->isActive());
}

void TestTriggers::connectionUpAtStartStartsNothing()
{
    TriggerFixture f({up("ppp0")});
    f.dialup(QString(), QStringLiteral("5"));
    QVERIFY(!ui(f.w).periodTimer()->isActive()); // in dial-up mode the period waits for a connect
    f.setConnections({up("ppp0")});
    QVERIFY(!ui(f.w).connectDelayTimer()->isActive());
    QVERIFY(!ui(f.w).periodTimer()->isActive());
    // It goes down and comes up again: that is a connect.
    f.setConnections({});
    f.setConnections({up("ppp0")});
    QVERIFY(ui(f.w).connectDelayTimer()->isActive());
    QVERIFY(ui(f.w).periodTimer()->isActive());
}

void TestTriggers::twoConnectionsInOnePoll()
{
    TriggerFixture f;
    f.dialup(QString(), QStringLiteral("5"));
    f.w->setTooltip(QStringLiteral("before"));
    QSignalSpy events(ui(f.w).connectionNotifier(), &ConnectionNotifier::connected);
    f.ticks(&MainWindow::periodTick, 17); // the period part-way (minutes "5")
    QCOMPARE(f.w->schedule()->periodCount(), 17);

    f.setConnections({up("ppp0"), up("tun0")});
    QCOMPARE(events.count(), 2);
    QVERIFY(ui(f.w).connectDelayTimer()->isActive());
    QVERIFY(ui(f.w).periodTimer()->isActive());
    QCOMPARE(f.w->schedule()->periodCount(), 0);
    QCOMPARE(ui(f.w).trayIcon()->toolTip(), QStringLiteral("before"));

    // A later connect does not restart the start delay that runs.
    QTest::qWait(300);
    f.setConnections({up("ppp0"), up("tun0"), up("wg0")});
    QCOMPARE(events.count(), 3);
    QVERIFY(ui(f.w).connectDelayTimer()->isActive());
    QVERIFY2(ui(f.w).connectDelayTimer()->remainingTime() < 1900,
             qPrintable(QString::number(ui(f.w).connectDelayTimer()->remainingTime())));

    // One start delay: one clean.
    f.w->connectDelayTick();
    QVERIFY(waitForRunEnd(f.w));
    QVERIFY(!ui(f.w).connectDelayTimer()->isActive());
    QCOMPARE(f.cleans(), 1);
}

void TestTriggers::connectWhileTheWaitCounts()
{
    TriggerFixture f;
    f.dialup(QStringLiteral("10"), QString());
    f.setConnections({up("ppp0")});
    QVERIFY(ui(f.w).connectWaitTimer()->isActive());
    QVERIFY(!ui(f.w).connectDelayTimer()->isActive());

    f.ticks(&MainWindow::connectWaitTick, 4);
    f.setConnections({up("ppp0"), up("ppp1")});
    QCOMPARE(f.w->schedule()->waitCount(), 4);
    f.ticks(&MainWindow::connectWaitTick, 5);
    QCOMPARE(f.cleans(), 0);
    f.w->connectWaitTick();
    QVERIFY(waitForRunEnd(f.w));
    QCOMPARE(f.cleans(), 1);
    QVERIFY(!ui(f.w).connectWaitTimer()->isActive());
    QCOMPARE(f.w->schedule()->waitCount(), 0);
}

void TestTriggers::waitTurnedOffWhileCounting()
{
    TriggerFixture f;
    f.dialup(QStringLiteral("10"), QString());
    f.setConnections({up("ppp0")});
    auto tickWhileRunning = [&](int count) {
        for (int i = 0; i < count; ++i)
            if (ui(f.w).connectWaitTimer()->isActive())
                f.ticks(&MainWindow::connectWaitTick, 1);
    };
    tickWhileRunning(4);
    ui(f.w).waitBox()->setChecked(false);
    tickWhileRunning(10);
    QCOMPARE(f.cleans(), 0);

    // A new wait of 5 seconds: the next connect cleans 5 seconds after it.
    TriggerFixture::pick(ui(f.w).waitSecondsCombo(), QStringLiteral("5"));
    ui(f.w).waitBox()->setChecked(true);
    QVERIFY(ui(f.w).waitBox()->isChecked());
    f.setConnections({up("ppp0"), up("ppp1")});
    tickWhileRunning(4);
    QCOMPARE(f.cleans(), 0);
    tickWhileRunning(1);
    QCOMPARE(f.cleans(), 1);
}

void TestTriggers::cleanRoute_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("bySize");
    QTest::newRow("by sender") << "" << false;
    QTest::newRow("Clean by message size") << "CheckBox9" << true;
    QTest::newRow("Auto delete msgs larger than") << "CheckBox10" << true;
    QTest::newRow("Clean all my accounts turns size off") << "CheckBox11" << false;
}

void TestTriggers::cleanRoute()
{
    QFETCH(QString, option);
    QFETCH(bool, bySize);
    TriggerFixture f;
    if (option == QLatin1String("CheckBox10"))
        ui(f.w).sizeLimitEdit()->setText(QStringLiteral("0250"));
    if (option == QLatin1String("CheckBox11")) {
        ui(f.w).cleanBySizeBox()->setChecked(true);
        // No account is stored: the run over all accounts cleans nothing, so take the
        // fields' account into the store first.
        saveAccountNow(QStringLiteral("home"),
                       {ui(f.w).hostEdit()->text(), ui(f.w).userEdit()->text(),
                        ui(f.w).passwordEdit()->text()},
                       f.w->machineKey());
    }
    if (!option.isEmpty()) {
        auto *box = f.w->findChild<QCheckBox *>(option);
        QVERIFY(box);
        box->setChecked(true);
        QVERIFY(box->isChecked());
    }
    // The clean by size empties the session window's list first thing.
    f.w->sessionDialog()->session()->entries()->append({{1, 1024, "old", ""}});

    // Every automatic trigger goes the same way.
    ui(f.w).cleanOnConnectBox()->setChecked(true);
    f.setConnections({up("ppp0")});
    f.w->connectDelayTick();
    QVERIFY(waitForRunEnd(f.w));
    QCOMPARE(ui(f.w).sizeCleanTimer()->isActive(), bySize);
    QCOMPARE(f.cleans(), bySize ? 0 : 1);
    if (bySize) {
        f.ticks(&MainWindow::periodTick, 9);
        QCOMPARE(f.w->schedule()->periodCount(), 9);
        QVERIFY(f.sizeCleanToEnd([&] { f.w->sizeCleanTick(); }));
        QVERIFY(!ui(f.w).sizeCleanTimer()->isActive());
        QCOMPARE(f.cleans(), 1);
        QCOMPARE(ui(f.w->sessionDialog()).messageList()->model()->rowCount(), 0); // it ran
    }

    // "Clear now" cleans by sender whatever the options.
    ui(f.w).trayCleanNowAction()->trigger();
    QVERIFY(waitForRunEnd(f.w));
    QCOMPARE(f.cleans(), 2);
    QVERIFY(!ui(f.w).sizeCleanTimer()->isActive());
}

void TestTriggers::uncheckingDialupModeEndsPeriodAndPendingStarts_data()
{
    QTest::addColumn<QString>("waitSeconds");
    QTest::newRow("start delay pending") << "";
    QTest::newRow("wait counting") << "20";
}

void TestTriggers::uncheckingDialupModeEndsPeriodAndPendingStarts()
{
    QFETCH(QString, waitSeconds);
    TriggerFixture f;
    f.dialup(waitSeconds, QStringLiteral("5"));
    f.setConnections({up("ppp0")});
    QVERIFY(ui(f.w).periodTimer()->isActive());
    QVERIFY(waitSeconds.isEmpty() ? ui(f.w).connectDelayTimer()->isActive()
                                  : ui(f.w).connectWaitTimer()->isActive());
    f.ticks(&MainWindow::periodTick, 7);
    f.ticks(&MainWindow::connectWaitTick, 3);

    ui(f.w).cleanOnConnectBox()->setChecked(false);
    QVERIFY(!ui(f.w).cleanPeriodicallyBox()->isChecked());
    QVERIFY(!ui(f.w).waitBox()->isChecked());
    QCOMPARE(ui(f.w).periodMinutesCombo()->currentText(), QString());
    QCOMPARE(ui(f.w).waitSecondsCombo()->currentText(), QString());
    QCOMPARE(ui(f.w).statusPanel()->text(), QString());
    QVERIFY(!ui(f.w).periodTimer()->isActive());
    QCOMPARE(f.w->schedule()->periodCount(), 0);
    QVERIFY(!ui(f.w).connectDelayTimer()->isActive());
    QVERIFY(!ui(f.w).connectWaitTimer()->isActive());
    QCOMPARE(f.w->schedule()->waitCount(), 0);
    QCOMPARE(f.cleans(), 0);
}

void TestTriggers::disconnect()
{
    TriggerFixture f({up("ppp0")});
    f.dialup(QStringLiteral("30"), QStringLiteral("5"));
    f.setConnections({up("ppp0"), up("ppp1")});
    QVERIFY(ui(f.w).connectWaitTimer()->isActive());
    QVERIFY(ui(f.w).periodTimer()->isActive());
    f.ticks(&MainWindow::periodTick, 12);
    f.ticks(&MainWindow::connectWaitTick, 12);

    f.setConnections({up("ppp1")});
    QCOMPARE(ui(f.w).trayIcon()->toolTip(), QStringLiteral("Quell Mail (Not connected)"));
    QVERIFY(!ui(f.w).periodTimer()->isActive());
    QCOMPARE(f.w->schedule()->periodCount(), 0);
    QVERIFY(!ui(f.w).connectWaitTimer()->isActive());
    QCOMPARE(f.w->schedule()->waitCount(), 0);

    // The next connect starts the wait from zero.
    f.setConnections({up("ppp1"), up("ppp2")});
    QVERIFY(ui(f.w).connectWaitTimer()->isActive());
    f.ticks(&MainWindow::connectWaitTick, 29);
    QCOMPARE(f.cleans(), 0);
    f.w->connectWaitTick();
    QVERIFY(waitForRunEnd(f.w));
    QCOMPARE(f.cleans(), 1);
}

void TestTriggers::triggerDueDuringARunIsSkipped()
{
    TriggerFixture f;
    f.lanPeriod(QStringLiteral("1"));
    // The run's "Connect failed" box is open: the run is still in progress when the period
    // comes due and when the size clean's deferred start runs out.
    int nested = 0;
    bool statusKept = false;
    f.answers.onAsk = [&](const DialogAnswerer::Asked &) {
        if (nested++ > 0)
            return;
        QVERIFY(f.w->runInProgress());
        const QString status = ui(f.w).statusPanel()->text();
        f.ticks(&MainWindow::periodTick, 60);
        ui(f.w).sizeCleanTimer()->start();
        f.w->sizeCleanTick();
        statusKept = ui(f.w).statusPanel()->text() == status; // skipped, not refused
    };
    QTest::mouseClick(ui(f.w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f.w));
    QCOMPARE(nested, 1);
    QCOMPARE(f.cleans(), 1);
    QVERIFY(statusKept);
    QVERIFY(ui(f.w).periodTimer()->isActive());
    QVERIFY(!ui(f.w).sizeCleanTimer()->isActive());
    // The next one on schedule runs.
    f.answers.onAsk = nullptr;
    f.ticks(&MainWindow::periodTick, 60);
    QCOMPARE(f.cleans(), 2);
}

void TestTriggers::activationRestartsThePeriodInLanModeOnly()
{
    TriggerFixture f({up("eth0")});
    f.lanPeriod(QStringLiteral("1"));
    f.setConnections({}); // a disconnect stops the period, in LAN mode too
    QVERIFY(!ui(f.w).periodTimer()->isActive());
    f.w->schedule()->startPeriodIfLan();
    QVERIFY(ui(f.w).periodTimer()->isActive());

    // Starting it again keeps its count.
    f.ticks(&MainWindow::periodTick, 10);
    f.w->schedule()->startPeriodIfLan();
    QCOMPARE(f.w->schedule()->periodCount(), 10);

    TriggerFixture d;
    d.dialup(QString(), QStringLiteral("1"));
    d.w->schedule()->startPeriodIfLan();
    QVERIFY(!ui(d.w).periodTimer()->isActive());
}

void TestTriggers::realLinkInANamespace()
{
    if (qEnvironmentVariableIsEmpty(kInNamespace)) {
        // This test runs again, by itself, inside a network namespace of its own.
        if (::geteuid() != 0)
            QSKIP("needs root to create a network namespace (ip netns add); run the tests as "
                  "root to see the window follow a real link");
        const QString ns = QStringLiteral("quelltrig-%1").arg(QCoreApplication::applicationPid());
        // The first "ip netns add" mounts /run/netns on itself, and that mount outlives the
        // namespace: take it away again when this test made it (a busy one is refused).
        const QString netnsDir = QStringLiteral("/run/netns");
        const bool netnsDirWasMounted = isMountPoint(netnsDir);
        const auto cleanUp = qScopeGuard([&] {
            run(QStringLiteral("ip"), {"netns", "del", ns});
            if (!netnsDirWasMounted && isMountPoint(netnsDir))
                run(QStringLiteral("umount"), {netnsDir});
        });
        QString out;
        if (run(QStringLiteral("ip"), {"netns", "add", ns}, &out) != 0)
            QSKIP(qPrintable(QStringLiteral("cannot create a network namespace: ") + out));
        // Entering it takes a mount namespace whose "/" is a mount point ("ip netns exec"
        // remounts /sys there); a chroot or many containers cannot give one.
        if (run(QStringLiteral("ip"),
                {"netns", "exec", ns, "ip", "link", "add", "p0", "type", "veth", "peer", "name",
                 "p1"},
                &out) != 0)
            QSKIP(qPrintable(QStringLiteral("cannot enter a network namespace and make a link "
                                            "in it (a chroot or container?): ") +
                             out.trimmed()));
        run(QStringLiteral("ip"), {"netns", "exec", ns, "ip", "link", "del", "p0"});
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kInNamespace), QStringLiteral("1"));
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(
            QStringLiteral("ip"),
            {"netns", "exec", ns, QCoreApplication::applicationFilePath(), "realLinkInANamespace"});
        const bool finished = child.waitForFinished(60000);
        if (!finished)
            child.kill();
        const QString log = QString::fromLocal8Bit(child.readAll());
        QVERIFY2(finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(log));
        QVERIFY2(log.contains(QLatin1String("PASS   : TestTriggers::realLinkInANamespace()")),
                 qPrintable(log));
        return;
    }

    // Inside the namespace: the window's own notifier reads this namespace's interfaces.
    WindowFixture f;
    ui(f.w).connectionNotifier()->setPollInterval(50);
    ClosedPort closed;
    ui(f.w).hostEdit()->setText(closed.hostText());
    ui(f.w).cleanOnConnectBox()->setChecked(true);
    QVERIFY(ip("link add q0 type veth peer name q1"));
    QVERIFY(ip("addr add 10.231.0.1/24 dev q0"));
    QVERIFY(ip("link set q0 up"));
    QVERIFY(!ui(f.w).connectDelayTimer()->isActive());
    QVERIFY(ip("link set q1 up")); // carrier: the link is up
    QTRY_VERIFY_WITH_TIMEOUT(ui(f.w).connectDelayTimer()->isActive(), 5000);
    QVERIFY(ui(f.w).trayIcon()->toolTip() != QLatin1String("Quell Mail (Not connected)"));
    QVERIFY(ip("link set q1 down"));
    QTRY_COMPARE_WITH_TIMEOUT(ui(f.w).trayIcon()->toolTip(),
                              QStringLiteral("Quell Mail (Not connected)"), 5000);
    QVERIFY(!ui(f.w).connectDelayTimer()->isActive()); // the pending start went with its link
}

QTEST_MAIN(TestTriggers)
#include "tst_triggers.moc"
