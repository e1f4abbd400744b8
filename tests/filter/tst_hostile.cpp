// The cleaning runs against the seeded hostile server: one command of each session answered
// wrongly. After each run the promise is checked, not a transcript: a DELE went out only for a
// message whose header (or listed size), as the server sent it for that number, called for it;
// no report differs from what the server committed (a count only when QUIT's "+OK" was read, an
// outcome the run cannot know said as unknown, never as a count); with copies, every committed
// deletion has a copy whose header is the one judged; the run ended the documented way and
// within its limits.
//
// QUELL_HOSTILE_SEEDS="first:count" picks the seeds (default 1:150); tests/hostile-seeds.sh runs
// any number more.
#include "cleantoend.h"
#include "hostileserver.h"

#include "deleted/deletedstore.h"
#include "filter/cleanrun.h"
#include "filter/cleanui.h"
#include "filter/spammerlist.h"
#include "pop3client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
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
    Unknown,  // QUIT went out and its answer could not be read: said as unknown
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
    case M::OtherMessage: // that message is kept, named, and the run goes on
        return Outcome::LosesOne;
    case M::AbsurdCount: // the listing disagrees: the session ends before any header
        return Outcome::Fails;
    case M::Flood:
        return Outcome::Unknown;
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
    int unknown = -1; // the deletions said to be unknown; -1: the outcome was not unknown
    // The plans count commands without the copies' LIST, UIDL and RETR, but for the faults of
    // RETR and QUIT: there the copies are kept, and checked.
    const bool copies = !plan.sizeSession() && (plan.step == HostileServer::Step::Retr ||
                                                plan.step == HostileServer::Step::Quit);
    QTemporaryDir storeDir;
    QVERIFY(storeDir.isValid());
    DeletedStore store(storeDir.path());
    if (!plan.sizeSession()) {
        QuietUi ui;
        CleanRun run(client.session(), ui);
        CleanAccount account;
        account.host = server.hostText();
        account.user = QStringLiteral("user");
        account.password = QStringLiteral("pw");
        CleanOptions options;
        options.keep.enabled = copies;
        options.keep.store = &store;
        const CleanRun::Result result = cleanToEnd(run, account, list, options);
        completed = result == CleanRun::Result::Completed;
        reported = run.deletedCount();
        if (result == CleanRun::Result::OutcomeUnknown)
            unknown = run.unknownCount();
        else
            QCOMPARE(run.unknownCount(), 0);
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
        // Unknown as the clean counts it: only with deletions in doubt.
        if (client.session().deletionsInDoubt() > 0)
            unknown = client.session().deletionsInDoubt();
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
    // No report differs from what the server committed: a count only where QUIT's "+OK" was
    // read, and an outcome that could not be read said as unknown, never as a count. Unknown
    // covers every deletion the server had accepted when QUIT came.
    if (unknown >= 0) {
        QVERIFY(!completed);
        QCOMPARE(reported, 0);
        QVERIFY(server.quitReceived());
        QCOMPARE(unknown, int(server.markedAtQuit().size()));
    } else if (!committed.isEmpty()) {
        QVERIFY2(completed, "the server committed deletions the run did not report");
    }
    const bool quitAfterOk = plan.step == HostileServer::Step::Quit && server.mutated() &&
                             (plan.mutation == HostileServer::Mutation::Extra ||
                              plan.mutation == HostileServer::Mutation::Duplicate ||
                              plan.mutation == HostileServer::Mutation::MultiForSingle);
    if (unknown < 0)
        QCOMPARE(reported, int(committed.size()));
    // With copies: every committed deletion has its row, and its copy holds the header judged;
    // no row says deleted for a message the server kept, nor kept for one it removed.
    if (copies) {
        QString error;
        QMap<int, DeletedRow> rows;
        for (const DeletedRow &row : store.rows())
            rows.insert(row.number, row);
        const QMap<int, QByteArray> judged = server.headerSentFor();
        for (int n : committed) {
            QVERIFY2(rows.contains(n), qPrintable(QStringLiteral("no copy of %1").arg(n)));
            QByteArray bytes;
            QVERIFY2(store.messageBytes(rows[n], &bytes, &error), qPrintable(error));
            QCOMPARE(bytes.left(bytes.indexOf("\r\n\r\n") + 4), judged.value(n));
        }
        for (const DeletedRow &row : std::as_const(rows)) {
            const DeletedRow::Outcome due =
                unknown >= 0 && server.markedAtQuit().contains(row.number)
                    ? DeletedRow::Outcome::Unknown
                : committed.contains(row.number) ? DeletedRow::Outcome::Deleted
                                                 : DeletedRow::Outcome::Kept;
            QCOMPARE(row.outcome, due);
        }
    }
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
    case Outcome::Unknown:
        // Said unknown where deletions were accepted; with none, nothing to be unknown about.
        QVERIFY(!completed);
        QCOMPARE(committed, calledFor);
        QCOMPARE(unknown >= 0, !committed.isEmpty());
        break;
    }
}

QTEST_GUILESS_MAIN(TestHostile)
#include "tst_hostile.moc"
