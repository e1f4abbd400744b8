// The Debian package as a user installs it: CPack builds it from this build, it carries the
// programs with their library dependencies and the files a desktop needs, and the programs run
// from the unpacked tree.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Builds the package with CPack in a temporary folder, unpacks it without installing it, then
// inspects it with outside tools and starts the programs it holds. initTestCase() has to succeed
// first, since it fills m_deb and m_root: the control checks ask dpkg-deb about the first, the
// content, man page and program checks open paths below the second. Commands go through run(),
// which never fails a test itself but hands back a Run, so judging the exit code and the output is
// left to the caller. Package and tree last as long as the temporary folder that the test object
// owns.
struct Run
{
    // Stays -1 when the program is not found, cannot start, crashes or runs out of time, so a
    // check for 0 or 2 cannot pass by accident.
    int code = -1;
    QByteArray out;
    QByteArray err;
};

Run run(const QString &program, const QStringList &args, int timeoutMs = 120000)
{
    Run r;
    // An absolute path is used as given, so the unpacked program runs and not one of the same name
    // on the PATH; bare names such as dpkg-deb are looked up there.
    const QString exe =
        QFileInfo(program).isAbsolute() ? program : QStandardPaths::findExecutable(program);
    if (exe.isEmpty()) {
        r.err = program.toUtf8() + " not found: run scripts/install-deps.sh";
        return r;
    }
    QProcess p;
    p.start(exe, args);
    if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit) {
        // After a timeout the child is still running; it is killed and waited for before the
        // QProcess goes away.
        p.kill();
        p.waitForFinished();
        r.err = program.toUtf8() + " did not finish";
        return r;
    }
    r.code = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

} // namespace

class TestDebPackage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void control();
    void contents_data();
    void contents();
    void cliRunsFromTheUnpackedTree();
    void manPageInstalledCompressed_data();
    void manPageInstalledCompressed();
    void programsSayTheVersion_data();
    void programsSayTheVersion();

private:
    QTemporaryDir m_work;
    QString m_deb;
    QString m_root;
};

void TestDebPackage::initTestCase()
{
    QVERIFY(m_work.isValid());
    // Into a private folder, so a package someone built by hand in the build folder stays.
    const Run r = run(
        QStringLiteral(QUELL_CPACK_COMMAND),
        {"-G", "DEB", "--config", QStringLiteral(QUELL_CPACK_CONFIG), "-B", m_work.filePath("out")},
        540000);
    QVERIFY2(r.code == 0, (r.out + r.err).constData());
    // The other tests look at one package only, so a split into several .deb files has to fail
    // here.
    const QStringList debs = QDir(m_work.filePath("out")).entryList({"*.deb"}, QDir::Files);
    QCOMPARE(debs.size(), 1);
    m_deb = m_work.filePath("out/" + debs.first());
    m_root = m_work.filePath("root");
    // With -x only the files are unpacked: no root rights, no maintainer scripts, no entry in the
    // system's package database.
    const Run x = run("dpkg-deb", {"-x", m_deb, m_root});
    QVERIFY2(x.code == 0, x.err.constData());
}

void TestDebPackage::control()
{
    // Given one field name, dpkg-deb -f prints just the value; trimming drops the newline at its
    // end.
    const auto field = [this](const char *name) {
        return QString::fromUtf8(run("dpkg-deb", {"-f", m_deb, name}).out).trimmed();
    };
    QCOMPARE(field("Package"), QString("quellmail"));
    QCOMPARE(field("Version"), QString(QUELL_PROJECT_VERSION));
    const Run arch = run("dpkg", {"--print-architecture"});
    QCOMPARE(field("Architecture"), QString::fromUtf8(arch.out).trimmed());
    QVERIFY(!field("Maintainer").isEmpty());
    QCOMPARE(field("Homepage"), QString(QUELL_PROJECT_HOMEPAGE));
    QVERIFY(!field("Description").isEmpty());
    // From dpkg-shlibdeps the libraries the programs link; named by us the SQLite driver of the
    // deleted-messages index, which Qt loads at run time.
    const QString depends = field("Depends");
    // A substring match, so version limits and package name suffixes do not matter:
    // "libqt6core6t64 (>= 6.4)" still satisfies libqt6core6.
    for (const char *lib :
         {"libc6", "libstdc++6", "libqt6core6", "libqt6network6", "libqt6sql6-sqlite"})
        QVERIFY2(depends.contains(QLatin1String(lib)), qPrintable(depends));
    // These two serve the window program; Qt loads platform plugins at run time, so linking alone
    // does not show the need for them.
    for (const char *lib : {"libqt6widgets6", "qt6-qpa-plugins"})
        QVERIFY2(depends.contains(QLatin1String(lib)), qPrintable(depends));
}

void TestDebPackage::contents_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("cli") << "usr/bin/quellmail-cli";
    QTest::newRow("cli man page") << "usr/share/man/man1/quellmail-cli.1.gz";
    QTest::newRow("window man page") << "usr/share/man/man1/quellmail.1.gz";
    QTest::newRow("gui") << "usr/bin/quellmail";
    QTest::newRow("desktop entry") << "usr/share/applications/org.quellmail.quellmail.desktop";
    QTest::newRow("metainfo") << "usr/share/metainfo/org.quellmail.quellmail.metainfo.xml";
    QTest::newRow("scalable icon") << "usr/share/icons/hicolor/scalable/apps/quellmail.svg";
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString s = QString::number(size);
        QTest::newRow(qPrintable("icon " + s))
            << "usr/share/icons/hicolor/" + s + "x" + s + "/apps/quellmail.png";
    }
}

void TestDebPackage::contents()
{
    QFETCH(QString, path);
    const QFileInfo info(m_root + "/" + path);
    QVERIFY2(info.isFile(), qPrintable(path));
    QVERIFY(info.size() > 0);
    if (path.startsWith("usr/bin/")) {
        QVERIFY(info.isExecutable());
        // Installed programs find their libraries on the system, not in the build folder.
        const Run elf = run("readelf", {"-d", info.filePath()});
        // Checked before the output, because a failed readelf prints no tags and would pass the
        // next check.
        QCOMPARE(elf.code, 0);
        // Both tags are looked for, since a linker may write either and "RUNPATH" does not contain
        // "RPATH".
        QVERIFY2(!elf.out.contains("RPATH") && !elf.out.contains("RUNPATH"), elf.out.constData());
    }
}

void TestDebPackage::cliRunsFromTheUnpackedTree()
{
    const Run r = run(m_root + "/usr/bin/quellmail-cli", {"--help"}, 30000);
    QVERIFY2(r.code == 0, r.err.constData());
    QVERIFY2(r.out.contains("Usage: quellmail-cli"), r.out.constData());
    QVERIFY(r.out.contains("clean"));
    // No arguments: the usage on stderr and a usage exit code, not a crash.
    const Run bare = run(m_root + "/usr/bin/quellmail-cli", {}, 30000);
    QCOMPARE(bare.code, 2);
    QVERIFY(bare.err.contains("Usage: quellmail-cli"));
}

void TestDebPackage::manPageInstalledCompressed_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QByteArray>("section");
    QTest::newRow("cli") << "quellmail-cli.1.gz" << QByteArray("EXIT STATUS");
    QTest::newRow("window") << "quellmail.1.gz" << QByteArray("FILES");
}

void TestDebPackage::manPageInstalledCompressed()
{
    QFETCH(QString, page);
    QFETCH(QByteArray, section);
    const Run r = run("man", {"--warnings", "-l", m_root + "/usr/share/man/man1/" + page});
    QVERIFY2(r.code == 0, r.err.constData());
    // Formatting warnings arrive on stderr, so it has to be empty besides the exit code being 0.
    QVERIFY2(r.err.trimmed().isEmpty(), r.err.constData());
    QVERIFY(r.out.contains(section));
}

// Both programs say the package's version, as installed.
void TestDebPackage::programsSayTheVersion_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("cli") << "quellmail-cli";
    QTest::newRow("window") << "quellmail";
}

void TestDebPackage::programsSayTheVersion()
{
    QFETCH(QString, program);
    const Run r = run(m_root + "/usr/bin/" + program, {"--version"}, 30000);
    QVERIFY2(r.code == 0, r.err.constData());
    // The whole output is compared, so an extra line fails; for version 1.2.3 the window program
    // must print "quellmail 1.2.3" and a newline.
    QCOMPARE(QString::fromUtf8(r.out), program + " " QUELL_PROJECT_VERSION "\n");
    const auto field = [this](const char *name) {
        return QString::fromUtf8(run("dpkg-deb", {"-f", m_deb, name}).out).trimmed();
    };
    QCOMPARE(field("Version"), QString(QUELL_PROJECT_VERSION));
}

QTEST_GUILESS_MAIN(TestDebPackage)
#include "tst_debpackage.moc"
