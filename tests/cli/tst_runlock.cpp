// One run per mailbox at a time: the guard in this process (a second run, and the commands
// that would change what a run works on, are refused while a claim stands), and between
// processes (quellmail-cli on a mailbox another process is cleaning waits, then says so and
// touches nothing; once that run is over it cleans).
#include "clirun.h"
#include "scriptedserver.h"

#include "filter/runguard.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

QByteArray message(const QByteArray &from)
{
    return "From: " + from + "\r\nSubject: hello\r\n\r\nbody\r\n";
}

} // namespace

class TestRunLock : public QObject
{
    Q_OBJECT
private slots:
    void oneRunInThisProcess();
    void secondProcessOnTheSameMailboxDoesNothing();
};

void TestRunLock::oneRunInThisProcess()
{
    QTemporaryDir locks;
    QVERIFY(locks.isValid());
    RunGuard::setLockFolder(locks.path());
    RunGuard &guard = RunGuard::shared();
    QVERIFY(guard.mayChange());
    const QString mailbox = RunGuard::mailboxKey(QStringLiteral("Mail.Example:110"), "ann");
    QCOMPARE(mailbox, RunGuard::mailboxKey(QStringLiteral("mail.example:110"), "ann"));
    {
        RunGuard::Claim first = guard.claim(mailbox);
        QVERIFY(first);
        QVERIFY(guard.running(mailbox));
        // A second run, on the same mailbox or another, waits for this one to end.
        QVERIFY(!guard.claim(mailbox));
        QVERIFY(!guard.claim(RunGuard::mailboxKey("other.example", "bob")));
        QVERIFY(!guard.claim(QString()));
        // Uninstall, Delete account, Save account data: refused while it runs.
        QVERIFY(!guard.mayChange());
        // Moving the claim keeps it.
        RunGuard::Claim moved = std::move(first);
        QVERIFY(moved);
        QVERIFY(guard.anyRunning());
    }
    // Gone with its claim, and the lock file with it.
    QVERIFY(guard.mayChange());
    QVERIFY(!guard.running(mailbox));
    QVERIFY(QDir(locks.path()).entryList(QDir::Files).isEmpty());
    RunGuard::Claim again = guard.claim(mailbox);
    QVERIFY(again);
    again.release();
    QVERIFY(!guard.anyRunning());
    RunGuard::setLockFolder(QString());
}

// The test holds the mailbox as another process would (the window, or a first quellmail-cli):
// the program waits briefly, says a run is in progress, and neither connects nor logs a row.
void TestRunLock::secondProcessOnTheSameMailboxDoesNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ScriptedServer server;
    server.setMailbox({message("a@spam.example"), message("b@ok.org")});
    QVERIFY(server.listen());
    const QString list = dir.filePath("Spamers.txt");
    QFile l(list);
    QVERIFY(l.open(QIODevice::WriteOnly));
    l.write("spam.example\r\n");
    l.close();
    const QString pw = dir.filePath("password");
    QFile p(pw);
    QVERIFY(p.open(QIODevice::WriteOnly));
    p.write("secret");
    p.close();
    const QStringList args{"clean",           "--host", server.hostText(), "--user", "user",
                           "--password-file", pw,       "--list",          list};

    // The program's own lock folder: the runtime folder both processes see.
    RunGuard::Claim held =
        RunGuard::shared().claim(RunGuard::mailboxKey(server.hostText(), "user"));
    QVERIFY(held);
    const CliRun refused = runCliInterrupted(
        QStringLiteral(QUELLMAIL_CLI), args, dir.filePath("config"), dir.path(),
        [] { return false; }, SIGINT);
    QCOMPARE(refused.exitCode, 5);
    QVERIFY2(refused.err.contains("a run is in progress for this account"), refused.err);
    QCOMPARE(server.connectionCount(), 0);
    QCOMPARE(server.remaining().size(), 2);
    // The clean by size too: it deletes on the same mailbox.
    const CliRun bySize = runCliInterrupted(
        QStringLiteral(QUELLMAIL_CLI),
        {"size", "--host", server.hostText(), "--user", "user", "--password-file", pw, "--limit",
         "0"},
        dir.filePath("config"), dir.path(), [] { return false; }, SIGINT);
    QCOMPARE(bySize.exitCode, 5);
    QVERIFY2(bySize.err.contains("quellmail-cli size: a run is in progress"), bySize.err);
    QCOMPARE(server.connectionCount(), 0);
    QCOMPARE(server.remaining().size(), 2);
    QVERIFY(!QFile::exists(dir.filePath("config/data/Quellmail/Deleted")));

    held.release();
    const CliRun cleaned = runCliInterrupted(
        QStringLiteral(QUELLMAIL_CLI), args, dir.filePath("config"), dir.path(),
        [] { return false; }, SIGINT);
    QCOMPARE(cleaned.exitCode, 0);
    QVERIFY2(cleaned.out.contains("Done. 1 msgs deleted."), cleaned.out);
    QCOMPARE(server.remaining(), QList<QByteArray>{message("b@ok.org")});
    // The store the refused run did not touch is the one this run kept its copy in.
    QVERIFY(QFile::exists(dir.filePath("config/data/Quellmail/Deleted")));
}

QTEST_GUILESS_MAIN(TestRunLock)
#include "tst_runlock.moc"
