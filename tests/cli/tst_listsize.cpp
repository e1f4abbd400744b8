// quellmail-cli list and size, the built program against a real Dovecot POP3 server.
#include "accountsteps.h"
#include "clirun.h"
#include "dovecotfixture.h"
#include "scriptedserver.h"
#include "sizedmessage.h"

#include "deleted/deletedstore.h"
#include "platform/machinekey.h"
#include "settings/accounts.h"
#include "settings/certificates.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>

namespace {

// The blank is deliberate test data: a login that cut the password at the first space would be
// refused by the server.
const QString Password = QStringLiteral("pa ss");

// A message whose size as the server reports it is exactly `octets`.
QByteArray messageOfSize(const QByteArray &from, const QByteArray &subject, qint64 octets)
{
    // Stands in front of the optional lines, so a message given neither sender nor subject still
    // has a header. An empty argument leaves its line out altogether, which differs from a line
    // with an empty value.
    QByteArray head = "Return-Path: <b@relay.example>\r\n";
    if (!from.isEmpty())
        head += "From: " + from + "\r\n";
    if (!subject.isEmpty())
        head += "Subject: " + subject + "\r\n";
    // The added empty line ends the header, and the rest up to the wanted size is body. The size
    // therefore has to be larger than the header built here.
    return sizedMessage(head + "\r\n", octets);
}

// What run() brings back from one run. The exit code stays -1, which no documented outcome uses
// here, if the program crashed or had to be killed at the time limit.
struct Result
{
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

// Checks the program's reports against what the server really kept. Tests of ordinary behaviour
// use one Dovecot server with a fresh user from newUser(); tests of refusals, lost connections and
// odd replies use a ScriptedServer inside this process. Both go through run(), which gives the
// program its environment and keeps the event loop turning. The tests share one configuration
// directory, so what one of them stores there is seen by those after it.
class TestListSize : public QObject
{
    Q_OBJECT
private slots:
    // Runs once before the tests. If a check in here fails, Qt Test skips the test functions, so
    // they can rely on the server, the users and the three files written below.
    void initTestCase()
    {
        QVERIFY(QFile::exists(QStringLiteral(QUELLMAIL_CLI)));
        // Users exist before the server starts: a passwd-file changed twice within a second
        // may not be read again.
        for (int i = 1; i <= 24; ++i)
            QVERIFY(m_dovecot.addUser(QStringLiteral("size%1").arg(i), Password));
        QString error;
        QVERIFY2(m_dovecot.start(&error), qPrintable(error));
        QVERIFY(m_dir.isValid());
        m_passwordPath = m_dir.filePath(QStringLiteral("password"));
        QFile pw(m_passwordPath);
        QVERIFY(pw.open(QIODevice::WriteOnly));
        // The newline is not part of the password: the logins succeed with it in the file, so the
        // program must leave it off.
        pw.write(Password.toUtf8() + "\n");
        m_listPath = m_dir.filePath(QStringLiteral("Spamers.txt"));
        QFile list(m_listPath);
        QVERIFY(list.open(QIODevice::WriteOnly));
        // The one entry of the spam list that the clean rows use. Those tests send from addresses
        // at this domain, so clean has a message it would act on.
        list.write("spam.example\r\n");
        list.close();
        m_scriptedPasswordPath = m_dir.filePath(QStringLiteral("scripted"));
        QFile scripted(m_scriptedPasswordPath);
        QVERIFY(scripted.open(QIODevice::WriteOnly));
        scripted.write("secret\n");
    }

    // One line per message: number, KB, its own sender and subject lines (or empty fields).
    void listShowsEveryMessage()
    {
        const QString user =
            newUser({messageOfSize("Ann <ann@example.org>", "Hello", 900),
                     messageOfSize("", "No sender", 2048), messageOfSize("Carl", "", 5000)});
        const Result r =
            run({"list", "--host", host(), "--user", user, "--password-file", m_passwordPath});
        QCOMPARE(r.exitCode, 0);
        // KB are whole units of 1024 octets, rounded down: 900 gives 0, 2048 gives 2 and 5000
        // gives 4. A missing header leaves its field empty but keeps the tab, so the columns stay
        // in place: message 2 has two tabs in a row and message 3 ends in one.
        QCOMPARE(r.out, QStringLiteral("1\t0 KB\tFrom: Ann <ann@example.org>\tSubject: Hello\n"
                                       "2\t2 KB\t\tSubject: No sender\n"
                                       "3\t4 KB\tFrom: Carl\t\n"));
        QCOMPARE(m_dovecot.messages(user).size(), 3); // listing deletes nothing
    }

    // Header text is the server's: it cannot drive the terminal, reorder the line or break the
    // columns, whether its controls come as bytes or as C1 and bidi characters in UTF-8.
    void listShowsServerTextAsPlainText_data()
    {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("subject");
        QTest::addColumn<QString>("shown");
        // Escape and bell each turn into a question mark, while a tab inside the text turns into a
        // blank, because a real tab would look like the start of the next column.
        QTest::newRow("escape, bell, tab")
            << QByteArray("\x1b[31mEvil\x07\t<e@x.org>") << QByteArray("a\tb")
            << QStringLiteral("From: ?[31mEvil? <e@x.org>\tSubject: a b");
        // The literals are split because a hexadecimal escape in C++ takes in all hex digits that
        // follow: joined up, the "2" of "2J" would become part of the escape. Each two-byte
        // character has to give one question mark, not two.
        QTest::newRow("C1 CSI and OSC in UTF-8")
            << QByteArray("\xc2\x9b"
                          "2J<e@x.org>")
            << QByteArray("\xc2\x9d"
                          "0;pwned\xc2\x9c")
            << QStringLiteral("From: ?2J<e@x.org>\tSubject: ?0;pwned?");
        // These characters take three bytes each in UTF-8 and still become a single question mark,
        // so the replacement works on decoded characters and not on bytes.
        QTest::newRow("bidi override and isolate")
            << QByteArray("Bank \xe2\x80\xae<e@x.org>")
            << QByteArray("pay\xe2\x81\xa6 now\xe2\x80\x8f")
            << QStringLiteral("From: Bank ?<e@x.org>\tSubject: pay? now?");
        // The field is cut to 300 characters in all: 6 for "From: ", 291 of the 5000 letters and 3
        // dots. The subject after it must still be shown.
        QTest::newRow("over the length cap")
            << QByteArray(5000, 'f') << QByteArray("s")
            << QStringLiteral("From: ") + QString(291, QLatin1Char('f')) +
                   QStringLiteral("...\tSubject: s");
    }
    void listShowsServerTextAsPlainText()
    {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, subject);
        QFETCH(QString, shown);
        // Grows with the sender, so the message always has room for its header. The row with 5000
        // letters gives 5600 octets, which the list shows as 5 KB.
        const qint64 octets = 600 + from.size();
        const QString user = newUser({messageOfSize(from, subject, octets)});
        const Result r =
            run({"list", "--host", host(), "--user", user, "--password-file", m_passwordPath});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out,
                 QStringLiteral("1\t%1 KB\t").arg(octets / 1024) + shown + QLatin1Char('\n'));
    }

    // Size in KB at or above the limit: 102,400 octets go at 100, 102,399 stay.
    void sizeAtTheBoundary()
    {
        // 102,400 is exactly 100 times 1024. One octet less gives 99 KB after rounding down, and
        // 300,000 gives 292 KB.
        const QList<QByteArray> mailbox{messageOfSize("A", "a", 102400),
                                        messageOfSize("B", "b", 102399),
                                        messageOfSize("C", "c", 300000)};
        // The boundary is a single octet wide, so this first makes sure that the size on the wire
        // is the one asked for. Otherwise a wrong line end in the sample could look like a fault
        // in the limit.
        for (const QByteArray &m : mailbox)
            QVERIFY(DovecotFixture::wireSize(m) == m.size());
        const QString user = newUser(mailbox);
        // The limit has a leading zero to show that it is read as decimal. Taken as octal it would
        // be 64, and message 2 with its 99 KB would go as well.
        const QStringList args{"size",         "--host",  host(), "--user", user, "--password-file",
                               m_passwordPath, "--limit", "0100"};

        // The dry run comes first because it must leave the mailbox as it was: the real run after
        // it has to find the same messages 1 and 3.
        Result r = run(args + QStringList{"--dry-run"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QCOMPARE(r.out, QStringLiteral("Message 1 (100 KB) would be deleted\n"
                                       "Message 3 (292 KB) would be deleted\n"
                                       "Dry run: 2 msgs would be deleted.\n"));
        QCOMPARE(m_dovecot.messages(user).size(), 3);

        r = run(args);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QStringLiteral("Message 1 (100 KB) deleted\n"
                                       "Message 3 (292 KB) deleted\n"
                                       "Done. 2 msgs deleted.\n"));
        // Compared in the form in which Dovecot stores a message, as the text handed in need not
        // be byte for byte what lies in the mailbox.
        QCOMPARE(m_dovecot.messages(user),
                 QList<QByteArray>{DovecotFixture::storedForm(mailbox[1])});
    }

    void limitZeroDeletesEverything()
    {
        // The first message is smaller than 1 KB and so counts as 0 KB. It is deleted because the
        // comparison is "at or above", and 0 is at the limit 0.
        const QString user =
            newUser({messageOfSize("A", "a", 300), messageOfSize("B", "b", 70000)});
        const Result r = run({"size", "--host", host(), "--user", user, "--password-file",
                              m_passwordPath, "--limit", "0"});
        QCOMPARE(r.exitCode, 0);
        QVERIFY(r.out.endsWith(QStringLiteral("Done. 2 msgs deleted.\n")));
        QVERIFY(m_dovecot.messages(user).isEmpty());
    }

    void refusedLogin()
    {
        const QString user = newUser({messageOfSize("A", "a", 300)});
        QFile wrong(m_dir.filePath(QStringLiteral("wrong")));
        QVERIFY(wrong.open(QIODevice::WriteOnly));
        wrong.write("nope\n");
        wrong.close();
        for (const QString &command : {QStringLiteral("list"), QStringLiteral("size")}) {
            QStringList args{command, "--host",          host(),          "--user",
                             user,    "--password-file", wrong.fileName()};
            // size does not start without a limit and would end with exit code 2 before it reached
            // the server. With limit 0 a login that wrongly succeeded would delete the message,
            // which the check after the loop would notice.
            if (command == QLatin1String("size"))
                args << "--limit"
                     << "0";
            const Result r = run(args);
            QCOMPARE(r.exitCode, 4);
            QVERIFY(r.err.contains(QStringLiteral("Unauthorized access...")));
        }
        QCOMPARE(m_dovecot.messages(user).size(), 1);
    }

    // The server refuses the QUIT that commits the deletions: nothing is reported deleted, the
    // run says so and fails, and the server keeps every message. (A refused DELE no longer ends
    // the session: see sizeDeleRefused.)
    void sizeRefusedByTheServer_data()
    {
        QTest::addColumn<QByteArray>("refused");
        QTest::newRow("QUIT refused") << QByteArray("QUIT");
        QTest::newRow("QUIT refused in lower case") << QByteArray("QUIT lower");
    }
    void sizeRefusedByTheServer()
    {
        QFETCH(QByteArray, refused);
        const QList<QByteArray> mailbox{messageOfSize("A", "a", 3000),
                                        messageOfSize("B", "b", 4000),
                                        messageOfSize("C", "c", 5000)};
        ScriptedServer server;
        server.setMailbox(mailbox);
        // "QUIT lower" is a label for this test and not a command: it picks an error reply with
        // its status word in small letters, which has to count as a refusal too. The last check
        // turns the label back into the command really sent.
        if (refused == "QUIT lower")
            server.on("QUIT", ScriptedServer::raw("-err mailbox locked, nothing removed\r\n"));
        else
            server.on(refused, ScriptedServer::err("not now"));
        QVERIFY(server.listen());
        const Result r = run({"size", "--host", server.hostText(), "--user", "user",
                              "--password-file", m_scriptedPasswordPath, "--limit", "0"},
                             false);
        QCOMPARE(r.exitCode, 5);
        QVERIFY2(r.err.contains(QStringLiteral("no message was deleted")), qPrintable(r.err));
        // The word may appear in standard error, as in the message checked above, but standard
        // output must not claim a deletion.
        QVERIFY2(!r.out.contains(QStringLiteral("deleted")), qPrintable(r.out));
        // In POP3, DELE only marks a message, and the server removes the marked ones when it
        // carries out QUIT. With no QUIT committed, all three have to be there still.
        QCOMPARE(server.committedQuits(), 0);
        QCOMPARE(server.remaining().size(), 3);
        QVERIFY(server.commands().contains(refused == "QUIT lower" ? QByteArray("QUIT") : refused));
    }

    // QUIT went out and no readable answer came: the deletions may or may not have been carried
    // out. That is said, with its own exit code, and the rows say "unknown" (changed: "no
    // message was deleted", exit 5, rows "kept").
    void sizeAnswerToQuitLost_data()
    {
        QTest::addColumn<QByteArray>("answer"); // empty: closed without one
        QTest::newRow("garbage") << QByteArray("\x01\x02 garbage\r\n");
        // This line never ends, so the program has to give up on it even though it begins like a
        // success.
        QTest::newRow("+OK and 2 MB on its line") << "+OK " + QByteArray(2 * 1024 * 1024, 'x');
        QTest::newRow("closed without an answer") << QByteArray();
    }
    void sizeAnswerToQuitLost()
    {
        QFETCH(QByteArray, answer);
        const QList<QByteArray> mailbox{messageOfSize("A", "a", 3000),
                                        messageOfSize("B", "b", 4000)};
        ScriptedServer server;
        server.setMailbox(mailbox);
        server.on("QUIT", answer.isEmpty() ? ScriptedServer::close() : ScriptedServer::raw(answer));
        QVERIFY(server.listen());
        const Result r = run({"size", "--host", server.hostText(), "--user", "user",
                              "--password-file", m_scriptedPasswordPath, "--limit", "0"},
                             false);
        QCOMPARE(r.exitCode, 9);
        QVERIFY2(r.out.contains(QStringLiteral("The answer to QUIT was lost: 2 deletion(s) may "
                                               "or may not have been carried out.")),
                 qPrintable(r.out));
        // This check can stand beside the expected sentence only because that says "deletion(s)",
        // which does not contain "deleted".
        QVERIFY2(!r.out.contains(QStringLiteral("deleted")), qPrintable(r.out));
        QVERIFY2(!r.err.contains(QStringLiteral("no message was deleted")), qPrintable(r.err));
        // The same folder that run() gives the program through XDG_DATA_HOME. If one of the two
        // paths changes, the other has to follow, or the rows will not be found here.
        DeletedStore store(m_dir.filePath(QStringLiteral("config/data/Quellmail/Deleted")));
        QString error;
        QVERIFY2(store.open(&error), qPrintable(error));
        // The folder is shared with the other tests: this server's rows.
        QList<DeletedRow> rows;
        // The host text includes the port, which tells this scripted server's rows from those of
        // the other servers.
        for (const DeletedRow &row : store.rows())
            if (row.host == server.hostText())
                rows << row;
        QCOMPARE(rows.size(), 2);
        for (const DeletedRow &row : std::as_const(rows))
            QCOMPARE(row.outcome, DeletedRow::Outcome::Unknown);
    }

    // One refused DELE costs only that message: the others are deleted and committed, the
    // report counts only those, and the exit code says some were kept.
    void sizeDeleRefused()
    {
        const QList<QByteArray> mailbox{messageOfSize("A", "a", 3000),
                                        messageOfSize("B", "b", 4000),
                                        messageOfSize("C", "c", 5000)};
        ScriptedServer server;
        server.setMailbox(mailbox);
        // Only the DELE for message 2 is refused; the others get the server's usual answer. The
        // report has to quote the text after the status word, and 4000 octets appear there as 3
        // KB.
        server.on("DELE 2", ScriptedServer::raw("-err not now\r\n"));
        QVERIFY(server.listen());
        const Result r = run({"size", "--host", server.hostText(), "--user", "user",
                              "--password-file", m_scriptedPasswordPath, "--limit", "0"},
                             false);
        QCOMPARE(r.exitCode, 7);
        QVERIFY2(r.out.contains(QStringLiteral("Message 2 (3 KB) not deleted (server: not now)")),
                 qPrintable(r.out));
        QVERIFY2(r.out.endsWith(QStringLiteral("Done. 2 msgs deleted.\n")), qPrintable(r.out));
        // The session still ends in a regular QUIT, which is what removes messages 1 and 3. Ending
        // it early after the refusal would have kept them too.
        QCOMPARE(server.committedQuits(), 1);
        QCOMPARE(server.remaining(), QList<QByteArray>{mailbox[1]});
    }

    // A copy that is not the message listed (RETR gives 62 bytes where LIST said 4,000 octets, or
    // another message of that size) keeps that message; the others are deleted.
    void sizeCopyOfAnotherMessageKeepsIt_data()
    {
        QTest::addColumn<QByteArray>("copy");
        // One copy is far below the listed 4000 octets and the other, with 6000, above it, so a
        // difference in either direction must be noticed.
        QTest::newRow("short") << QByteArray("Return-Path: <b@relay.example>\r\nFrom: B\r\n"
                                             "Subject: b\r\n\r\nshort\r\n");
        QTest::newRow("longer") << messageOfSize("B", "b", 6000);
    }
    void sizeCopyOfAnotherMessageKeepsIt()
    {
        QFETCH(QByteArray, copy);
        const QList<QByteArray> mailbox{messageOfSize("A", "a", 3000),
                                        messageOfSize("B", "b", 4000),
                                        messageOfSize("C", "c", 5000)};
        ScriptedServer server;
        server.setMailbox(mailbox);
        // The reply is sent as it stands: status line, copy, and a line with a single dot that
        // ends it. The copy has to finish with a line end, or the dot would not be alone on its
        // line and the client would go on waiting.
        server.on("RETR 2", ScriptedServer::raw("+OK\r\n" + copy + ".\r\n"));
        QVERIFY(server.listen());
        const Result r = run({"size", "--host", server.hostText(), "--user", "user",
                              "--password-file", m_scriptedPasswordPath, "--limit", "0"},
                             false);
        QVERIFY2(r.err.contains(QStringLiteral("the server sent a different message for 2")),
                 qPrintable(r.err));
        // The copy is compared before the deletion is requested. It is not enough that message 2
        // survives: its DELE must never have been sent.
        QVERIFY(!server.commands().contains("DELE 2"));
        QCOMPARE(server.committedQuits(), 1);
        QCOMPARE(server.remaining(), QList<QByteArray>{mailbox[1]});
        QVERIFY2(r.out.endsWith(QStringLiteral("Done. 2 msgs deleted.\n")), qPrintable(r.out));
    }

    // The connection drops, or a reply is cut, during USER, PASS or the CAPA after login: the
    // documented exit code and a message, never an abort; the server keeps every message.
    void droppedDuringLogin_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("when");
        QTest::addColumn<bool>("cut");
        // Two commands, three moments and two kinds of failure give 12 rows. The texts in the
        // middle list are also used by the test to find the command that is to fail, so they
        // cannot be reworded freely.
        for (const char *command : {"list", "size"}) {
            for (const char *when : {"USER", "PASS", "CAPA after login"}) {
                for (bool cut : {false, true})
                    QTest::addRow("%s, %s, %s", command, when, cut ? "reply cut" : "dropped")
                        << QByteArray(command) << QByteArray(when) << cut;
            }
        }
    }
    void droppedDuringLogin()
    {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, when);
        QFETCH(bool, cut);
        ScriptedServer server;
        server.setMailbox({messageOfSize("A", "a", 3000), messageOfSize("B", "b", 4000)});
        int capas = 0;
        // A cut reply stops in the middle of its text: 9 bytes of the CAPA reply reach just past
        // "USER" in the list of capabilities, and 4 bytes of the other reach just past "+OK ".
        const ScriptedServer::Reply fault =
            cut ? ScriptedServer::closeAfter(when.startsWith("CAPA") ? "+OK\r\nUSER\r\nTOP\r\n.\r\n"
                                                                     : "+OK fine\r\n",
                                             when.startsWith("CAPA") ? 9 : 4)
                : ScriptedServer::close();
        server.setHandler([&](const QByteArray &line) -> std::optional<ScriptedServer::Reply> {
            // The program asks for CAPA before and after the login, and only the second one is to
            // fail, hence the counter. It advances on CAPA lines alone, because the comparison in
            // front of it stops the evaluation for other commands.
            if (line == "CAPA" && ++capas == 2 && when.startsWith("CAPA"))
                return fault;
            // For USER and PASS the command is followed by a blank and its argument. The text
            // "CAPA after login" never matches a line here, so those rows depend on the counter
            // above.
            if (line.startsWith(when + ' '))
                return fault;
            return std::nullopt;
        });
        QVERIFY(server.listen());
        QStringList args{QString::fromLatin1(command),
                         "--host",
                         server.hostText(),
                         "--user",
                         "user",
                         "--password-file",
                         m_scriptedPasswordPath};
        if (command == "size")
            args << "--limit"
                 << "0";
        const Result r = run(args, false);
        QVERIFY2(r.exitCode == 5, qPrintable(QString::number(r.exitCode) + ' ' + r.err));
        QVERIFY2(r.err.contains(QStringLiteral("the run ended early")), qPrintable(r.err));
        // An uncaught C++ exception makes the runtime print a message with this word before it
        // aborts, which would be the wrong way for a lost connection to end.
        QVERIFY(!r.err.contains(QStringLiteral("terminate")));
        QVERIFY(!r.out.contains(QStringLiteral("deleted")));
        // Shows that the failure really came after the login. If it had hit the first CAPA, no
        // password would have been sent and the row would test something else.
        if (when.startsWith("CAPA"))
            QVERIFY(server.commands().contains("PASS secret"));
        QCOMPARE(server.committedQuits(), 0);
        QCOMPARE(server.remaining().size(), 2);
    }

    // Ctrl-C (a real SIGINT) against a server that drips one byte every 2 s, which keeps any
    // time limit restarting: the program ends within a few seconds, claims no deletion, and
    // the server keeps every message.
    void ctrlCEndsAgainstADrippingServer_data()
    {
        // An empty "dripping" stands for the greeting, which comes before any command. The other
        // rows name the command line whose answer drips. The signal is stored as an int, a type
        // that the data table takes as it is.
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("dripping");
        QTest::addColumn<int>("signal");
        QTest::newRow("list, greeting") << QByteArray("list") << QByteArray() << int(SIGINT);
        QTest::newRow("list, PASS")
            << QByteArray("list") << QByteArray("PASS secret") << int(SIGINT);
        QTest::newRow("list, TOP") << QByteArray("list") << QByteArray("TOP 2 0") << int(SIGINT);
        QTest::newRow("list, TOP, SIGTERM")
            << QByteArray("list") << QByteArray("TOP 2 0") << int(SIGTERM);
        QTest::newRow("size, USER") << QByteArray("size") << QByteArray("USER user") << int(SIGINT);
        QTest::newRow("size, LIST") << QByteArray("size") << QByteArray("LIST") << int(SIGINT);
        QTest::newRow("size, LIST, SIGTERM")
            << QByteArray("size") << QByteArray("LIST") << int(SIGTERM);
        QTest::newRow("size, QUIT") << QByteArray("size") << QByteArray("QUIT") << int(SIGINT);
    }
    void ctrlCEndsAgainstADrippingServer()
    {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, dripping);
        QFETCH(int, signal);
        ScriptedServer server;
        server.setMailbox({messageOfSize("A", "a", 3000), messageOfSize("B", "b", 4000)});
        // The reply has 4 + 1000 + 2 = 1006 bytes, which at one every 2 seconds takes over half an
        // hour. It cannot end by itself within the 30 seconds allowed, so only the signal can stop
        // the run in time.
        const ScriptedServer::Reply drip =
            ScriptedServer::drip("+OK " + QByteArray(1000, 'x') + "\r\n", 2000);
        const bool greeting = dripping.isEmpty();
        if (!greeting)
            server.on(dripping, drip);
        QVERIFY(server.listen());
        QString host = server.hostText();
        // A server that drips its greeting: a plain socket is enough.
        QTcpServer dripGreeting;
        if (greeting) {
            QVERIFY(dripGreeting.listen(QHostAddress::LocalHost));
            // The timer belongs to the socket and the socket to the server, so all three go when
            // dripGreeting leaves the function. The client gets one "+" after another and never a
            // complete greeting line.
            connect(&dripGreeting, &QTcpServer::newConnection, this, [&dripGreeting] {
                QTcpSocket *s = dripGreeting.nextPendingConnection();
                auto *t = new QTimer(s);
                connect(t, &QTimer::timeout, s, [s] { s->write("+"); });
                t->start(2000);
            });
            host = QStringLiteral("127.0.0.1:%1").arg(dripGreeting.serverPort());
        }
        QStringList args{
            QString::fromLatin1(command), "--host", host, "--user", "user", "--password-file",
            m_scriptedPasswordPath};
        if (command == "size")
            args << "--limit"
                 << "0";
        QElapsedTimer started;
        started.start();
        const CliRun r = runCliInterrupted(
            QStringLiteral(QUELLMAIL_CLI), args, m_dir.filePath(QStringLiteral("config")),
            m_dir.path(),
            [&] {
                // A moment after the dripping command went out (or the connection came in).
                if (greeting)
                    return started.elapsed() > 1500;
                // The signal may go out only once the command has arrived, so that it meets a
                // program waiting for that answer. The greeting rows have no command to look for
                // and go by the time since the start alone.
                return server.commands().contains(dripping) && started.elapsed() > 500;
            },
            signal, 30000);
        // Stopped while the answer to QUIT was still dripping in: QUIT went out, so the
        // deletions may or may not have been carried out, and that is what is said (exit 9).
        const bool quitSent = command == "size" && dripping == "QUIT";
        QVERIFY2(r.exitCode == (quitSent ? 9 : 5), r.err);
        QVERIFY2(r.msAfterSignal >= 0 && r.msAfterSignal < 5000,
                 qPrintable(QString::number(r.msAfterSignal) + r.err + r.out));
        QVERIFY2(r.err.contains("stopped (Ctrl-C or SIGTERM)"), r.err);
        QVERIFY2(!r.out.contains("deleted"), r.out);
        if (quitSent)
            QVERIFY2(r.out.contains("The answer to QUIT was lost: 2 deletion(s) may or may not "
                                    "have been carried out."),
                     r.out);
        else if (command == "size")
            QVERIFY2(r.err.contains("no message was deleted"), r.err);
        // Holds for the QUIT row too: its answer never got through, so the server did not commit,
        // even though the program can only report that it does not know.
        QCOMPARE(server.committedQuits(), 0);
        QCOMPARE(server.remaining().size(), 2);
    }

    // --require-tls: a server without TLS gets no user name, and the run fails as a failed
    // connection, in every command.
    void requireTlsRefusesPlainSessions_data()
    {
        QTest::addColumn<QStringList>("args");
        // Only what differs between the commands stands in the rows; the host, user, password and
        // TLS options are appended in the test. clean also needs its list of senders.
        QTest::newRow("clean") << QStringList{"clean", "--list", m_listPath};
        QTest::newRow("list") << QStringList{"list"};
        QTest::newRow("size") << QStringList{"size", "--limit", "0"};
    }
    void requireTlsRefusesPlainSessions()
    {
        QFETCH(QStringList, args);
        ScriptedServer server;
        server.setMailbox({messageOfSize("A <a@spam.example>", "a", 3000)});
        // The list has no STLS, so the server offers no way to switch to TLS, and a program that
        // insists on it has to stop before the login.
        server.setCapabilities({"USER", "TOP"});
        QVERIFY(server.listen());
        const Result r =
            run(args + QStringList{"--host", server.hostText(), "--user", "user", "--password-file",
                                   m_scriptedPasswordPath, "--require-tls"},
                false);
        QVERIFY2(r.exitCode == 3, qPrintable(QString::number(r.exitCode) + ' ' + r.err));
        QVERIFY2(r.err.contains(QStringLiteral("TLS")), qPrintable(r.err));
        QVERIFY(!server.received().contains("USER"));
        QVERIFY(!server.received().contains("PASS"));
        QCOMPARE(server.remaining().size(), 1);

        // Under STLS the same options go through (Dovecot, its certificate trusted).
        if (args.first() == QLatin1String("list")) {
            // Done in the row for list only. It shows that the option by itself does not stop a
            // run: with TLS offered and the certificate accepted, the mailbox is listed as usual.
            const QString user = newUser({messageOfSize("Ann", "Hi", 900)});
            const Result tls = run({"list", "--host", host(), "--user", user, "--password-file",
                                    m_passwordPath, "--require-tls"});
            QVERIFY2(tls.exitCode == 0, qPrintable(tls.err));
            QCOMPARE(tls.out, QStringLiteral("1\t0 KB\tFrom: Ann\tSubject: Hi\n"));
        }
    }

    // A certificate that does not verify: the error names its SHA-256 and how to trust it, and
    // --trust-fingerprint with that text lets the run go through; every command alike.
    void certificateErrorShowsTheFingerprint_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("clean") << QStringLiteral("clean");
        QTest::newRow("list") << QStringLiteral("list");
        QTest::newRow("size") << QStringLiteral("size");
    }
    void certificateErrorShowsTheFingerprint()
    {
        QFETCH(QString, command);
        const QString user = newUser({messageOfSize("S <s@spam.example>", "offer", 3000)});
        QStringList args{command, "--host",          host(),        "--user",
                         user,    "--password-file", m_passwordPath};
        // clean and size only pretend to delete here, because the same mailbox is used for all the
        // runs below and must still hold its message after the accepted ones.
        if (command == QLatin1String("clean"))
            args << "--list" << m_listPath << "--dry-run";
        if (command == QLatin1String("size"))
            args << "--limit"
                 << "0"
                 << "--dry-run";
        const Result refused = run(args, false);
        QCOMPARE(refused.exitCode, 3);
        const QString hex = QString::fromLatin1(m_dovecot.certificateSha256Hex());
        QVERIFY2(refused.err.contains(QStringLiteral("--trust-fingerprint ") + hex),
                 qPrintable(refused.err));
        QVERIFY(refused.err.contains(QStringLiteral("SHA-256")));

        // Pairs with colons, in capitals, as the error shows them too.
        QString pairs;
        // Turns "ab12" into "AB:12". No colon goes in front of the first pair, so the 64 digits
        // become 32 pairs with 31 colons between them.
        for (int i = 0; i < hex.size(); i += 2)
            pairs += (i ? QStringLiteral(":") : QString()) + hex.mid(i, 2).toUpper();
        QVERIFY2(refused.err.contains(pairs), qPrintable(refused.err));
        for (const QString &fingerprint : {hex, pairs}) {
            const Result trusted =
                run(args + QStringList{"--trust-fingerprint", fingerprint}, false);
            QVERIFY2(trusted.exitCode == 0, qPrintable(trusted.err));
        }
        QCOMPARE(m_dovecot.messages(user).size(), 1);

        // Two different failures: a changed first digit still makes a well-formed fingerprint,
        // which does not match the certificate and ends as a failed connection with 3, while 60
        // digits are no complete SHA-256 and are turned down as a usage error with 2.
        QString wrong = hex;
        wrong[0] = wrong[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        QCOMPARE(run(args + QStringList{"--trust-fingerprint", wrong}, false).exitCode, 3);
        QCOMPARE(run(args + QStringList{"--trust-fingerprint", hex.left(60)}, false).exitCode, 2);
    }

    // list and size on an account stored by the window, with the certificate trusted there:
    // no --ca-file needed, as for clean.
    void storedAccountAndTrustedCertificate()
    {
        const QList<QByteArray> mailbox{messageOfSize("A", "a", 3000),
                                        messageOfSize("B", "b", 300000)};
        const QString user = newUser(mailbox);
        // Points this process to the configuration directory that run() gives the program, so that
        // the account and the trusted certificate saved here are the ones the program reads.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("config"))));
        saveAccountNow(QStringLiteral("Box"), {host(), user, Password}, machineKeyText());

        const QStringList list{"list", "--account", "Box"};
        Result r = run(list, false);
        QCOMPARE(r.exitCode, 3); // not trusted yet
        QCOMPARE(run({"list", "--account", "Nobody"}, false).exitCode, 2);
        // An account and a host exclude each other. That is a usage error with 2, as is the
        // unknown account above, and not a failed connection.
        QCOMPARE(run({"list", "--account", "Box", "--host", host()}, false).exitCode, 2);

        // This trust stays in the shared configuration for the rest of the run. Qt Test calls the
        // functions in the order of their declaration, so certificateErrorShowsTheFingerprint(),
        // which needs the certificate to be unknown, has to stay in front of this one.
        Certificates::setTrustedFingerprint(host(), m_dovecot.certificateSha256());
        r = run(list, false);
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QCOMPARE(r.out, QStringLiteral("1\t2 KB\tFrom: A\tSubject: a\n"
                                       "2\t292 KB\tFrom: B\tSubject: b\n"));
        // A typed host gets the same trust.
        r = run({"list", "--host", host(), "--user", user, "--password-file", m_passwordPath},
                false);
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        // The stored account is the default one too.
        Accounts::setDefaultAccountIndex(0);
        // Neither --account nor --host is given, so the default account is the only source for the
        // server and login. With the limit of 100 the 2 KB message stays and the 292 KB one goes.
        r = run({"size", "--limit", "100"}, false);
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QCOMPARE(r.out, QStringLiteral("Message 2 (292 KB) deleted\nDone. 1 msgs deleted.\n"));
        QCOMPARE(m_dovecot.messages(user),
                 QList<QByteArray>{DovecotFixture::storedForm(mailbox[0])});
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        // Each row is meant to have one thing wrong. The password file is added by the test, so
        // that a missing password is not what makes a row fail.
        QTest::newRow("size without limit")
            << QStringList{"size", "--host", "127.0.0.1", "--user", "u"};
        QTest::newRow("limit with a blank")
            << QStringList{"size", "--host", "127.0.0.1", "--user", "u", "--limit", "1 0"};
        QTest::newRow("negative limit")
            << QStringList{"size", "--host", "127.0.0.1", "--user", "u", "--limit", "-5"};
        QTest::newRow("list without host") << QStringList{"list", "--user", "u"};
        QTest::newRow("bad host") << QStringList{"list", "--host", "h:0", "--user", "u"};
        QTest::newRow("host with two ports")
            << QStringList{"list", "--host", "127.0.0.1:110:995", "--user", "u"};
        QTest::newRow("host with a control character")
            << QStringList{"size", "--host", "127.0.0.1\x02", "--user", "u", "--limit", "1"};
        QTest::newRow("stray argument")
            << QStringList{"list", "--host", "127.0.0.1", "--user", "u", "extra"};
        // The text has the right length of 64, so it can be rejected only for its characters: "g"
        // is the first letter that is not a hex digit.
        QTest::newRow("fingerprint not hex") << QStringList{"size",
                                                            "--host",
                                                            "127.0.0.1",
                                                            "--user",
                                                            "u",
                                                            "--limit",
                                                            "1",
                                                            "--trust-fingerprint",
                                                            QString(64, QLatin1Char('g'))};
    }
    void usageErrors()
    {
        QFETCH(QStringList, args);
        const Result r = run(args + QStringList{"--password-file", m_passwordPath});
        QCOMPARE(r.exitCode, 2);
        QVERIFY(!r.err.isEmpty());
        // The complaint belongs on standard error. Nothing may appear on standard output, where
        // another program could take it for a result.
        QVERIFY(r.out.isEmpty());
    }

private:
    QString host() const
    {
        // The port is part of the text. run() compares with it to recognise the Dovecot server,
        // and the trusted fingerprint is stored under it, so both need this same form.
        return QStringLiteral("127.0.0.1:") + QString::number(m_dovecot.port());
    }
    QString newUser(const QList<QByteArray> &messages)
    {
        // Counts up before use, so the first user is size1. initTestCase() creates only size1 to
        // size24, so a new test or data row that takes the calls past 24 needs a larger number
        // there.
        const QString user = QStringLiteral("size%1").arg(++m_users);
        for (const QByteArray &m : messages)
            m_dovecot.addMessage(user, m);
        return user;
    }
    // With caFile, the Dovecot server's certificate is trusted. The event loop runs while the
    // program does, so an in-process scripted server can answer it.
    Result run(const QStringList &args, bool caFile = true)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A password set in the environment of whoever runs the tests could otherwise take the
        // place of the one a test passes in.
        env.remove(QStringLiteral("QUELLMAIL_PASSWORD"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        // The copies before deletions too: never into the user's own folder.
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("config/data")));
        p.setProcessEnvironment(env);
        // Each scripted server is a new server: one listening on a port an earlier row's had is
        // not a host the program knows.
        const qsizetype hostAt = args.indexOf(QStringLiteral("--host"));
        // Dovecot keeps its remembered capabilities, since it is the same server throughout. If
        // --host is the last argument, value() gives an empty string instead of reading past the
        // end of the list.
        if (hostAt >= 0 && args.value(hostAt + 1) != host())
            QFile::remove(m_dir.filePath(QStringLiteral("config/data/Quellmail/capabilities")));
        // The server's certificate is self-signed: trusted through --ca-file.
        QStringList all = args;
        // Added only next to a --host, so runs on a stored account never get the file and depend
        // on the trust saved in the configuration.
        if (caFile && args.contains(QStringLiteral("--host")))
            all << QStringLiteral("--ca-file") << m_dovecot.certificatePath();
        p.start(QStringLiteral(QUELLMAIL_CLI), all);
        Result r;
        QDeadlineTimer deadline(60000);
        // A blocking wait for the process would stop the scripted server, which lives in this
        // thread, from answering, and both sides would wait for each other. Short waits let its
        // events through, and the deadline ends the loop after 60 seconds.
        while (p.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(5);
        // A program that hangs is killed and waited for, so that it does not outlive the test. The
        // result returned is the untouched one, with -1 and no output, and fails the caller's
        // check of the exit code.
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        // After a crash the value of exitCode() has no meaning, so -1 is reported in its place.
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
        r.err = QString::fromLocal8Bit(p.readAllStandardError());
        return r;
    }

    DovecotFixture m_dovecot;
    // One directory for the whole class, not one for each test: configuration, deleted copies,
    // password files and the spam list stay in it until the end.
    QTemporaryDir m_dir;
    QString m_passwordPath;
    QString m_scriptedPasswordPath;
    QString m_listPath;
    int m_users = 0;
};

// Creates a QCoreApplication, so no display is needed, while the event loop that run() and the
// servers in this process depend on is there.
QTEST_GUILESS_MAIN(TestListSize)
#include "tst_listsize.moc"
