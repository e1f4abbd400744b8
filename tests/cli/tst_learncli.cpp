// `quellmail-cli learn` through the built program: learning from mail files, the score's lines,
// a reversed decision, stats, forget, a damaged model file left alone, and processes learning
// at once keeping each other's decisions.

#include "../learn/learnsamples.h"
#include "clirun.h"

#include "learn/headertokens.h"
#include "learn/learnedscore.h"
#include "rules/headerblock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// Runs the built program as a separate process on sample mail in a throwaway directory and judges
// it by exit code, printed text and the model file it leaves behind. writeSamples() lays out the
// mail, cli() runs one command to its end, and modelPath() names the file that successive commands
// of a test share, so the order of the runs within a test matters. Tests do not depend on one
// another, as init() replaces the directory before each. The test with several processes starts
// them itself and holds the model's lock, so that it decides when they may go on.
class TestLearnCli : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void learnScoreAndStats();
    void reversedDecision();
    void forget();
    void damagedModelIsLeftAlone();
    void processesLearningAtOnceKeepEachOthersDecisions();
    void badArguments_data();
    void badArguments();

private:
    CliRun cli(const QStringList &args)
    {
        return runCli(QStringLiteral(QUELLMAIL_CLI), args, m_dir->path(), m_dir->path());
    }
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString modelPath() const { return path(QStringLiteral("data/Quellmail/Learned.dat")); }
    // QVERIFY and QCOMPARE return from this helper alone: after a failed write the calling test
    // still runs on, though it is already marked as failed. The file is closed when f goes out of
    // scope, so the bytes are on disk before a program is started on them.
    void write(const QString &name, const QByteArray &bytes)
    {
        // Names such as wanted/cur/0:2,S and data/Quellmail/Learned.dat lie in directories that a
        // fresh temporary directory does not have, and opening a file for writing does not create
        // them.
        QDir().mkpath(QFileInfo(path(name)).absolutePath());
        QFile f(path(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    // 25 spam in an mbox, 25 wanted in a Maildir.
    void writeSamples()
    {
        // In an mbox a line starting with "From " opens each message, and the empty line after the
        // body parts it from the next one. Without these the 25 messages would not be counted one
        // by one.
        QByteArray mbox;
        for (int i = 0; i < 25; ++i)
            mbox += "From x@example.org  Thu Aug 22 12:36:23 2002\n" + LearnSamples::spam(i) +
                    "\nbody\n\n";
        write(QStringLiteral("spam.mbox"), mbox);
        // The Maildir ending ":2,S" marks a message as seen. The tests pass the directory "wanted"
        // and not "cur", so the program has to find the messages inside it.
        for (int i = 0; i < 25; ++i)
            write(QStringLiteral("wanted/cur/%1:2,S").arg(i), LearnSamples::ham(i) + "\nbody\n");
        // Number 500 lies outside the 0 to 24 used above, so these two messages are in neither
        // folder and can be scored or taken back as mail not learned with them.
        write(QStringLiteral("next-spam.eml"), LearnSamples::spam(500) + "\nbody\n");
        write(QStringLiteral("next-ham.eml"), LearnSamples::ham(500) + "\nbody\n");
    }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestLearnCli::init()
{
    // Qt Test calls init() before each test function and each data row. The assignment destroys
    // the previous QTemporaryDir, which removes its files, so no model file carries over.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestLearnCli::learnScoreAndStats()
{
    writeSamples();
    CliRun r =
        cli({QStringLiteral("learn"), QStringLiteral("spam"), path(QStringLiteral("spam.mbox"))});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains("Learned 25 messages as spam"), r.out);
    // Spam alone is not enough for the model to act: it has seen 25 spam and no wanted mail here,
    // and is reported ready only after the second run adds the 25 wanted ones.
    QVERIFY2(r.out.contains("not ready"), r.out);
    r = cli({QStringLiteral("learn"), QStringLiteral("ham"), path(QStringLiteral("wanted"))});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains("Learned 25 messages as wanted"), r.out);
    QVERIFY2(r.out.contains("25 spam and 25 wanted decisions"), r.out);
    QVERIFY(QFile::exists(modelPath()));

    r = cli({QStringLiteral("learn"), QStringLiteral("score"),
             path(QStringLiteral("next-spam.eml")), path(QStringLiteral("next-ham.eml"))});
    QCOMPARE(r.exitCode, 0);
    // trimmed() drops the final newline. Without it split() would give a third, empty element and
    // the count of two would fail. Each line holds score, verdict and path with tabs between, in
    // the order the paths were given.
    const QList<QByteArray> lines = r.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    const QList<QByteArray> spamLine = lines.at(0).split('\t');
    const QList<QByteArray> hamLine = lines.at(1).split('\t');
    QCOMPARE(spamLine.size(), 3);
    QCOMPARE(hamLine.size(), 3);
    QVERIFY2(spamLine.at(0).toDouble() >= 0.99, lines.at(0));
    QCOMPARE(spamLine.at(1), QByteArray("spam"));
    QCOMPARE(spamLine.at(2), path(QStringLiteral("next-spam.eml")).toUtf8());
    QVERIFY2(hamLine.at(0).toDouble() < 0.5, lines.at(1));
    QCOMPARE(hamLine.at(1), QByteArray("ham"));

    r = cli({QStringLiteral("learn"), QStringLiteral("stats")});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains("decisions: 25 spam, 25 wanted"), r.out);
    QVERIFY2(r.out.contains("ready: it acts"), r.out);

    // Learning the same mail again changes nothing.
    const QByteArray before = [&] {
        // The lambda closes the file again before the program runs. QVERIFY cannot be used in it,
        // since it expands to a return without a value, so a failed open gives empty bytes and
        // shows up in the comparison at the end.
        QFile f(modelPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    r = cli({QStringLiteral("learn"), QStringLiteral("spam"), path(QStringLiteral("spam.mbox"))});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains("Learned 0 messages as spam (0 of them taken back from wanted, 25 "
                            "learned so before)"),
             r.out);
    QFile f(modelPath());
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Equal counts would not be enough: the comparison of bytes also fails if relearning known
    // mail changes the order or any other detail of the stored model.
    QCOMPARE(f.readAll(), before);
}

void TestLearnCli::reversedDecision()
{
    writeSamples();
    // The model now holds 25 + 1 = 26 spam decisions. The ham run below adds 25 wanted ones, and
    // correcting next-ham.eml moves one across, which gives the 25 spam and 26 wanted expected
    // later.
    QCOMPARE(cli({QStringLiteral("learn"), QStringLiteral("spam"),
                  path(QStringLiteral("spam.mbox")), path(QStringLiteral("next-ham.eml"))})
                 .exitCode,
             0);
    QCOMPARE(cli({QStringLiteral("learn"), QStringLiteral("ham"), path(QStringLiteral("wanted"))})
                 .exitCode,
             0);
    // The wanted message learned as spam by mistake, then set right: it moves sides.
    CliRun r =
        cli({QStringLiteral("learn"), QStringLiteral("ham"), path(QStringLiteral("next-ham.eml"))});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains("Learned 1 messages as wanted (1 of them taken back from spam"), r.out);
    QVERIFY2(r.out.contains("25 spam and 26 wanted decisions"), r.out);
    // One path of each kind: next-ham.eml was learned and is taken back, so 26 wanted become 25,
    // while next-spam.eml was never learned in this test and is only counted as such, without
    // making the command fail.
    r = cli({QStringLiteral("learn"), QStringLiteral("unlearn"),
             path(QStringLiteral("next-ham.eml")), path(QStringLiteral("next-spam.eml"))});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains("Taken back: 1 messages (1 were not learned)"), r.out);
    QVERIFY2(r.out.contains("25 spam and 25 wanted decisions"), r.out);
}

void TestLearnCli::forget()
{
    writeSamples();
    QCOMPARE(
        cli({QStringLiteral("learn"), QStringLiteral("spam"), path(QStringLiteral("spam.mbox"))})
            .exitCode,
        0);
    QVERIFY(QFile::exists(modelPath()));
    CliRun r = cli({QStringLiteral("learn"), QStringLiteral("forget")});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(!QFile::exists(modelPath()));
    r = cli({QStringLiteral("learn"), QStringLiteral("stats")});
    QVERIFY2(r.out.contains("decisions: 0 spam, 0 wanted"), r.out);
    // Scored without a model, every message is neutral and the reason is said.
    r = cli(
        {QStringLiteral("learn"), QStringLiteral("score"), path(QStringLiteral("next-spam.eml"))});
    QCOMPARE(r.exitCode, 0);
    // The neutral score 0.5000 falls on the ham side. The score line still goes to standard
    // output, and the reason for it to standard error.
    QVERIFY2(r.out.startsWith("0.5000\tham\t"), r.out);
    QVERIFY2(r.err.contains("not ready"), r.err);
}

void TestLearnCli::damagedModelIsLeftAlone()
{
    writeSamples();
    write(QStringLiteral("data/Quellmail/Learned.dat"), "QLRN but not really a model");
    // One command that would write the model and one that only reads it: both have to refuse with
    // exit code 2 and name the command that gets the user out of this state.
    for (const QString &what : {QStringLiteral("spam"), QStringLiteral("score")}) {
        const CliRun r =
            cli({QStringLiteral("learn"), what, path(QStringLiteral("next-spam.eml"))});
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.contains("cannot be used") && r.err.contains("learn forget"), r.err);
    }
    QFile f(modelPath());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("QLRN but not really a model"));
}

namespace {

// Whether process pid waits for a lock on the file with this inode: /proc/locks lists each
// waiter as "N: -> FLOCK ADVISORY WRITE pid major:minor:inode ...".
bool waitsForLock(qint64 pid, quint64 inode)
{
    // If the list cannot be opened the answer is false, so a caller that polls runs into its time
    // limit instead of going on as if the process were waiting.
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return false;
    // Files under /proc report a size of zero, so the whole text is read at once instead of
    // relying on the size to find its end.
    for (const QByteArray &line : locks.readAll().split('\n')) {
        const QList<QByteArray> w = line.simplified().split(' ');
        // In "1: -> FLOCK ADVISORY WRITE 4242 08:02:1311 0 EOF" the words 1, 5 and 6 are the
        // arrow, the pid and the file, whose third part, 1311, is the inode. A holder's line has
        // no arrow, which moves its pid to word 4, so it does not match.
        if (w.size() >= 7 && w.at(1) == "->" && w.at(5).toLongLong() == pid &&
            w.at(6).split(':').value(2).toULongLong() == inode)
            return true;
    }
    return false;
}

} // namespace

// Two quellmail-cli learn and the window (here the test, holding the lock as the window does
// while it learns a run's decisions) at once: each learns what it read afresh under the lock,
// so the file ends with every decision, none written over by a model read before it.
void TestLearnCli::processesLearningAtOnceKeepEachOthersDecisions()
{
    writeSamples();
    QString error;
    QVERIFY2(LearnedScore::saveFile(modelPath(), LearnedModel(), &error), qPrintable(error));
    // Kept through a pointer so that reset() can release the lock in the middle of the test. If a
    // check fails earlier, leaving the function releases it too.
    auto held = std::make_unique<LearnedScore::ModelLock>(modelPath());
    QVERIFY2(held->acquire(&error), qPrintable(error));
    struct stat lockFile = {};
    // The lock is taken on a file of its own beside the model, so saving or removing the model
    // leaves it in place. The inode read here is used again for the forget process at the end, so
    // the lock file must stay the same one throughout.
    QCOMPARE(
        ::stat(QFile::encodeName(modelPath() + QStringLiteral(".lock")).constData(), &lockFile), 0);
    const quint64 inode = lockFile.st_ino;

    // A QProcess can be neither copied nor moved, hence the pointers. Destroying one that still
    // runs kills it, so a failed check leaves no learner behind.
    std::vector<std::unique_ptr<QProcess>> learners;
    for (const QStringList &args : {QStringList{QStringLiteral("learn"), QStringLiteral("spam"),
                                                path(QStringLiteral("spam.mbox"))},
                                    QStringList{QStringLiteral("learn"), QStringLiteral("ham"),
                                                path(QStringLiteral("wanted"))}}) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir->path());
        // Has to name the same directory as modelPath() starts from, or the learners would use
        // another model and another lock.
        e.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        p->setProcessEnvironment(e);
        p->start(QStringLiteral(QUELLMAIL_CLI), args);
        QVERIFY(p->waitForStarted());
        learners.push_back(std::move(p));
    }
    // Both have read their mail and wait for the lock: neither has read the model yet.
    for (const auto &p : learners)
        QTRY_VERIFY_WITH_TIMEOUT(waitsForLock(p->processId(), inode), 30000);

    // The holder learns a decision of its own meanwhile.
    LearnedModel mine;
    // The learners are still blocked, so this loads the empty model saved above. The holder's one
    // decision and their 25 spam and 25 wanted ones then have to meet in one file.
    QVERIFY(LearnedScore::loadFile(modelPath(), &mine, &error));
    const QByteArray next = LearnSamples::spam(500);
    const HeaderBlock nextBlock(next);
    QVERIFY(
        mine.learn(HeaderTokens::fingerprint(nextBlock), HeaderTokens(nextBlock).hashes(), true));
    QVERIFY2(LearnedScore::saveFile(modelPath(), mine, &error), qPrintable(error));
    // Released only after saving. The other way round, a learner could load, learn and save in
    // between, and the holder's file would then replace its decisions.
    held.reset();

    for (const auto &p : learners) {
        QVERIFY(p->waitForFinished(60000));
        QCOMPARE(p->exitCode(), 0);
    }
    LearnedModel after;
    QVERIFY2(LearnedScore::loadFile(modelPath(), &after, &error), qPrintable(error));
    // 25 from the mbox and the holder's one. A learner that started from the empty model would
    // have dropped the holder's decision or the other learner's.
    QCOMPARE(after.spamMessages(), 26u);
    QCOMPARE(after.hamMessages(), 25u);
    QCOMPARE(after.learnedAs(HeaderTokens::fingerprint(nextBlock)), 1);
    for (int i = 0; i < 25; ++i) {
        // The counts alone do not show which messages were kept, so each is looked up by its
        // fingerprint: 1 means learned as spam, 0 as wanted. The fingerprint is taken from the
        // headers alone, which is why it matches mail learned from files with a body.
        QCOMPARE(after.learnedAs(HeaderTokens::fingerprint(HeaderBlock(LearnSamples::spam(i)))), 1);
        QCOMPARE(after.learnedAs(HeaderTokens::fingerprint(HeaderBlock(LearnSamples::ham(i)))), 0);
    }

    // forget waits for the lock too: a learner that read the model cannot write it back after.
    held = std::make_unique<LearnedScore::ModelLock>(modelPath());
    QVERIFY2(held->acquire(&error), qPrintable(error));
    QProcess forget;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir->path());
    e.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
    forget.setProcessEnvironment(e);
    forget.start(QStringLiteral(QUELLMAIL_CLI),
                 {QStringLiteral("learn"), QStringLiteral("forget")});
    QVERIFY(forget.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(waitsForLock(forget.processId(), inode), 30000);
    // The process is known to be waiting by now, so a model file that is still there shows that it
    // is removed under the lock and not before.
    QVERIFY(QFile::exists(modelPath()));
    held.reset();
    QVERIFY(forget.waitForFinished(60000));
    QCOMPARE(forget.exitCode(), 0);
    QVERIFY(!QFile::exists(modelPath()));
}

void TestLearnCli::badArguments_data()
{
    // Each row pairs the arguments with a piece of the expected error. A piece is enough, as
    // badArguments() searches for it anywhere in standard error.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("no command") << QStringList{QStringLiteral("learn")} << QByteArray("learn spam");
    QTest::newRow("unknown") << QStringList{QStringLiteral("learn"), QStringLiteral("maybe")}
                             << QByteArray("unknown learn command");
    QTest::newRow("no path") << QStringList{QStringLiteral("learn"), QStringLiteral("spam")}
                             << QByteArray("needs at least one PATH");
    QTest::newRow("missing file") << QStringList{QStringLiteral("learn"), QStringLiteral("ham"),
                                                 QStringLiteral("/nonexistent/x.eml")}
                                  << QByteArray("no such file");
    QTest::newRow("stats with a path")
        << QStringList{QStringLiteral("learn"), QStringLiteral("stats"), QStringLiteral("x")}
        << QByteArray("takes no arguments");
}

void TestLearnCli::badArguments()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, message);
    const CliRun r = cli(args);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(message), r.err);
    // A refused call must not leave a model behind, not even an empty one.
    QVERIFY(!QFile::exists(modelPath()));
}

QTEST_GUILESS_MAIN(TestLearnCli)
#include "tst_learncli.moc"
