// The quellmail program as a process, and its single-instance guard.
#include "platform/singleinstance.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Checks that a second start finds the first one, both between two guards in one process and
// between two real processes. The guard tests put their socket path in a private temporary folder.
// The process test points the configuration and runtime folders of both children at one such
// folder, so that they meet each other and not an instance already running on the machine.
class TestProgram : public QObject
{
    Q_OBJECT
private slots:
    void guardFindsTheFirstInstance();
    void staleSocketIsTakenOver();
    void secondProcessEndsWhileFirstStays();
};

void TestProgram::guardFindsTheFirstInstance()
{
    QTemporaryDir dir;
    const QString name = dir.filePath("guard.socket");
    SingleInstance first(name);
    QVERIFY(!first.anotherInstanceRunning());
    // The spy has to exist before the second guard, whose start makes the first one emit the
    // signal.
    QSignalSpy raised(&first, &SingleInstance::raiseRequested);
    SingleInstance second(name);
    QVERIFY(second.anotherInstanceRunning());
    QVERIFY(raised.wait(3000));
    QCOMPARE(raised.size(), 1);
}

void TestProgram::staleSocketIsTakenOver()
{
    QTemporaryDir dir;
    const QString name = dir.filePath("stale.socket");
    {
        // An ordinary file without a listener; the block closes it and leaves it on disk.
        QFile leftOver(name); // what a crashed instance leaves behind
        QVERIFY(leftOver.open(QIODevice::WriteOnly));
    }
    SingleInstance first(name);
    QVERIFY(!first.anotherInstanceRunning());
    // A second guard proves that the first took the path over and now answers on it.
    SingleInstance second(name);
    QVERIFY(second.anotherInstanceRunning());
}

void TestProgram::secondProcessEndsWhileFirstStays()
{
    QTemporaryDir home;
    QDir(home.path()).mkpath("config");
    QDir(home.path()).mkpath("runtime");
    QFile::setPermissions(home.filePath("runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_RUNTIME_DIR", home.filePath("runtime"));

    QProcess first;
    first.setProcessEnvironment(env);
    first.setWorkingDirectory(home.path());
    first.start(QStringLiteral(QUELLMAIL_BINARY), {});
    QVERIFY(first.waitForStarted());
    // A started process may not be listening yet, so wait for its entry; QDir::System is needed to
    // list sockets.
    QTRY_VERIFY_WITH_TIMEOUT(!QDir(home.filePath("runtime"))
                                  .entryList({"quellmail-*"}, QDir::AllEntries | QDir::System)
                                  .isEmpty(),
                             10000);

    QProcess second;
    second.setProcessEnvironment(env);
    second.setWorkingDirectory(home.path());
    second.start(QStringLiteral(QUELLMAIL_BINARY), {"--clean", "now", "-x"});
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(first.state(), QProcess::Running);
    // The second start wrote nothing of its own.
    QVERIFY(!QFile::exists(home.filePath("config/Quellmail/quellmail.ini")));

    first.terminate();
    // The child must not outlive the test, even if it ignores the request to end.
    if (!first.waitForFinished(5000)) {
        first.kill();
        first.waitForFinished(5000);
    }
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
