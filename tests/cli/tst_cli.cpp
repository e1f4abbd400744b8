// quellmail-cli end to end: the built program against a real Dovecot POP3 server.
#include "clirun.h"
#include "closedport.h"
#include "dovecotfixture.h"
#include "scriptedserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

// Runs the command-line program as a child process and checks three things: its exit code, its two
// output streams and the messages left on the server. Tests of ordinary runs use one Dovecot
// server, started once by initTestCase(), and init() refills its mailbox so that deletions of one
// test do not reach the next. They take the options of a normal run from baseArgs(), change what
// they need and start the child through runCli(). Where an answer has to be late, wrong or
// missing, a ScriptedServer takes Dovecot's place.
const QString User = QStringLiteral("ann");
const QString Password = QStringLiteral("s3cret pass");

// Builds a complete message with CRLF line ends. The text in extra goes in front of the From line
// as it is, so it must consist of whole header lines that end in CRLF. The fixed Received line
// names relay.example, which is not in the spammer list, so a match comes from the arguments
// alone.
QByteArray message(const QByteArray &from, const QByteArray &subject, const QByteArray &extra = {})
{
    return "Return-Path: <bounce@relay.example>\r\n"
           "Received: from relay.example (relay.example [192.0.2.1])\r\n"
           "\tby mx.local with ESMTP id 1234; Tue, 22 Dec 2026 04:00:00 +0000\r\n" +
           extra + "From: " + from + "\r\nTo: ann@local\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + QByteArray::number(qHash(from + subject)) +
           "@relay.example>\r\n\r\nBody line one.\r\nBody line two.\r\n";
}

using Result = CliRun;

} // namespace

class TestCli : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void cleanDeletesExactlyTheSpam();
    void dryRunDeletesNothing();
    void questionableListEntriesAreNamed();
    void damagedIndexKeepsTheSpamWithTheStoreCode();
    void previewAsksForEachSpamMessage();
    void passwordFromEnvironment();
    void badPasswordIsExitCode4();
    void noServerIsExitCode3();
    void ctrlCStopsLikeStop_data();
    void ctrlCStopsLikeStop();
    void serverTextCannotDriveTheTerminal();
    void serverAnswersWrongly_data();
    void serverAnswersWrongly();
    void retrLimitWithoutTop();
    void usageErrors_data();
    void usageErrors();
    void helpDocumentsEverything();
    void debugLogsTheConversation_data();
    void debugLogsTheConversation();

private:
    Result runCli(const QStringList &args, const QByteArray &input = {},
                  const QStringList &env = {});
    QStringList baseArgs() const;

    DovecotFixture m_dovecot;
    // Holds the list, the password files and the child's configuration folder; all of it goes away
    // with the test object.
    QTemporaryDir m_dir;
    QString m_listPath;
    QString m_passwordPath;
    QList<QByteArray> m_spam, m_keep; // the mailbox in order: spam and kept messages
    QList<QByteArray> m_mailbox;
};

void TestCli::initTestCase()
{
    QVERIFY(QFile::exists(QStringLiteral(QUELLMAIL_CLI)));
    QString error;
    QVERIFY2(m_dovecot.start(&error), qPrintable(error));
    QVERIFY(m_dir.isValid());
    m_listPath = m_dir.filePath("Spamers.txt");
    m_passwordPath = m_dir.filePath("password");
    QFile list(m_listPath);
    QVERIFY(list.open(QIODevice::WriteOnly));
    // Three kinds of entry: a whole domain, an address exempted by the leading star although its
    // domain is listed, and a single address. The expected verdicts further down depend on these
    // lines.
    list.write("bulk.example\r\n*friend@bulk.example\r\nx@spam.org\r\n");
    list.close();
    QFile pw(m_passwordPath);
    QVERIFY(pw.open(QIODevice::WriteOnly));
    // The newline is not part of the password: the logins succeed only if the program drops it.
    // The blank inside the password has to survive.
    pw.write(Password.toUtf8() + "\n");
    pw.close();
}

void TestCli::init()
{
    // A fresh mailbox for every test: spam by domain, an exempt sender in that domain, a clean
    // one, spam by address, and a domain that only a Received line mentions.
    const QString user = User;
    QVERIFY(m_dovecot.addUser(user, Password));
    // A Maildir keeps unseen messages in "new" and moves them to "cur" once a session has seen
    // them, so leftovers of an earlier test can lie in either folder.
    QDir(m_dovecot.maildir(user) + "/new").removeRecursively();
    QDir(m_dovecot.maildir(user) + "/cur").removeRecursively();
    QDir().mkpath(m_dovecot.maildir(user) + "/new");
    QVERIFY(m_dovecot.addUser(user, Password));
    m_mailbox = {
        message("Spammer <sp@bulk.example>", "Cheap offer"),
        message("Friend <friend@bulk.example>", "Lunch?"),
        message("Carol <carol@ok.org>", "Minutes"),
        message("X <x@spam.org>", "Win"),
        message("Dave <dave@ok.org>", "Re: notes",
                "Received: from bulk.example (unknown [192.0.2.9])\r\n"),
        message("Erin <erin@ok.org>", "From the desk of Erin"),
    };
    // List indexes start at 0 and POP3 message numbers at 1: the spam is messages 1, 4 and 5 of
    // the reports, the kept mail 2, 3 and 6. Dave's message, index 4, is spam only through its
    // extra Received line. A change in the order of m_mailbox has to be carried into these indexes
    // and the expected reports.
    m_spam = {m_mailbox[0], m_mailbox[3], m_mailbox[4]};
    m_keep = {m_mailbox[1], m_mailbox[2], m_mailbox[5]};
    for (const QByteArray &m : m_mailbox)
        QVERIFY(m_dovecot.addMessage(user, m));
    // A mailbox that was not filled completely must fail here, or a test could take a missing
    // message for a deleted one.
    QCOMPARE(m_dovecot.messages(user).size(), m_mailbox.size());
}

// Every value is a list entry of its own right behind its option. Tests rely on this when they
// look up an option with indexOf() and replace the entry after it.
QStringList TestCli::baseArgs() const
{
    return {"clean", "--host", QStringLiteral("127.0.0.1:%1").arg(m_dovecot.port()), "--user", User,
            "--password-file", m_passwordPath, "--list", m_listPath,
            // Dovecot offers STLS with a self-signed certificate: trusted as a CA file.
            "--ca-file", m_dovecot.certificatePath()};
}

// This member hides the free function of the same name, hence the :: in the call below. Entries of
// env have the form NAME=value, and input is what the child reads as the user's answers.
Result TestCli::runCli(const QStringList &args, const QByteArray &input, const QStringList &env)
{
    // A private, empty store: nothing of this machine's program settings leaks in.
    return ::runCli(QStringLiteral(QUELLMAIL_CLI), args, m_dir.filePath("config"), m_dir.path(),
                    input, env);
}

static QList<QByteArray> stored(const QList<QByteArray> &raw);

// A damaged deleted-messages index is kept aside and the run deletes nothing: the exit code is
// the store's own (6, as --help says), not the one for messages that could not be read.
void TestCli::damagedIndexKeepsTheSpamWithTheStoreCode()
{
    const QString folder = m_dir.filePath("config/data/Quellmail/Deleted");
    QVERIFY(QDir().mkpath(folder));
    QFile index(folder + "/index.sqlite");
    QVERIFY(index.open(QIODevice::WriteOnly | QIODevice::Truncate));
    index.write(QByteArray(8192, 'z'));
    index.close();

    const Result r = runCli(baseArgs());
    QCOMPARE(r.exitCode, 6);
    QVERIFY2(r.err.contains("is damaged") && r.err.contains("3 msgs kept"), r.err);
    QCOMPARE(m_dovecot.messages(User), stored(m_mailbox));
    QCOMPARE(QDir(folder).entryList({QStringLiteral("index.damaged-*")}).size(), 1);
    QVERIFY(runCli({"--help"})
                .out.contains("  6  the deleted-messages store could not "
                              "be used (damaged or"));
    // The next run starts a new index and deletes.
    const Result next = runCli(baseArgs());
    QVERIFY2(next.exitCode == 0, next.err);
    QCOMPARE(m_dovecot.messages(User), stored(m_keep));
    QVERIFY(QDir(folder).removeRecursively());
}

// A list saved with a byte-order mark and holding entries that match almost anything: the clean
// names them on stderr (and still uses them), `rules check` lists them, and the trusted first
// entry still keeps its sender's message.
void TestCli::questionableListEntriesAreNamed()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile list(dir.filePath("Spamers.txt"));
    QVERIFY(list.open(QIODevice::WriteOnly));
    list.write("\xEF\xBB\xBF*friend@bulk.example\r\nbulk.example\r\n=g\r\nsp\x01m\r\n");
    list.close();
    QFile rules(dir.filePath("Rules.txt"));
    QVERIFY(rules.open(QIODevice::WriteOnly));
    rules.write("delete if subject contains \"Win\"\r\n");
    rules.close();

    const Result check = runCli({"rules", "check", dir.filePath("Rules.txt")});
    QVERIFY2(check.exitCode == 0, check.err);
    QVERIFY2(check.out.contains("Spamers.txt: line 3 \"=g\" (shorter than 3 characters)\n"),
             check.out);
    QVERIFY2(check.out.contains("Spamers.txt: line 4 \"sp?m\" (holds control characters)\n"),
             check.out);
    QVERIFY2(check.out.contains("list entries that may match more than meant: 2\n"), check.out);

    QStringList args = baseArgs();
    args[args.indexOf(m_listPath)] = list.fileName();
    const Result r = runCli(args + QStringList{"--dry-run", "--verbose"});
    QVERIFY2(r.exitCode == 0, r.err);
    QVERIFY2(r.err.contains("Spamers.txt: 2 entries may match far more mail than meant (still "
                            "used): line 3 \"=g\" (shorter than 3 characters), line 4"),
             r.err);
    QCOMPARE(r.err.count("may match far more"), 1);
    // The friend's message is trusted by the first entry, mark or no mark.
    QVERIFY2(r.out.contains("2 exempt From: Friend <friend@bulk.example>\n"), r.out);
}

// Puts messages as they were sent into the form in which the fixture returns them, so that a
// comparison covers content and order and not just the number of messages.
static QList<QByteArray> stored(const QList<QByteArray> &raw)
{
    QList<QByteArray> s;
    for (const QByteArray &m : raw)
        s.append(DovecotFixture::storedForm(m));
    return s;
}

void TestCli::cleanDeletesExactlyTheSpam()
{
    const Result r = runCli(baseArgs() + QStringList{"--verbose", "--senders"});
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    // The lines are read with value(), which gives an empty array past the end: output that is too
    // short fails a comparison instead of stopping the test program on a bad index.
    const QList<QByteArray> lines = r.out.split('\n');
    QCOMPARE(lines.value(0), QByteArray("Wait a moment, please..."));
    QVERIFY2(lines.value(1).startsWith("You have ") && lines.value(1).endsWith(" new msg(s) of 6"),
             lines.value(1));
    QCOMPARE(lines.value(2), QByteArray("1 spam [bulk.example] From: Spammer <sp@bulk.example>"));
    QCOMPARE(lines.value(3), QByteArray("2 exempt From: Friend <friend@bulk.example>"));
    QCOMPARE(lines.value(4), QByteArray("3 clean From: Carol <carol@ok.org>"));
    QCOMPARE(lines.value(5), QByteArray("4 spam [x@spam.org] From: X <x@spam.org>"));
    QCOMPARE(lines.value(6), QByteArray("5 spam [bulk.example] From: Dave <dave@ok.org>"));
    // Message 6 is reported by its Subject line, which contains the word From, although it has a
    // From header too.
    QCOMPARE(lines.value(7), QByteArray("6 clean Subject: From the desk of Erin"));
    QCOMPARE(lines.value(8), QByteArray("Done. 3 msgs deleted."));
    QCOMPARE(lines.value(9), QByteArray("Your mailbox is cleaned! 3 spam messages deleted!"));
    // The senders list in the export's format. Dave's message was caught by the domain in a
    // Received line; the row that already names that domain counts it.
    QCOMPARE(lines.mid(10).join('\n'), QByteArray("2 msgs. From: Spammer <sp@bulk.example>\r\n\r\n"
                                                  "1 msgs. From: X <x@spam.org>\r\n\r\n"));
    QCOMPARE(m_dovecot.messages(User), stored(m_keep));
    // Both streams are searched, since a password in an error text would be as bad as one in the
    // report.
    QVERIFY(!r.out.contains(Password.toUtf8()) && !r.err.contains(Password.toUtf8()));

    // A second run finds nothing more to delete.
    const Result again = runCli(baseArgs());
    QCOMPARE(again.exitCode, 0);
    // Whether the three remaining messages still count as new is left open; the total has to be 3.
    QVERIFY(again.out.contains("You have 0 new msg(s) of 3") ||
            again.out.contains(" new msg(s) of 3\n"));
    // With endsWith() the count must be the last line, so a run without deletions prints no "Your
    // mailbox is cleaned!" after it.
    QVERIFY(again.out.endsWith("Done. 0 msgs deleted.\n"));
    QCOMPARE(m_dovecot.messages(User), stored(m_keep));
}

void TestCli::dryRunDeletesNothing()
{
    const Result r = runCli(baseArgs() + QStringList{"--dry-run"});
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    // Found and deleted are separate counts: a dry run reports 0 deletions here and the 3 matches
    // in a line of its own.
    QVERIFY2(r.out.contains("Done. 0 msgs deleted.\n"), r.out);
    QVERIFY2(r.out.contains("Dry run: 3 spam msgs found, none deleted.\n"), r.out);
    QVERIFY(!r.out.contains("Your mailbox is cleaned!"));
    QCOMPARE(m_dovecot.messages(User), stored(m_mailbox));
}

void TestCli::previewAsksForEachSpamMessage()
{
    // Three questions: yes to the first, no to the second, and the input ends before the third.
    const Result r = runCli(baseArgs() + QStringList{"--preview"}, "y\nn\n");
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    // The third question is still printed although the input is used up; the end of input then
    // counts as a no.
    QCOMPARE(r.out.count("Delete message:\n"), 3);
    QCOMPARE(r.out.count("Delete this message? [y/n] "), 3);
    QVERIFY(r.out.contains("From: Spammer <sp@bulk.example>"));
    QVERIFY(r.out.contains("Done. 1 msgs deleted.\n"));
    // Only index 0 is gone, the message answered with "y". Index 3 was refused and index 4 got no
    // answer, so both stay.
    QCOMPARE(m_dovecot.messages(User),
             stored({m_mailbox[1], m_mailbox[2], m_mailbox[3], m_mailbox[4], m_mailbox[5]}));
}

void TestCli::passwordFromEnvironment()
{
    QStringList args = baseArgs();
    // The value goes first, while its option still marks the place. With the option removed first,
    // indexOf() would give -1, and -1 + 1 = 0 would take out "clean".
    args.removeAt(args.indexOf("--password-file") + 1);
    args.removeAll("--password-file");
    const Result r = runCli(args + QStringList{"--dry-run"}, {},
                            {QStringLiteral("QUELLMAIL_PASSWORD=") + Password});
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY(r.out.contains("Dry run: 3 spam msgs found"));
}

void TestCli::badPasswordIsExitCode4()
{
    const QString wrong = m_dir.filePath("wrong");
    QFile f(wrong);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not the password\r\n");
    f.close();
    QStringList args = baseArgs();
    args[args.indexOf("--password-file") + 1] = wrong;
    const Result r = runCli(args);
    // Code 4 stands for a refused login, apart from 3 for a server that cannot be reached. The
    // text for the refusal is expected on stdout, the one for the failed connection on stderr.
    QCOMPARE(r.exitCode, 4);
    QVERIFY2(r.out.contains("Unauthorized access...\n"), r.out);
    QVERIFY(!r.out.contains("not the password") && !r.err.contains("not the password"));
    QCOMPARE(m_dovecot.messages(User), stored(m_mailbox));
}

void TestCli::noServerIsExitCode3()
{
    const ClosedPort closed;
    QVERIFY(closed.isValid());
    QStringList args = baseArgs();
    // The later --host value is replaced in place, so the rest of the command line is that of a
    // run that would work.
    args[args.indexOf("--host") + 1] = closed.hostText();
    const Result r = runCli(args);
    QCOMPARE(r.exitCode, 3);
    QVERIFY2(r.err.contains("Connect failed. Maybe the server is down or not responding."), r.err);
}

void TestCli::ctrlCStopsLikeStop_data()
{
    QTest::addColumn<bool>("stalled");
    // Says how the server stalls. Rows that set it set "stalled" as well, because both kinds share
    // one outcome: no QUIT and nothing deleted.
    QTest::addColumn<bool>("drip");
    QTest::addColumn<int>("signal");
    QTest::newRow("late reply") << false << false << SIGINT;
    QTest::newRow("server stalled") << true << false << SIGINT;
    // A server that sends one byte every 2 s used to hold Ctrl-C and SIGTERM for as long as it
    // kept dripping: Stop's bound is now a fixed deadline.
    QTest::newRow("server drips, Ctrl-C") << true << true << SIGINT;
    QTest::newRow("server drips, SIGTERM") << true << true << SIGTERM;
}

// Ctrl-C while the client waits for a reply: QUIT carries out the two deletions requested so
// far, the end text shows them, and the run reports nothing more (exit code 5). A server that
// has stopped answering is left after a few seconds without QUIT: nothing deleted or claimed.
void TestCli::ctrlCStopsLikeStop()
{
    QFETCH(bool, stalled);
    QFETCH(bool, drip);
    QFETCH(int, signal);
    ScriptedServer server;
    const QByteArray a = message("A <a@bulk.example>", "one");
    const QByteArray b = message("B <b@bulk.example>", "two");
    const QByteArray c = message("C <c@bulk.example>", "three");
    server.setMailbox({a, b, c});
    // The run is held at the third message, when the deletions of messages 1 and 2 have been
    // requested but not yet carried out. The drip case has to be tested first, since its rows also
    // have "stalled" set.
    server.on("TOP 3 0", drip      ? ScriptedServer::drip("+OK\r\n" + ScriptedServer::crlf(c), 2000)
                         : stalled ? ScriptedServer::stall()
                                   : ScriptedServer::delayed("+OK\r\n\r\n.\r\n", 2000));
    QVERIFY(server.listen());
    const QString pw = m_dir.filePath("scripted-password");
    QFile f(pw);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("secret");
    f.close();

    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.remove("QUELLMAIL_PASSWORD");
    e.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
    p.setProcessEnvironment(e);
    QElapsedTimer sinceSignal;
    // The signal goes out when the command arrives, not after a guessed delay, so the client is
    // known to be waiting for this reply. The clock starts just before it. The connection must be
    // made before the process starts.
    connect(&server, &ScriptedServer::commandReceived, this, [&](const QByteArray &command) {
        if (command == "TOP 3 0") {
            sinceSignal.start();
            ::kill(pid_t(p.processId()), signal);
        }
    });
    // Made before start() so that an early exit is not missed. Its wait() runs the event loop,
    // which the handler above needs in order to send the signal.
    QSignalSpy finished(&p, &QProcess::finished);
    p.start(QStringLiteral(QUELLMAIL_CLI), {"clean", "--host", server.hostText(), "--user", "user",
                                            "--password-file", pw, "--list", m_listPath});
    QVERIFY(p.waitForStarted(10000));
    QVERIFY(finished.wait(30000));
    // Stop's bound is 5 s from the signal, whatever the server sends meanwhile.
    QVERIFY2(sinceSignal.elapsed() < 8000, qPrintable(QString::number(sinceSignal.elapsed())));
    const QByteArray out = p.readAllStandardOutput();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() == 5, out + p.readAllStandardError());
    QVERIFY(!out.contains("Your mailbox is cleaned!"));
    if (stalled) {
        QVERIFY2(!out.contains("msgs deleted."), out);
        QCOMPARE(server.committedQuits(), 0);
        QVERIFY(!server.received().contains("QUIT"));
        // In POP3 a DELE only marks a message, and the server removes the marked ones at QUIT.
        // Without QUIT the two requested deletions lapse and all three messages remain.
        QCOMPARE(server.remaining(), (QList<QByteArray>{a, b, c}));
        return;
    }
    QVERIFY2(out.endsWith("Done. 2 msgs deleted.\n"), out);
    QCOMPARE(server.committedQuits(), 1);
    // This time QUIT was sent, so a and b are gone. Only c stays, whose reply was pending when the
    // signal came.
    QCOMPARE(server.remaining(), QList<QByteArray>{c});
}

void TestCli::serverAnswersWrongly_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outHas"); // empty: no deletion claimed at all
    QTest::addColumn<QString>("errHas");
    QTest::addColumn<int>("left"); // messages still on the server (of a, b spam and c kept)
    // Used to print "Your mailbox is cleaned! 2 spam messages deleted!" and exit 0.
    QTest::newRow("QUIT answered -err")
        << QByteArray("QUIT") << QByteArray("-err mailbox locked, nothing removed\r\n") << 5
        << QString() << "The run ended before its report" << 3;
    // Garbage or a line over its bound is no refusal: the server may have committed. Used to say
    // "The run ended before its report." (exit 5) and log the rows "kept".
    QTest::newRow("QUIT answered garbage")
        << QByteArray("QUIT") << QByteArray("\x01\x02 garbage\r\n") << 9
        << "The answer to QUIT was lost: 2 deletion(s) may or may not have been carried out.\n"
           "The next run on this account tells which.\n"
        << QString() << 3;
    QTest::newRow("QUIT answered +OK and 2 MB on its line")
        << QByteArray("QUIT") << "+OK " + QByteArray(2 * 1024 * 1024, 'x') + "\r\n"
        << 9 << "2 deletion(s) may or may not have been carried out." << QString() << 3;
    // Used to count the refused DELE as a deletion.
    QTest::newRow("DELE answered -err")
        << QByteArray("DELE 2") << QByteArray("-err locked\r\n") << 7 << "Done. 1 msgs deleted."
        << "Message 2 was not deleted (server: locked)" << 2;
    // Used to end the run without QUIT (exit 5, every spam message still there).
    QTest::newRow("TOP refused") << QByteArray("TOP 2 0")
                                 << QByteArray("-ERR Message 2 expunged.\r\n") << 7
                                 << "2 unreadable: the server refused TOP (Message 2 expunged.)"
                                 << "1 msg(s) could not be read and were kept: 2" << 2;
}

// What a server's wrong answers do to the report and the exit code.
void TestCli::serverAnswersWrongly()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, reply);
    ScriptedServer server;
    const QList<QByteArray> mailbox{message("A <a@bulk.example>", "one"),
                                    message("B <b@bulk.example>", "two"),
                                    message("C <c@ok.org>", "three")};
    server.setMailbox(mailbox);
    server.on(command, ScriptedServer::raw(reply));
    QVERIFY(server.listen());
    const QString pw = m_dir.filePath("scripted-password");
    QFile f(pw);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("secret");
    f.close();
    // The callback returns false, so no interruption is asked for and the run ends by itself.
    const CliRun r = runCliInterrupted(
        QStringLiteral(QUELLMAIL_CLI),
        {"clean", "--host", server.hostText(), "--user", "user", "--password-file", pw, "--list",
         m_listPath, "--verbose"},
        m_dir.filePath("config"), m_dir.path(), [] { return false; }, SIGINT);
    QTEST(r.exitCode, "exitCode");
    QFETCH(QString, outHas);
    QFETCH(QString, errHas);
    if (outHas.isEmpty()) {
        // The bare word is searched for, so that a claim of deletion in whatever wording fails the
        // test.
        QVERIFY2(!r.out.contains("deleted"), r.out);
    } else {
        QVERIFY2(r.out.contains(outHas.toUtf8()), r.out);
    }
    QVERIFY2(r.err.contains(errHas.toUtf8()), r.err);
    QTEST(int(server.remaining().size()), "left");
}

// A server without TOP: --retr-limit bounds the messages read whole; a larger one is kept and
// named, and the run says once on standard error what the missing TOP costs.
void TestCli::retrLimitWithoutTop()
{
    ScriptedServer server;
    const QByteArray large =
        message("L <l@bulk.example>", "large") + QByteArray(3000, 'x') + "\r\n";
    server.setMailbox(
        {message("A <a@bulk.example>", "one"), large, message("C <c@ok.org>", "three")});
    server.setCapabilities({"USER", "UIDL"});
    server.on("TOP *", ScriptedServer::err("no TOP"));
    QVERIFY(server.listen());
    const QString pw = m_dir.filePath("scripted-password");
    QFile f(pw);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("secret");
    f.close();
    const CliRun r = runCliInterrupted(
        QStringLiteral(QUELLMAIL_CLI),
        {"clean", "--host", server.hostText(), "--user", "user", "--password-file", pw, "--list",
         m_listPath, "--verbose", "--retr-limit", "2"},
        m_dir.filePath("config"), m_dir.path(), [] { return false; }, SIGINT);
    QVERIFY2(r.out.contains("2 unreadable: too large to read without TOP"), r.out);
    QCOMPARE(r.err.count("The server has no TOP: each message up to 2 KB is read whole"), 1);
    QCOMPARE(server.remaining(), (QList<QByteArray>{large, message("C <c@ok.org>", "three")}));
    const QList<QByteArray> wire = server.commands();
    QCOMPARE(wire.count("RETR 1"), 1);
    QCOMPARE(wire.count("RETR 2"), 0);
    QCOMPARE(wire.count("RETR 3"), 1);
}

// Header bytes reach the terminal with their control characters replaced: an escape sequence
// in a From line cannot retitle or recolour the user's terminal.
void TestCli::serverTextCannotDriveTheTerminal()
{
    // A user of its own gives a mailbox with this one message, which is why the report below
    // numbers it 1.
    const QString user = QStringLiteral("eve");
    QVERIFY(m_dovecot.addUser(user, Password));
    QVERIFY(m_dovecot.addMessage(
        user, message("Evil \x1b]0;pwned\x07\x1b[31m <e@bulk.example>", "red\x1b[0m")));
    QStringList args = baseArgs();
    args[args.indexOf("--user") + 1] = user;
    // The single question of the preview is answered with no, so the message must still be there
    // at the end.
    const Result r = runCli(args + QStringList{"--verbose", "--senders", "--preview"}, "n\n");
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY2(!r.out.contains('\x1b') && !r.out.contains('\x07'), r.out);
    QVERIFY2(r.out.contains("1 spam [bulk.example] From: Evil ?]0;pwned??[31m <e@bulk.example>"),
             r.out);
    // The senders list is a second way for the same header to reach the terminal, so it is checked
    // separately. It counts the message even though it was not deleted.
    QVERIFY2(r.out.contains("1 msgs. From: Evil ?]0;pwned??[31m <e@bulk.example>\r\n\r\n"), r.out);
    QCOMPARE(m_dovecot.messages(user).size(), 1);
}

void TestCli::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("says");
    const QString host = "127.0.0.1:1";
    QTest::newRow("no command") << QStringList{} << QByteArray("Usage:");
    QTest::newRow("unknown command") << QStringList{"scrub"} << QByteArray("unknown command");
    QTest::newRow("no host") << QStringList{"clean", "--user", "u"} << QByteArray("--host");
    QTest::newRow("no user") << QStringList{"clean", "--host", host} << QByteArray("--user");
    QTest::newRow("no password") << QStringList{"clean", "--host", host, "--user", "u"}
                                 << QByteArray("no password");
    QTest::newRow("password on the command line")
        << QStringList{"clean", "--host", host, "--user", "u", "--password", "x"}
        << QByteArray("password");
    QTest::newRow("missing password file")
        << QStringList{"clean", "--host", host, "--user", "u", "--password-file", "/nonexistent"}
        << QByteArray("password file");
    QTest::newRow("bad host") << QStringList{"clean", "--host", "h:99999", "--user", "u"}
                              << QByteArray("--host");
    QTest::newRow("stray argument")
        << QStringList{"clean", "--host", host, "--user", "u", "extra"} << QByteArray("extra");
    QTest::newRow("retr limit not a number")
        << QStringList{"clean", "--host", host, "--user", "u", "--retr-limit", "big"}
        << QByteArray("--retr-limit");
    QTest::newRow("retr limit below 0")
        << QStringList{"clean", "--host", host, "--user", "u", "--retr-limit", "-1"}
        << QByteArray("--retr-limit");
}

void TestCli::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, says);
    // The choice hangs on the row's name, so a renamed row needs the same change here. The other
    // rows are given a password, or the lack of one could be reported in place of the error they
    // are about.
    const QStringList env = QTest::currentDataTag() == QByteArray("no password")
                                ? QStringList{}
                                : QStringList{"QUELLMAIL_PASSWORD=x"};
    const Result r = runCli(args, {}, env);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(says), r.err);

    // A list file that cannot be read is the same kind of error, found before connecting.
    const Result list = runCli(
        {"clean", "--host", "127.0.0.1:1", "--user", "u", "--list", m_dir.filePath("missing.txt")},
        {}, {"QUELLMAIL_PASSWORD=x"});
    QCOMPARE(list.exitCode, 2);
    QVERIFY(list.err.contains("spammer list"));
}

void TestCli::helpDocumentsEverything()
{
    const Result r = runCli({"--help-all"});
    QCOMPARE(r.exitCode, 0);
    for (const char *word :
         {"clean", "--host", "--user", "--password-file", "QUELLMAIL_PASSWORD", "--list",
          "--ca-file", "--trust-fingerprint", "--require-tls", "--account", "--preview",
          "--dry-run", "--verbose", "--senders", "--debug", "Ctrl-C", "pop3s://"})
        QVERIFY2(r.out.contains(word), word);
    for (const char *code : {"  0  ", "  2  ", "  3  ", "  4  ", "  5  ", "  9  "})
        QVERIFY2(r.out.contains(code), code);
    const Result sub = runCli({"clean", "--help"});
    QCOMPARE(sub.exitCode, 0);
    QVERIFY(sub.out.contains("--dry-run"));
}

void TestCli::debugLogsTheConversation_data()
{
    QTest::addColumn<int>("at"); // where --debug goes: -1 nowhere, 0 first, 1 after the command
    QTest::newRow("without") << -1;
    QTest::newRow("before the command") << 0;
    QTest::newRow("among the options") << 1;
}

// --debug: the POP3 conversation on stderr, the password masked; stdout as without it.
void TestCli::debugLogsTheConversation()
{
    QFETCH(int, at);
    QStringList args = baseArgs() + QStringList{"--dry-run"};
    // 0 puts the option before "clean", 1 at the very end, since inserting at size() appends. With
    // -1 the arguments stay as they are.
    if (at >= 0)
        args.insert(at == 0 ? 0 : args.size(), QStringLiteral("--debug"));
    const Result r = runCli(args);
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY2(r.out.contains("Dry run: 3 spam msgs found, none deleted.\n"), r.out);
    QVERIFY(!r.out.contains("quellmail."));
    // AUTH PLAIN sends NUL, user, NUL, password in Base64. The encoded form is searched for as
    // well, because a log that held it would give the password away without showing its text.
    const QByteArray plain = '\0' + User.toUtf8() + '\0' + Password.toUtf8();
    QVERIFY(!r.err.contains(Password.toUtf8()) && !r.err.contains(plain.toBase64()));
    if (at < 0) {
        QVERIFY2(!r.err.contains("quellmail."), r.err);
        return;
    }
    // The lines may stand in any order with others between them. "> ****" is what the log shows in
    // place of the credentials, so masking has to keep the line itself.
    for (const char *line :
         {"quellmail.pop3.wire: < +OK Dovecot", "quellmail.pop3.wire: > STLS\n",
          "quellmail.pop3.wire: > AUTH PLAIN\n", "quellmail.pop3.wire: > ****\n",
          "quellmail.pop3.wire: > TOP 1 0\n", "quellmail.pop3: Logged in at 127.0.0.1:"})
        QVERIFY2(r.err.contains(line), r.err);
}

// A core application provides the event loop that processes and sockets need, without a display.
// The moc include after it is required because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
