// The automatic-cleaning schedule without a window: what a connect, a disconnect and each
// timer's ticks do to the timers and counts, when a clean comes due and of which kind, and the
// skip while a run is in progress.
#include "schedule/cleaningschedule.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace {

struct Schedule
{
    // Tests fill this in after construction. The schedule asks for it through the lambda below, so
    // a change between two calls is seen by the next one.
    CleaningSchedule::Settings settings;
    bool running = false;
    // Has to stay above the two spies: members are built in the order they are declared, and each
    // spy connects to this object in its own initialiser.
    CleaningSchedule schedule;
    QSignalSpy cleans{&schedule, &CleaningSchedule::cleanDue};
    QSignalSpy sizeCleans{&schedule, &CleaningSchedule::sizeCleanDue};

    explicit Schedule(const CleaningSchedule::Intervals &intervals = {}) : schedule(intervals)
    {
        // Both lambdas capture this, so they hold only as long as the struct stays at the same
        // address. They return the current values each time they are called.
        schedule.setSettings([this] { return settings; });
        schedule.setRunInProgress([this] { return running; });
    }
    // Calls the tick slot directly, without an event loop, so a period of a minute takes no real
    // time. The timer behind the slot need not be running: the counts go up all the same.
    void ticks(void (CleaningSchedule::*tick)(), int count)
    {
        for (int i = 0; i < count; ++i)
            (schedule.*tick)();
    }
    // Which timers run: delay, period, wait, size.
    QString running4() const
    {
        QString out;
        // The order of this list gives each digit its meaning in the expected strings. "0110", for
        // example, says that the period and the wait run while the delay and the clean by size are
        // idle.
        for (const QTimer *t : {schedule.connectDelayTimer(), schedule.periodTimer(),
                                schedule.connectWaitTimer(), schedule.sizeCleanTimer()})
            out += t->isActive() ? QLatin1Char('1') : QLatin1Char('0');
        return out;
    }
};

} // namespace

// Each test builds its own Schedule, so no count or timer carries over. Only
// secondConnectKeepsThePhase and runsOnItsTimers let real time pass; the others call the ticks by
// hand.
class TestSchedule : public QObject
{
    Q_OBJECT

private slots:
    void timersAsMade()
    {
        // Made without arguments, so these are the default intervals. The period and the wait
        // repeat because they count many ticks, while the start delay and the clean by size each
        // fire once.
        Schedule s;
        QCOMPARE(s.running4(), QStringLiteral("0000"));
        QCOMPARE(s.schedule.connectDelayTimer()->interval(), 2000);
        QVERIFY(s.schedule.connectDelayTimer()->isSingleShot());
        QCOMPARE(s.schedule.periodTimer()->interval(), 1000);
        QVERIFY(!s.schedule.periodTimer()->isSingleShot());
        QCOMPARE(s.schedule.connectWaitTimer()->interval(), 1000);
        QVERIFY(!s.schedule.connectWaitTimer()->isSingleShot());
        QCOMPARE(s.schedule.sizeCleanTimer()->interval(), 1000);
        QVERIFY(s.schedule.sizeCleanTimer()->isSingleShot());
    }

    void connectionUp_data()
    {
        QTest::addColumn<bool>("onConnect");
        QTest::addColumn<bool>("lan");
        QTest::addColumn<bool>("wait");
        QTest::addColumn<bool>("period");
        QTest::addColumn<QString>("timers"); // delay, period, wait, size
        QTest::newRow("no mode") << false << false << false << false << "0000";
        QTest::newRow("dial-up") << true << false << false << false << "1000";
        // The wait replaces the start delay: with both conditions met only the wait runs. The
        // period is independent of that choice and starts beside either one.
        QTest::newRow("dial-up, wait") << true << false << true << false << "0010";
        QTest::newRow("dial-up, period") << true << false << false << true << "1100";
        QTest::newRow("dial-up, wait, period") << true << false << true << true << "0110";
        QTest::newRow("LAN, period") << false << true << false << true << "0100";
        QTest::newRow("LAN") << false << true << false << false << "0000";
    }
    void connectionUp()
    {
        QFETCH(bool, onConnect);
        QFETCH(bool, lan);
        QFETCH(bool, wait);
        QFETCH(bool, period);
        QFETCH(QString, timers);
        Schedule s;
        // Settings is filled by position, and its order differs from the columns above: period
        // comes before wait, then by size, the period length and the wait length.
        s.settings = {onConnect,           lan, period, wait, false, QStringLiteral("5"),
                      QStringLiteral("10")};
        // Gives the count a value other than 0 before the connect, so the check below can tell a
        // reset from a count left alone: 0 with the period on, 7 with it off. Seven ticks are far
        // short of the 300 that 5 minutes need.
        s.ticks(&CleaningSchedule::periodTick, 7);
        s.schedule.connectionUp();
        QCOMPARE(s.running4(), timers);
        QCOMPARE(s.schedule.periodCount(), period ? 0 : 7);
        QCOMPARE(s.cleans.count() + s.sizeCleans.count(), 0);
    }

    void secondConnectKeepsThePhase()
    {
        Schedule s;
        s.settings.cleanOnConnect = true;
        s.schedule.connectionUp();
        QTest::qWait(300);
        s.schedule.connectionUp();
        // The delay is 2000 ms. After 300 ms about 1700 remain, which passes; a restart by the
        // second connect would put it back near 2000 and fail.
        QVERIFY(s.schedule.connectDelayTimer()->remainingTime() <= 1800);

        // Nor does a connect restart a wait that is counting.
        Schedule w;
        // Ten seconds of wait against four ticks: nothing comes due, so the count could only leave
        // 4 if the second connect reset it.
        w.settings = {true, false, false, true, false, {}, QStringLiteral("10")};
        w.schedule.connectionUp();
        w.ticks(&CleaningSchedule::connectWaitTick, 4);
        w.schedule.connectionUp();
        QCOMPARE(w.schedule.waitCount(), 4);
    }

    void connectionDown()
    {
        Schedule s;
        s.settings = {true, false, true, true, true, QStringLiteral("5"), QStringLiteral("10")};
        s.schedule.connectionUp();
        // With the wait on, connectionUp leaves the delay idle and starts just the period and the
        // wait. Starting the other two by hand makes all four run, so the disconnect has each of
        // them to deal with.
        s.schedule.connectDelayTimer()->start();
        s.schedule.sizeCleanTimer()->start();
        s.ticks(&CleaningSchedule::periodTick, 3);
        s.ticks(&CleaningSchedule::connectWaitTick, 2);
        s.schedule.connectionDown();
        // The deferred clean by size is not the connection's: it stays.
        QCOMPARE(s.running4(), QStringLiteral("0001"));
        QCOMPARE(s.schedule.periodCount(), 0);
        QCOMPARE(s.schedule.waitCount(), 0);
    }

    // What comes due after a tick, by the kind of clean and whether a run is in progress.
    void dispatch_data()
    {
        QTest::addColumn<bool>("bySize");
        QTest::addColumn<bool>("running");
        QTest::addColumn<int>("cleans");
        QTest::addColumn<bool>("sizePending");
        QTest::newRow("by sender") << false << false << 1 << false;
        QTest::newRow("by size") << true << false << 0 << true;
        // A clean that comes due during a run is dropped, not postponed: no signal is sent and the
        // size timer is not started for later.
        QTest::newRow("by sender, run in progress") << false << true << 0 << false;
        QTest::newRow("by size, run in progress") << true << true << 0 << false;
    }
    // Puts the same row through the three ways a clean can come due. The expected result is the
    // same for each, whichever timer led to it. A clean by size shows up here as a running size
    // timer, since its signal is sent only when that timer's tick comes.
    void dispatch()
    {
        QFETCH(bool, bySize);
        QFETCH(bool, running);
        QFETCH(int, cleans);
        QFETCH(bool, sizePending);
        // The start delay.
        {
            Schedule s;
            s.settings = {true, false, true, false, bySize, QStringLiteral("5"), {}};
            s.running = running;
            s.schedule.connectionUp();
            // Three ticks make the reset visible: the delay's tick must take the period count back
            // to 0, even when a run in progress suppresses the clean.
            s.ticks(&CleaningSchedule::periodTick, 3);
            s.schedule.connectDelayTick();
            // The single-shot timer never fired here, as the tick was called by hand while it was
            // still active, so the tick itself has to stop it.
            QVERIFY(!s.schedule.connectDelayTimer()->isActive());
            QCOMPARE(s.schedule.periodCount(), 0);
            QCOMPARE(s.cleans.count(), cleans);
            QCOMPARE(s.schedule.sizeCleanTimer()->isActive(), sizePending);
        }
        // The period: minutes × 60 ticks.
        {
            Schedule s;
            s.settings = {false, true, true, false, bySize, QStringLiteral("1"), {}};
            s.running = running;
            s.ticks(&CleaningSchedule::periodTick, 59);
            // isActive() adds 0 or 1 to the count, so one comparison rules out both kinds of
            // clean. With a length of 1 minute, tick 59 is the last that does nothing and tick 60
            // is due.
            QCOMPARE(s.cleans.count() + s.schedule.sizeCleanTimer()->isActive(), 0);
            s.schedule.periodTick();
            QCOMPARE(s.schedule.periodCount(), 0);
            QCOMPARE(s.cleans.count(), cleans);
            QCOMPARE(s.schedule.sizeCleanTimer()->isActive(), sizePending);
        }
        // The wait: seconds ticks, then it stops.
        {
            Schedule s;
            s.settings = {true, false, false, true, bySize, {}, QStringLiteral("5")};
            s.running = running;
            s.schedule.connectionUp();
            s.ticks(&CleaningSchedule::connectWaitTick, 4);
            QVERIFY(s.schedule.connectWaitTimer()->isActive());
            s.schedule.connectWaitTick();
            // This timer repeats, so the fifth tick must stop it; otherwise the wait would start
            // counting again and clean every 5 seconds.
            QVERIFY(!s.schedule.connectWaitTimer()->isActive());
            QCOMPARE(s.schedule.waitCount(), 0);
            QCOMPARE(s.cleans.count(), cleans);
            QCOMPARE(s.schedule.sizeCleanTimer()->isActive(), sizePending);
        }
    }

    void sizeCleanTick_data()
    {
        QTest::addColumn<bool>("running");
        QTest::newRow("idle") << false;
        QTest::newRow("run in progress") << true;
    }
    void sizeCleanTick()
    {
        QFETCH(bool, running);
        Schedule s;
        s.running = running;
        s.schedule.sizeCleanTimer()->start();
        // The twelve ticks show that this tick resets the period count in both rows, although the
        // signal is sent only when no run is in progress.
        s.ticks(&CleaningSchedule::periodTick, 12);
        s.schedule.sizeCleanTick();
        QVERIFY(!s.schedule.sizeCleanTimer()->isActive());
        QCOMPARE(s.schedule.periodCount(), 0);
        QCOMPARE(s.sizeCleans.count(), running ? 0 : 1);
        QCOMPARE(s.cleans.count(), 0);
    }

    // A length that is no whole number, or 0, never cleans; the count goes on.
    void badLengths_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("zero") << QStringLiteral("0");
        QTest::newRow("letters") << QStringLiteral("ten");
        QTest::newRow("fraction") << QStringLiteral("1.5");
    }
    void badLengths()
    {
        QFETCH(QString, text);
        Schedule s;
        s.settings = {true, true, true, true, false, text, text};
        // No connect is made in this test, so the wait timer is started by hand to show that the
        // ticks leave it running.
        s.schedule.connectWaitTimer()->start();
        // Enough ticks to expose a lenient reading: "1.5" taken as 1 minute would be due at tick
        // 60, and as 90 seconds at tick 90.
        s.ticks(&CleaningSchedule::periodTick, 200);
        s.ticks(&CleaningSchedule::connectWaitTick, 200);
        QCOMPARE(s.schedule.periodCount(), 200);
        QCOMPARE(s.schedule.waitCount(), 200);
        QVERIFY(s.schedule.connectWaitTimer()->isActive());
        QCOMPARE(s.cleans.count(), 0);
    }

    void periodRestarts()
    {
        Schedule s;
        s.settings = {false, true, true, false, false, QStringLiteral("1"), {}};
        s.schedule.startPeriodIfLan();
        QVERIFY(s.schedule.periodTimer()->isActive());
        s.ticks(&CleaningSchedule::periodTick, 30);
        // A run at tick 30 restarts the count: the next clean comes 60 ticks later.
        s.schedule.runStarted();
        // Without the restart the clean would come at the 30th of these ticks, when the old count
        // of 30 reached 60.
        s.ticks(&CleaningSchedule::periodTick, 59);
        QCOMPARE(s.cleans.count(), 0);
        s.schedule.periodTick();
        QCOMPARE(s.cleans.count(), 1);
        // Starting it again keeps its count; stopping ends the count.
        s.ticks(&CleaningSchedule::periodTick, 10);
        s.schedule.startPeriodIfLan();
        QCOMPARE(s.schedule.periodCount(), 10);
        s.schedule.stopPeriod();
        QVERIFY(!s.schedule.periodTimer()->isActive());
        QCOMPARE(s.schedule.periodCount(), 0);

        // In dial-up mode the period waits for a connect.
        Schedule d;
        d.settings = {true, false, true, false, false, QStringLiteral("1"), {}};
        d.schedule.startPeriodIfLan();
        QVERIFY(!d.schedule.periodTimer()->isActive());
    }

    void waitTurnedOffOrDialUpLeft()
    {
        Schedule s;
        s.settings = {true, false, false, true, false, {}, QStringLiteral("10")};
        s.schedule.connectionUp();
        s.ticks(&CleaningSchedule::connectWaitTick, 3);
        s.schedule.stopWait();
        QCOMPARE(s.running4(), QStringLiteral("0000"));
        QCOMPARE(s.schedule.waitCount(), 0);

        // The next connect reads the changed setting, so it starts the delay in place of the wait.
        // That gives cancelConnectStart a running timer to stop.
        s.settings.waitAfterConnect = false;
        s.schedule.connectionUp();
        QVERIFY(s.schedule.connectDelayTimer()->isActive());
        s.schedule.cancelConnectStart();
        QCOMPARE(s.running4(), QStringLiteral("0000"));
    }

    // The timers themselves drive the ticks, at the intervals the owner gave.
    void runsOnItsTimers()
    {
        // Short intervals in milliseconds turn a wait of "3" into three quick ticks instead of
        // three seconds, well inside the five seconds QTRY_COMPARE allows by default.
        Schedule s({20, 5, 5, 20});
        s.settings = {true, false, false, true, true, {}, QStringLiteral("3")};
        s.schedule.connectionUp();
        QTRY_COMPARE(s.sizeCleans.count(), 1); // 3 wait ticks, then the deferred clean by size
        // Nothing is left running: the wait stopped itself at its third tick and the size timer
        // fires once.
        QCOMPARE(s.running4(), QStringLiteral("0000"));
    }
};

// Creates the application object, which the timers need to become active and to fire.
QTEST_MAIN(TestSchedule)
#include "tst_schedule.moc"
