// `quellmail-cli learn` through the built program: learning from mail files, the score's lines,
// a reversed decision, stats, forget, and a damaged model file left alone.

#include "../learn/learnsamples.h"
#include "clirun.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestLearnCli : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void learnScoreAndStats();
    void reversedDecision();
    void forget();
    void damagedModelIsLeftAlone();
    void badArguments_data();
    void badArguments();

private:
    CliRun cli(const QStringList &args)
    {
        return runCli(QStringLiteral(QUELLMAIL_CLI), args, m_dir->path(), m_dir->path());
    }
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString modelPath() const { return path(QStringLiteral("data/Quellmail/Learned.dat")); }
    void write(const QString &name, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path(name)).absolutePath());
        QFile f(path(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    // 25 spam in an mbox, 25 wanted in a Maildir.
    void writeSamples()
    {
        QByteArray mbox;
        for (int i = 0; i < 25; ++i)
            mbox += "From x@example.org  Thu Aug 22 12:36:23 2002\n" + LearnSamples::spam(i) +
                    "\nbody\n\n";
        write(QStringLiteral("spam.mbox"), mbox);
        for (int i = 0; i < 25; ++i)
            write(QStringLiteral("wanted/cur/%1:2,S").arg(i), LearnSamples::ham(i) + "\nbody\n");
        write(QStringLiteral("next-spam.eml"), LearnSamples::spam(500) + "\nbody\n");
        write(QStringLiteral("next-ham.eml"), LearnSamples::ham(500) + "\nbody\n");
    }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestLearnCli::init()
{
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
    QVERIFY2(r.out.contains("not ready"), r.out);
    r = cli({QStringLiteral("learn"), QStringLiteral("ham"), path(QStringLiteral("wanted"))});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains("Learned 25 messages as wanted"), r.out);
    QVERIFY2(r.out.contains("25 spam and 25 wanted decisions"), r.out);
    QVERIFY(QFile::exists(modelPath()));

    r = cli({QStringLiteral("learn"), QStringLiteral("score"),
             path(QStringLiteral("next-spam.eml")), path(QStringLiteral("next-ham.eml"))});
    QCOMPARE(r.exitCode, 0);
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
    QCOMPARE(f.readAll(), before);
}

void TestLearnCli::reversedDecision()
{
    writeSamples();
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
    QVERIFY2(r.out.startsWith("0.5000\tham\t"), r.out);
    QVERIFY2(r.err.contains("not ready"), r.err);
}

void TestLearnCli::damagedModelIsLeftAlone()
{
    writeSamples();
    write(QStringLiteral("data/Quellmail/Learned.dat"), "QLRN but not really a model");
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

void TestLearnCli::badArguments_data()
{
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
    QVERIFY(!QFile::exists(modelPath()));
}

QTEST_GUILESS_MAIN(TestLearnCli)
#include "tst_learncli.moc"
