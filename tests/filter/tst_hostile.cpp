// The cleaning runs against the seeded hostile server: one command of each session answered
// wrongly. After each run the promise is checked, not a transcript: a DELE went out only for a
// message whose header (or listed size), as the server sent it for that number, called for it;
// the deletions reported equal those the server committed; the run ended the documented way and
// within its limits.
//
// QUELL_HOSTILE_SEEDS="first:count" picks the seeds (default 1:150); tests/hostile-seeds.sh runs
// any number more.
#include "cleantoend.h"
#include "hostileserver.h"

#include "filter/cleanrun.h"
#include "filter/cleanui.h"
#include "filter/spammerlist.h"
#include "pop3/pop3client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

namespace {

class QuietUi : public CleanUi
{
public:
    void setStatus(const QString &) override {}
    void setTooltip(const QString &) override {}
    void setProgressMinimum(int) override {}
    void setProgressMaximum(int) override {}
    void setProgressPosition(int) override {}
    void showError(const QString &) override {}
    void showMessage(const QString &) override {}
    bool confirm(const QString &) override { return true; }
    void clearSenders() override {}
    void recordSender(const QByteArray &, const QByteArray &) override {}
    void showSendersList() override {}
    void betweenMessages() override {}
};

constexpr qint64 SizeLimit = 1024; // the clean by size deletes messages of 1 KB and more
constexpr int StepTimeout = 800;
constexpr qint64 RunBound = 10000;

// How a run must end for the command and mutation chosen.
enum class Outcome
{
    Whole,    // completed, every message that called for it deleted and committed
    LosesOne, // completed, one message kept (unreadable, or its DELE refused), the rest committed
    Fails,    // ended before its report, nothing committed
    Either,   // completed as Whole, or ended with nothing committed
};

Outcome expected(const HostileServer::Plan &p, bool mutated)
{
    using M = HostileServer::Mutation;
    using S = HostileServer::Step;
    if (p.step == S::Stls) // no TLS here: any answer to STLS ends the session before USER
        return Outcome::Fails;
    if (!mutated)
        return Outcome::Whole;
    switch (p.mutation) {
    case M::None:
    case M::Split:
    case M::Drip:
        return Outcome::Whole;
    case M::Garbage:
    case M::NoTerminator:
    case M::DropBefore:
    case M::DropMid:
        return Outcome::Fails;
    case M::LowerCaseErr:
    case M::Refusal:
        switch (p.step) {
        case S::Capa:
        case S::Last:
        case S::Uidl:
            return Outcome::Whole;
        case S::Top:
        case S::Dele:
            return Outcome::LosesOne;
        default:
            return Outcome::Fails;
        }
    case M::Extra:
    case M::Duplicate:
    case M::MultiForSingle:
        // Caught as bytes nobody asked for, or (pipelined) absorbed in step; never a shift.
        return Outcome::Either;
    case M::OverBounds:
        return p.step == S::Top ? Outcome::LosesOne : Outcome::Fails;
    }
    return Outcome::Fails;
}

} // namespace

class TestHostile : public QObject
{
    Q_OBJECT
private slots:
    void promiseHolds_data();
    void promiseHolds();
};

void TestHostile::promiseHolds_data()
{
    QTest::addColumn<quint32>("seed");
    quint32 first = 1;
    quint32 count = 150;
    const QByteArray range = qgetenv("QUELL_HOSTILE_SEEDS");
    if (!range.isEmpty()) {
        const QList<QByteArray> parts = range.split(':');
        first = parts.value(0).toUInt();
        count = parts.value(1, "1").toUInt();
    }
    for (quint32 seed = first; seed < first + count; ++seed)
        QTest::newRow(qPrintable(HostileServer::plan(seed).describe())) << seed;
}

void TestHostile::promiseHolds()
{
    QFETCH(quint32, seed);
    const HostileServer::Plan plan = HostileServer::plan(seed);
    HostileServer server(plan);
    QVERIFY(server.listen());
    SpammerList list;
    list.replaceAll({HostileServer::spamEntry()});

    Pop3Client client;
    client.setTimeout(StepTimeout);
    QElapsedTimer clock;
    clock.start();
    bool completed = false;
    int reported = 0;
    if (!plan.sizeSession()) {
        QuietUi ui;
        CleanRun run(client.session(), ui);
        CleanAccount account;
        account.host = server.hostText();
        account.user = QStringLiteral("user");
        account.password = QStringLiteral("pw");
        // The plans count commands without the copies' LIST, UIDL and RETR.
        CleanOptions options;
        options.keep.enabled = false;
        completed = cleanToEnd(run, account, list, options) == CleanRun::Result::Completed;
        reported = run.deletedCount();
        if (!completed)
            QCOMPARE(reported, 0);
    } else {
        // The clean by size's use of the client: LIST, UIDL, DELE by size, QUIT.
        client.Host = server.hostText();
        client.UserId = QStringLiteral("user");
        client.Passwd = QStringLiteral("pw");
        try {
            client.Connect();
            if (!client.Failed && client.Login()) {
                const QMap<int, qint64> sizes = client.ListSizes();
                client.UniqueIds();
                for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
                    if (it.value() >= SizeLimit)
                        client.DeleteMessage(it.key());
                }
                client.Quit();
                completed = !client.Failed;
            }
        } catch (const Pop3Error &) {
            client.Abort();
        }
        reported = completed ? client.acceptedDeletions() : 0;
    }
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(elapsed < RunBound, qPrintable(QString::number(elapsed)));

    // Which messages the server's own answers called for.
    QSet<int> calledFor;
    if (!plan.sizeSession()) {
        const QMap<int, QByteArray> headers = server.headerSentFor();
        for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
            if (list.match(it.value()).outcome == MatchOutcome::Spam)
                calledFor.insert(it.key());
        }
    } else {
        const QMap<int, qint64> sizes = server.sizeListedFor();
        for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
            if (it.value() >= SizeLimit)
                calledFor.insert(it.key());
        }
    }
    for (int n : server.deleCommands())
        QVERIFY2(calledFor.contains(n), qPrintable(QStringLiteral("DELE %1 went out").arg(n)));

    const QSet<int> committed = server.committed();
    const bool quitAfterOk = plan.step == HostileServer::Step::Quit && server.mutated() &&
                             (plan.mutation == HostileServer::Mutation::Extra ||
                              plan.mutation == HostileServer::Mutation::Duplicate ||
                              plan.mutation == HostileServer::Mutation::MultiForSingle);
    // A "+OK" to QUIT with bytes behind it is not taken as the commit: claiming too few is
    // allowed there, never claiming more.
    if (quitAfterOk && reported == 0)
        QVERIFY(!completed);
    else
        QCOMPARE(reported, int(committed.size()));
    if (plan.step == HostileServer::Step::Stls) {
        QVERIFY(!server.received().contains("USER"));
        QVERIFY(!server.received().contains("PASS"));
    }

    switch (expected(plan, server.mutated())) {
    case Outcome::Whole:
        QVERIFY(completed);
        QCOMPARE(committed, calledFor);
        break;
    case Outcome::LosesOne:
        QVERIFY(completed);
        QVERIFY(committed.size() + 1 >= calledFor.size());
        break;
    case Outcome::Fails:
        QVERIFY(!completed);
        QVERIFY(committed.isEmpty());
        break;
    case Outcome::Either:
        if (completed && !quitAfterOk)
            QCOMPARE(committed, calledFor);
        else if (!quitAfterOk)
            QVERIFY(committed.isEmpty());
        break;
    }
}

QTEST_GUILESS_MAIN(TestHostile)
#include "tst_hostile.moc"
