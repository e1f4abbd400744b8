/*
 * Checks that switching autostart on and off creates and removes one desktop entry under the
 * fixture's config home, and that the entry's text is quoted correctly. Each test function starts
 * with a new StoreFixture, so no entry carries over from one to the next. The quoting rows look
 * only at the text from desktopEntry(), while the other tests go through setEnabled() and inspect
 * what is on disk.
 */
#include "platform/autostart.h"
#include "storefixture.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

class TestAutostart : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() before each test function and each data row, and cleanup() after it
    // even when it failed.
    void init() { m_fixture = std::make_unique<StoreFixture>(); }
    void cleanup() { m_fixture.reset(); }

    void existsExactlyWhileOn();
    void execQuoting_data();
    void execQuoting();
    void validates();
    void cannotWrite();

private:
    std::unique_ptr<StoreFixture> m_fixture;
};

// The steps build on each other: off, on, on again, off. Each one relies on the state the previous
// one left.
void TestAutostart::existsExactlyWhileOn()
{
    const QString path = m_fixture->configHome() + QStringLiteral("/autostart/quellmail.desktop");
    QCOMPARE(Autostart::entryPath(), path);
    QVERIFY(!Autostart::isEnabled());
    QVERIFY(Autostart::setEnabled(false)); // off when already off
    QVERIFY(!QFile::exists(path));

    QVERIFY(Autostart::setEnabled(true));
    QVERIFY(Autostart::isEnabled());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    file.close();
    // The program actually running, whatever the work directory says.
    const QString exec =
        QStringLiteral("Exec=\"%1\"\n").arg(QCoreApplication::applicationFilePath());
    // The path is compared unescaped, so this holds only while the test program's own path has no
    // character that Exec must escape, such as a dollar sign.
    QVERIFY2(text.contains(exec.toUtf8()), text.constData());
    QVERIFY(text.startsWith("[Desktop Entry]\n"));
    QVERIFY(text.contains("\nType=Application\n"));

    QVERIFY(Autostart::setEnabled(true)); // written again, whole
    QVERIFY(Autostart::isEnabled());
    // Rewriting must leave no second visible file beside the entry, since a session reads the
    // whole folder.
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files),
             QStringList{QStringLiteral("quellmail.desktop")});

    QVERIFY(Autostart::setEnabled(false));
    QVERIFY(!Autostart::isEnabled());
    QVERIFY(!QFile::exists(path));
}

// Two layers of escaping apply. Quoting in Exec puts a backslash before a dollar sign, double
// quote, backtick or backslash, then the string value doubles every backslash. So a$b becomes a\$b
// and is stored as a\\$b, while a single backslash ends up as four. A percent sign is doubled
// instead, because alone it would start a field code.
void TestAutostart::execQuoting_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("execLine");
    QTest::newRow("plain") << QStringLiteral("/usr/bin/quellmail")
                           << QStringLiteral("Exec=\"/usr/bin/quellmail\"");
    QTest::newRow("blank") << QStringLiteral("/opt/Quell Mail/quellmail")
                           << QStringLiteral("Exec=\"/opt/Quell Mail/quellmail\"");
    QTest::newRow("dollar") << QStringLiteral("/opt/a$b/q")
                            << QStringLiteral("Exec=\"/opt/a\\\\$b/q\"");
    QTest::newRow("backslash") << QStringLiteral("/opt/a\\b/q")
                               << QStringLiteral("Exec=\"/opt/a\\\\\\\\b/q\"");
    QTest::newRow("quote and backtick")
        << QStringLiteral("/opt/\"x`/q") << QStringLiteral("Exec=\"/opt/\\\\\"x\\\\`/q\"");
    QTest::newRow("percent") << QStringLiteral("/opt/100%/q")
                             << QStringLiteral("Exec=\"/opt/100%%/q\"");
}

void TestAutostart::execQuoting()
{
    QFETCH(QString, program);
    QFETCH(QString, execLine);
    const QStringList lines = QString::fromUtf8(Autostart::desktopEntry(program)).split('\n');
    // The whole line must match, so anything extra after the closing quote fails too.
    QVERIFY2(lines.contains(execLine), qPrintable(lines.join('|')));
}

// The desktop-file-validate tool of desktop-file-utils (installed by install-deps) judges the
// entry as a session would read it, for an ordinary path and an awkward one.
void TestAutostart::validates()
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (tool.isEmpty())
        QSKIP("desktop-file-validate is not installed (scripts/install-deps.sh installs it)");
    for (const QString &program :
         {QCoreApplication::applicationFilePath(), QStringLiteral("/opt/My $Mail \"x\"/a\\b%q")}) {
        // The third argument replaces the running program's path. The second pass overwrites the
        // entry of the first, so there is no need to switch off in between.
        QVERIFY(Autostart::setEnabled(true, QString(), program));
        QProcess p;
        p.start(tool, {Autostart::entryPath()});
        QVERIFY(p.waitForFinished(30000));
        const QByteArray out = p.readAllStandardOutput() + p.readAllStandardError();
        QVERIFY2(p.exitCode() == 0 && out.trimmed().isEmpty(), out.constData());
    }
}

// Each obstacle must make setEnabled() return false, not just leave the entry missing.
void TestAutostart::cannotWrite()
{
    // A control character cannot be written into Exec at all.
    QVERIFY(!Autostart::setEnabled(true, QString(), QStringLiteral("/opt/a\nb")));
    QVERIFY(!Autostart::isEnabled());

    // A file where the autostart folder should be: the entry cannot be written.
    QFile blocker(m_fixture->configHome() + QStringLiteral("/autostart"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QVERIFY(!Autostart::setEnabled(true));
    QVERIFY(!Autostart::isEnabled());
    // The plain file has to go first, or mkpath() below could not create a folder under that name.
    QVERIFY(blocker.remove());

    // A folder in the entry's place: neither written nor removed.
    QVERIFY(QDir().mkpath(Autostart::entryPath()));
    QVERIFY(!Autostart::setEnabled(true));
    // Switching off succeeds when nothing is there, but must report failure when something remains
    // that it does not remove.
    QVERIFY(!Autostart::setEnabled(false));
}

QTEST_GUILESS_MAIN(TestAutostart)
#include "tst_autostart.moc"
