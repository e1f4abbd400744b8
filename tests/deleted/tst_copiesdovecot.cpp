// The copy before each deletion, end to end: the built quellmail-cli against a real Dovecot,
// the copies and the index read back from disk, restores served again by Dovecot and read by
// Python's mailbox module.
#include "clirun.h"
#include "dovecotfixture.h"
#include "rawpop3.h"
#include "sizedmessage.h"

#include "deleted/deletedstore.h"
#include "deleted/messagetext.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Shared by the users newUser() makes and by the password file, so one file serves every run.
const QString Password = QStringLiteral("pw");

// Builds a message with CR LF line ends; the body has to bring its own. The Message-ID is derived
// from sender and subject, so the same arguments give the same bytes and a copy can be compared
// with the original.
QByteArray message(const QByteArray &from, const QByteArray &subject, const QByteArray &body)
{
    return "Return-Path: <" + from + ">\r\nFrom: Sender <" + from +
           ">\r\nTo: me@local\r\nSubject: " + subject +
           "\r\nDate: Tue, 22 Dec 2026 04:00:00 +0000\r\nMessage-ID: <" +
           QByteArray::number(qHash(from + subject)) + "@x>\r\n\r\n" + body;
}

// What the server sends for the message, without stuffing: CR LF line ends.
QByteArray wireForm(const QByteArray &raw)
{
    // Copies are compared with this and not with the raw text, because the server sends what it
    // stored and the fixture's stored form may differ from the bytes handed in.
    return MessageText::toCrLf(DovecotFixture::storedForm(raw));
}

// Passes a POP3 session through, until the client sends its first DELE: from there on nothing
// more reaches the server, and dele() is emitted. With lockstep, the server's PIPELINING line
// of CAPA is held back, so the client sends one command at a time.
class DeleteBarrier : public QObject
{
    Q_OBJECT
public:
    // The barrier stands between the program and Dovecot as a plain TCP relay. It can recognise
    // commands only because the fixture serves POP3 without TLS.
    DeleteBarrier(const QString &host, quint16 port, bool lockstep)
        : m_host(host), m_port(port), m_lockstep(lockstep)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *client = m_server.nextPendingConnection();
            // The server's socket is a child of the client's, so both go together when the
            // client's is destroyed. In POP3 the server speaks first, so the client has nothing to
            // send before this connection is up.
            auto *server = new QTcpSocket(client);
            server->connectToHost(m_host, m_port);
            // The receiving socket is the context of each connection: once it is gone, the relay
            // into it is cut and the lambda no longer runs with a dead pointer.
            connect(server, &QTcpSocket::readyRead, client, [this, client, server] {
                QByteArray bytes = server->readAll();
                // One line end is put back, so the lines around it stay apart: UIDL, PIPELINING,
                // TOP becomes UIDL, TOP.
                if (m_lockstep)
                    bytes.replace("\r\nPIPELINING\r\n", "\r\n");
                client->write(bytes);
            });
            connect(client, &QTcpSocket::readyRead, server, [this, client, server] {
                QByteArray bytes = client->readAll();
                // The bytes have been read by now and are dropped, so neither further commands nor
                // a QUIT can get through after the first DELE.
                if (m_blocked)
                    return;
                // DELE counts only at the start of a line: at the head of the bytes, or after a
                // line feed when the client sent several commands in one go.
                const qsizetype at = bytes.startsWith("DELE ") ? 0 : bytes.indexOf("\nDELE ");
                if (at >= 0) {
                    // Commands ahead of the DELE still go out, with their line end. For "TOP 3 0",
                    // CR LF, "DELE 1" the line feed is at 8, so the first 9 bytes are forwarded;
                    // with DELE at the very front nothing is.
                    server->write(bytes.left(at == 0 ? 0 : at + 1));
                    // Set before the signal, so the relay is already shut when the test reacts to
                    // it. It is not reset: one barrier serves one run.
                    m_blocked = true;
                    emit dele();
                    return;
                }
                server->write(bytes);
            });
        });
    }
    // No port is given, so the system picks a free one; port() is valid only after this.
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return m_server.serverPort(); }

signals:
    void dele();

private:
    QTcpServer m_server;
    QString m_host;
    quint16 m_port;
    bool m_lockstep;
    bool m_blocked = false;
};

// Passes the first POP3 session through until the client sends QUIT. forward: QUIT reaches the
// server (which commits), and its answer is held: answered() once it is in. Otherwise QUIT goes
// no further (the server, cut off, keeps every message): quitSeen(). Then, unless the test kills
// the client first, the client's connection closes without an answer to QUIT. Later sessions
// pass through whole (the same host text for the account's next run).
class QuitBarrier : public QObject
{
    Q_OBJECT
public:
    // Each socket pair is wired when its client connects, and only the first is tampered with.
    // closeClient is false when the test means to kill the program: the connection then stays open
    // and the program goes on waiting for its answer.
    QuitBarrier(const QString &host, quint16 port, bool forward, bool closeClient)
    {
        connect(&m_server, &QTcpServer::newConnection, this,
                [this, host, port, forward, closeClient] {
                    QTcpSocket *client = m_server.nextPendingConnection();
                    auto *server = new QTcpSocket(client);
                    server->connectToHost(host, port);
                    // Counted per accepted connection, so the run that settles the deletions later
                    // gets an untouched relay on the same port.
                    const bool first = m_sessions++ == 0;
                    if (!first) {
                        connect(server, &QTcpSocket::readyRead, client,
                                [client, server] { client->write(server->readAll()); });
                        connect(client, &QTcpSocket::readyRead, server,
                                [client, server] { server->write(client->readAll()); });
                        // After QUIT the server hangs up; passing that on lets the client see the
                        // end of the session.
                        connect(server, &QTcpSocket::disconnected, client,
                                &QTcpSocket::disconnectFromHost);
                        return;
                    }
                    connect(server, &QTcpSocket::readyRead, client,
                            [this, client, server, closeClient] {
                                const QByteArray bytes = server->readAll();
                                // Replies pass until QUIT has been seen. What the server sends
                                // after that is held back and reported, and by then the server has
                                // acted on QUIT.
                                if (!m_quit) {
                                    client->write(bytes);
                                    return;
                                }
                                emit answered();
                                if (closeClient)
                                    client->abort();
                            });
                    connect(client, &QTcpSocket::readyRead, server,
                            [this, client, server, forward, closeClient] {
                                const QByteArray bytes = client->readAll();
                                // Nothing that follows QUIT may reach the server, whichever way
                                // QUIT itself was treated.
                                if (m_quit)
                                    return;
                                if (bytes.startsWith("QUIT") || bytes.contains("\nQUIT")) {
                                    m_quit = true;
                                    // With forward the server gets QUIT and removes the marked
                                    // messages. The client is left waiting until the answer
                                    // arrives in the handler above.
                                    if (forward) {
                                        server->write(bytes);
                                        return;
                                    }
                                    // POP3 removes marked messages only on QUIT, so a connection
                                    // cut before it leaves the mailbox whole.
                                    server->abort();
                                    emit quitSeen();
                                    // The signal goes out first: a test waiting for it knows that
                                    // QUIT was sent before the client notices the loss.
                                    if (closeClient)
                                        client->abort();
                                    return;
                                }
                                server->write(bytes);
                            });
                });
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return m_server.serverPort(); }

signals:
    void quitSeen();
    void answered();

private:
    QTcpServer m_server;
    bool m_quit = false;
    // Sessions seen so far; 0 marks the one to be interrupted.
    int m_sessions = 0;
};

} // namespace

// Dovecot is started once and shared; each test keeps apart by a mailbox user of its own and by a
// new home folder, which holds the program's settings and its store of copies. The tests run the
// program first and then open that store themselves to compare rows, files and mailbox.
class TestCopiesDovecot : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void cleanKeepsOneCopyPerDeletedMessage();
    void everyCopyIsOnDiskBeforeTheQuit();
    void noCopyStillWritesTheLog();
    void theIndexIsMadeOnlyToBeWritten_data();
    void theIndexIsMadeOnlyToBeWritten();
    void sizeKeepsWholeCopiesUnderTheLimitAndCutOnesOver();
    void aCopyThatCannotBeMadeKeepsItsMessage_data();
    void aCopyThatCannotBeMadeKeepsItsMessage();
    void killedBetweenCopyAndDele_data();
    void killedBetweenCopyAndDele();
    void lostAnswerToQuitIsSettledByTheNextRun_data();
    void lostAnswerToQuitIsSettledByTheNextRun();
    void restoreIntoAServedMaildirReadsBackByteForByte();
    void restoreIntoAnMboxParsesWithPython();

private:
    // Makes a mailbox with these messages and returns its user name. Message numbers follow the
    // order of the list, starting at 1, and the tests rely on that.
    QString newUser(const QList<QByteArray> &messages);
    // Port 0 stands for Dovecot itself; the tests with a barrier pass the barrier's port.
    QStringList cleanArgs(const QString &user, quint16 port = 0) const;
    CliRun cli(const QStringList &args, const QStringList &env = {});
    // Lies below the data folder that the runs get as XDG_DATA_HOME. It has to match the place the
    // program uses, or the tests would open an empty store.
    QString storeFolder() const { return m_home->path() + "/data/Quellmail/Deleted"; }
    // Sets a deleted-messages setting in the private store file.
    void setBinSetting(const QString &name, const QString &value);

    // The lambda runs on the spot, because one field of the options has to be changed before the
    // fixture is constructed.
    DovecotFixture m_dovecot{[] {
        DovecotFixture::Options o;
        // Plain POP3, so the barrier can see the commands.
        o.extraConfig = "protocol pop3 {\n  ssl = no\n}\n";
        return o;
    }()};
    QTemporaryDir m_dir;
    std::unique_ptr<QTemporaryDir> m_home;
    QString m_listPath;
    QString m_passwordPath;
    // Not reset between tests, so no two of them share a mailbox on the common server.
    int m_users = 0;
    // A body line that begins with a dot is doubled on the wire by POP3, so this message shows
    // whether the copy was undone correctly.
    const QByteArray m_spamA = message("a@bulk.example", "one", "Buy.\r\n.dot line\r\n");
    // Two lines that are easily damaged: "From " at the start of a line is a separator in an mbox
    // file, and two leading dots become three on the wire.
    const QByteArray m_spamB =
        message("b@bulk.example", "two", "From the top\r\n..two dots\r\nend\r\n");
    // Its sender matches nothing in the list, so clean has to leave it alone; tests place it
    // between the spam to make the deleted numbers 1 and 3.
    const QByteArray m_ham = message("friend@ok.org", "hello", "Hi.\r\n");
};

void TestCopiesDovecot::initTestCase()
{
    QVERIFY(QFile::exists(QStringLiteral(QUELLMAIL_CLI)));
    QString error;
    QVERIFY2(m_dovecot.start(&error), qPrintable(error));
    m_listPath = m_dir.filePath("Spamers.txt");
    m_passwordPath = m_dir.filePath("password");
    QFile list(m_listPath);
    QVERIFY(list.open(QIODevice::WriteOnly));
    // One entry, the domain of both spam senders. The index later gives it as the reason for each
    // deletion.
    list.write("bulk.example\r\n");
    list.close();
    QFile pw(m_passwordPath);
    QVERIFY(pw.open(QIODevice::WriteOnly));
    pw.write(Password.toUtf8() + "\n");
}

// Runs before each test and data row. The new home has no settings, no index and no copies, so
// counts of rows and files start from nothing.
void TestCopiesDovecot::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
}

QString TestCopiesDovecot::newUser(const QList<QByteArray> &messages)
{
    // The counter is raised first, so the names run user1, user2 and so on.
    const QString user = QStringLiteral("user%1").arg(++m_users);
    m_dovecot.addUser(user, Password);
    for (const QByteArray &m : messages)
        m_dovecot.addMessage(user, m);
    return user;
}

QStringList TestCopiesDovecot::cleanArgs(const QString &user, quint16 port) const
{
    return {"clean",
            "--host",
            QStringLiteral("127.0.0.1:%1").arg(port ? port : m_dovecot.port()),
            "--user",
            user,
            "--password-file",
            m_passwordPath,
            "--list",
            m_listPath};
}

// Settings and data both come from this test's home. Extra variables are given as NAME=value
// strings.
CliRun TestCopiesDovecot::cli(const QStringList &args, const QStringList &env)
{
    return runCli(QStringLiteral(QUELLMAIL_CLI), args, m_home->path(), m_home->path(), {}, env);
}

// Writes straight into the settings file, so it must be called before the program starts. The
// slashes in the key become nested groups, and the QSettings object writes its change to disk when
// it is destroyed at the end of the method.
void TestCopiesDovecot::setBinSetting(const QString &name, const QString &value)
{
    QSettings s(m_home->path() + "/Quellmail/quellmail-settings.ini", QSettings::IniFormat);
    s.setValue(QStringLiteral("HKEY_CURRENT_USER/Software/Quell Mail/Deleted Messages/") + name,
               value);
}

void TestCopiesDovecot::cleanKeepsOneCopyPerDeletedMessage()
{
    // Spam, ham, spam: the deletions are numbers 1 and 3, so a run that counted only matches would
    // show up as 1 and 2.
    const QString user = newUser({m_spamA, m_ham, m_spamB});
    const CliRun r = cli(cleanArgs(user));
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY2(r.out.contains("Done. 2 msgs deleted."), r.out);
    // The mailbox must hold exactly the ham message, unchanged; a count alone would not show that
    // the right ones went.
    QCOMPARE(m_dovecot.messages(user), QList<QByteArray>{DovecotFixture::storedForm(m_ham)});

    DeletedStore store(storeFolder());
    QString error;
    QVERIFY2(store.open(&error), qPrintable(error));
    const QList<DeletedRow> rows = store.rows();
    QCOMPARE(rows.size(), 2);
    // One file for each row: a copy without a row could not be found again, a row without a file
    // not restored.
    QCOMPARE(QDir(storeFolder() + "/new").entryList(QDir::Files).size(), 2);
    const QList<QByteArray> spam{m_spamB, m_spamA}; // newest first
    // The store lists the newest deletion first, so message 3 comes before message 1, in step with
    // the list above.
    const QList<int> numbers{3, 1};
    for (int i = 0; i < 2; ++i) {
        const DeletedRow &row = rows[i];
        QByteArray bytes;
        QVERIFY(store.messageBytes(row, &bytes, &error));
        // The copy holds the message as it was sent, with the doubled dots taken out again and CR
        // LF line ends.
        QCOMPARE(bytes, wireForm(spam[i]));
        QCOMPARE(row.number, numbers[i]);
        QCOMPARE(row.copy, DeletedRow::Copy::Whole);
        QCOMPARE(row.outcome, DeletedRow::Outcome::Deleted);
        QCOMPARE(row.flow, DeletionFlow::CliClean);
        QCOMPARE(row.why, QStringLiteral("entry \"bulk.example\""));
        QCOMPARE(row.size, DovecotFixture::wireSize(spam[i]));
        QCOMPARE(row.user, user);
        QVERIFY(!row.uidl.isEmpty());
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(row.file).constData(), &st), 0);
        // The copies are private mail, so only their owner may read or write them.
        QCOMPARE(int(st.st_mode & 0777), 0600);
    }
    // Both rows carry the same run, which ties the deletions of one command together.
    QCOMPARE(rows[0].run, rows[1].run);
}

// The QUIT commits the deletions: before it goes out, every copy's data and its name in new/
// are synced. The program's own system calls say so (an interposer logs its syncs and the QUIT in
// the order they happen).
void TestCopiesDovecot::everyCopyIsOnDiskBeforeTheQuit()
{
    const QString user = newUser({m_spamA, m_ham, m_spamB});
    const QString log = m_home->filePath(QStringLiteral("syncs.log"));
    // In the sanitizer build the interposer is loaded before AddressSanitizer's runtime, which
    // the runtime would refuse; what it intercepts does not need to come first.
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    // The interposer is loaded into the program with LD_PRELOAD and writes its record to the named
    // log. Options already set for AddressSanitizer are kept and the new one is joined to them
    // with a colon.
    const CliRun r =
        cli(cleanArgs(user), {QStringLiteral("LD_PRELOAD=") + QUELL_SYNC_INTERPOSER,
                              QStringLiteral("QUELL_SYNC_LOG=") + log,
                              QStringLiteral("ASAN_OPTIONS=") + asan + (asan.isEmpty() ? "" : ":") +
                                  QStringLiteral("verify_asan_link_order=0")});
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY2(r.out.contains("Done. 2 msgs deleted."), r.out);

    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // -1 until a QUIT is found, since 0 could be a real sequence number.
    long quit = -1;
    QList<QPair<long, QString>> synced; // sequence, path ("" for all: syncfs, sync)
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        // A line has a sequence number, a call and a path. Shorter ones, such as the empty piece
        // after the last line end, are passed over.
        if (parts.size() < 3)
            continue;
        const long at = parts[0].toLong();
        // Cut from the whole line and not taken from the split parts, so a path with spaces stays
        // in one piece. In "12 fsync /a b" the path starts at 2 + 5 + 2 = 9.
        const QString path = QFile::decodeName(line.mid(parts[0].size() + parts[1].size() + 2));
        if (parts[1] == "quit" && quit < 0)
            quit = at;
        else if (parts[1] == "fsync" || parts[1] == "fdatasync")
            synced.append({at, path});
        else if (parts[1] == "syncfs" || parts[1] == "sync")
            synced.append({at, QString()});
    }
    // Without a QUIT there is nothing to compare the syncs with, so this comes before the order is
    // judged.
    QVERIFY2(quit >= 0, "the interposer saw no QUIT");
    // True if one of the paths, or everything at once, was synced at a sequence number below that
    // of the QUIT. An empty path stands for a sync of the whole file system and covers any file.
    const auto syncedBeforeQuit = [&](const QStringList &paths) {
        for (const auto &s : synced)
            if (s.first < quit && (s.second.isEmpty() || paths.contains(s.second)))
                return true;
        return false;
    };

    DeletedStore store(storeFolder());
    QString error;
    QVERIFY2(store.open(&error), qPrintable(error));
    const QList<DeletedRow> rows = store.rows();
    QCOMPARE(rows.size(), 2);
    // Resolved, because the temporary folder may be reached through a symbolic link and the log
    // would then name another path for the same file.
    const QString folder = QFileInfo(storeFolder()).canonicalFilePath();
    for (const DeletedRow &row : rows) {
        // Synced where it was written (tmp/) or where it lies (new/).
        const QString name = QFileInfo(row.file).fileName();
        // The file keeps its name when it moves from tmp/ to new/, so a sync under either path
        // concerns the same data.
        QVERIFY2(syncedBeforeQuit({folder + "/tmp/" + name, folder + "/new/" + name}),
                 qPrintable(row.file + " was not synced before the QUIT"));
    }
    // Syncing a file does not make its directory entry durable. Without a sync of new/ itself, a
    // power cut could lose the name although the data had been written.
    QVERIFY2(syncedBeforeQuit({folder + "/new"}), "new/ was not synced before the QUIT");
}

void TestCopiesDovecot::noCopyStillWritesTheLog()
{
    // One spam message is enough: the row is still written, with the subject and the outcome, but
    // is marked as having no copy, and new/ stays empty.
    const QString user = newUser({m_spamA, m_ham});
    const CliRun r = cli(cleanArgs(user) << "--no-copy");
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QCOMPARE(m_dovecot.messages(user), QList<QByteArray>{DovecotFixture::storedForm(m_ham)});
    DeletedStore store(storeFolder());
    QString error;
    QVERIFY(store.open(&error));
    const QList<DeletedRow> rows = store.rows();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].copy, DeletedRow::Copy::None);
    QCOMPARE(rows[0].subject, QByteArray("one"));
    QCOMPARE(rows[0].outcome, DeletedRow::Outcome::Deleted);
    QCOMPARE(QDir(storeFolder() + "/new").entryList(QDir::Files), QStringList());
}

void TestCopiesDovecot::theIndexIsMadeOnlyToBeWritten_data()
{
    QTest::addColumn<bool>("copies");
    QTest::addColumn<bool>("spam");
    QTest::addColumn<bool>("indexMade");
    // Of the four combinations, the one with copies and a deletion is left out:
    // cleanKeepsOneCopyPerDeletedMessage() already opens the index that such a run makes.
    QTest::newRow("without copies, nothing deleted") << false << false << false;
    QTest::newRow("without copies, one deleted") << false << true << true;
    QTest::newRow("with copies, nothing deleted") << true << false << true;
}

// A clean without copies that deletes nothing leaves a fresh data folder without an index; one
// that deletes makes it for the row, and a clean with copies makes it before the first header.
void TestCopiesDovecot::theIndexIsMadeOnlyToBeWritten()
{
    QFETCH(bool, copies);
    QFETCH(bool, spam);
    QFETCH(bool, indexMade);
    const QString index = storeFolder() + "/index.sqlite";
    // The home is new for each row, so an index found later can only come from this run.
    QVERIFY(!QFile::exists(index));
    const QString user = newUser(spam ? QList<QByteArray>{m_spamA, m_ham} : QList{m_ham});
    QStringList args = cleanArgs(user);
    if (!copies)
        args << "--no-copy";
    const CliRun r = cli(args);
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    // One message is left in each row: the ham, alone from the start or after the spam has gone.
    QCOMPARE(m_dovecot.messages(user).size(), 1);
    QCOMPARE(QFile::exists(index), indexMade);
}

void TestCopiesDovecot::sizeKeepsWholeCopiesUnderTheLimitAndCutOnesOver()
{
    // Two limits are at work: size deletes from 50 KB up, and copies are kept whole up to 100 KB.
    // So 90 KB is deleted with a whole copy, 300 KB is deleted with a cut one, and 10 KB stays.
    setBinSetting(QStringLiteral("WholeLimitKB"), QStringLiteral("100"));
    const QByteArray head = "From: Big <big@files.example>\r\nSubject: photos\r\n\r\n";
    const QByteArray under = sizedMessage(head, 90 * 1024);
    const QByteArray over = sizedMessage(head, 300 * 1024);
    const QByteArray small = sizedMessage(head, 10 * 1024);
    const QString user = newUser({under, small, over});
    const CliRun r = cli({"size", "--host", QStringLiteral("127.0.0.1:%1").arg(m_dovecot.port()),
                          "--user", user, "--password-file", m_passwordPath, "--limit", "50"});
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY2(r.out.contains("Done. 2 msgs deleted."), r.out);
    QCOMPARE(m_dovecot.messages(user), QList<QByteArray>{DovecotFixture::storedForm(small)});

    DeletedStore store(storeFolder());
    QString error;
    QVERIFY(store.open(&error));
    // Sorted by message number, so the checks do not depend on the order in which the store lists
    // its rows.
    QMap<int, DeletedRow> byNumber;
    for (const DeletedRow &row : store.rows())
        byNumber.insert(row.number, row);
    QCOMPARE(byNumber.keys(), (QList<int>{1, 3}));
    QByteArray bytes;
    QVERIFY(store.messageBytes(byNumber[1], &bytes, &error));
    QCOMPARE(byNumber[1].copy, DeletedRow::Copy::Whole);
    QCOMPARE(bytes, wireForm(under));
    QVERIFY(store.messageBytes(byNumber[3], &bytes, &error));
    QCOMPARE(byNumber[3].copy, DeletedRow::Copy::Cut);
    // A cut copy is what the server answers to TOP with 200 lines: the whole header, the empty
    // line and the first 200 lines of the body.
    QCOMPARE(bytes, MessageText::fromReplyBody(DovecotFixture::topReply(over, 200)));
    QVERIFY(bytes.size() < over.size());
    QCOMPARE(byNumber[3].why, QStringLiteral("size 300 KB, limit 50 KB"));
    QCOMPARE(byNumber[3].flow, DeletionFlow::CliSize);
    // The row records the size of the message, 300 x 1024 = 307200 bytes, and not that of the
    // shortened copy.
    QCOMPARE(byNumber[3].size, qint64(300 * 1024));
}

void TestCopiesDovecot::aCopyThatCannotBeMadeKeepsItsMessage_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("deleted"); // of the two spam messages
    QTest::addColumn<QByteArray>("says");
    // Under the file-size limit only the large message fails, so the small one is still deleted.
    // In the other two rows the store cannot be used at all and both spam messages stay.
    QTest::newRow("file-size limit") << "rlimit" << 1 << QByteArray("File too large");
    QTest::newRow("store folder cannot be made")
        << "folder" << 0 << QByteArray("Cannot create the deleted-messages folder");
    QTest::newRow("damaged index") << "damaged" << 0 << QByteArray("is damaged");
}

void TestCopiesDovecot::aCopyThatCannotBeMadeKeepsItsMessage()
{
    QFETCH(QString, fault);
    QFETCH(int, deleted);
    QFETCH(QByteArray, says);
    // Grown to at least 400 KB, twice the file-size limit set below, while the first spam message
    // stays far under it.
    QByteArray big = m_spamB;
    while (big.size() < 400 * 1024)
        big += "A long body line of a large spam message, repeated many times.\r\n";
    const QString user = newUser({m_spamA, m_ham, big});
    QStringList env;
    if (fault == QLatin1String("folder")) {
        // A plain file takes the place of the data folder, so no folder can be created below it.
        // This also works when the tests run as root, where permissions would not stop the
        // program.
        QFile blocker(m_home->path() + "/data");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    } else if (fault == QLatin1String("damaged")) {
        QVERIFY(QDir().mkpath(storeFolder()));
        QFile index(storeFolder() + "/index.sqlite");
        QVERIFY(index.open(QIODevice::WriteOnly));
        // The folder and the file exist, but the content lacks the header that every SQLite
        // database starts with.
        index.write(QByteArray(4096, 'x'));
    }

    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // A password in the tester's own environment must not take part in the run; the password file
    // alone decides.
    e.remove("QUELLMAIL_PASSWORD");
    e.insert("XDG_CONFIG_HOME", m_home->path());
    e.insert("XDG_DATA_HOME", m_home->path() + "/data");
    p.setProcessEnvironment(e);
    // The modifier runs in the child between fork and exec, so the limit of 200 x 1024 = 204800
    // bytes binds the program and not the test process or Dovecot.
    if (fault == QLatin1String("rlimit"))
        p.setChildProcessModifier([] {
            struct rlimit limit = {200 * 1024, 200 * 1024};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
    p.start(QStringLiteral(QUELLMAIL_CLI), cleanArgs(user));
    QVERIFY(p.waitForFinished(60000));
    const QByteArray out = p.readAllStandardOutput();
    const QByteArray err = p.readAllStandardError();
    // Writing past the limit raises SIGXFSZ, which ends a process by default. A normal exit
    // together with "File too large" shows that the program got the failure as an error and
    // carried on.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // A store that cannot be used at all has the store's code; one copy that cannot be made,
    // the code for messages kept.
    QVERIFY2(p.exitCode() == (fault == QLatin1String("rlimit") ? 7 : 6), out + err);
    QVERIFY2(out.contains("Done. " + QByteArray::number(deleted) + " msgs deleted."), out);
    // Two spam messages match, so those not deleted must be reported as kept: one under the
    // file-size limit, two otherwise.
    QVERIFY2(err.contains(QByteArray::number(2 - deleted) + " msgs kept: no copy could be made ("),
             err);
    QVERIFY2(err.contains(says), err);

    // The rule under test: without a copy there is no deletion. The large message is left in every
    // row, the small spam one only where the store failed altogether.
    QList<QByteArray> left{DovecotFixture::storedForm(m_ham), DovecotFixture::storedForm(big)};
    if (deleted == 0)
        left.prepend(DovecotFixture::storedForm(m_spamA));
    QCOMPARE(m_dovecot.messages(user), left);
    // The failed copy leaves no traces: no row, no file in new/ and no half-written one in tmp/.
    if (fault == QLatin1String("rlimit")) {
        DeletedStore store(storeFolder());
        QString error;
        QVERIFY(store.open(&error));
        QCOMPARE(store.rows().size(), 1);
        QCOMPARE(store.rows().first().number, 1);
        QCOMPARE(QDir(storeFolder() + "/new").entryList(QDir::Files).size(), 1);
        QCOMPARE(QDir(storeFolder() + "/tmp").entryList(QDir::Files), QStringList());
    }
}

void TestCopiesDovecot::killedBetweenCopyAndDele_data()
{
    QTest::addColumn<bool>("lockstep");
    // With pipelining the client may have several commands under way when the first DELE shows up;
    // in lockstep it waits for each answer. The copy has to come first in both.
    QTest::newRow("pipelined") << false;
    QTest::newRow("lockstep") << true;
}

void TestCopiesDovecot::killedBetweenCopyAndDele()
{
    QFETCH(bool, lockstep);
    const QString user = newUser({m_spamA, m_ham, m_spamB});
    DeleteBarrier barrier(m_dovecot.host(), m_dovecot.port(), lockstep);
    QVERIFY(barrier.listen());
    // Created before the program starts, so the signal cannot be missed.
    QSignalSpy dele(&barrier, &DeleteBarrier::dele);

    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.remove("QUELLMAIL_PASSWORD");
    e.insert("XDG_CONFIG_HOME", m_home->path());
    e.insert("XDG_DATA_HOME", m_home->path() + "/data");
    p.setProcessEnvironment(e);
    p.start(QStringLiteral(QUELLMAIL_CLI), cleanArgs(user, barrier.port()));
    QVERIFY(p.waitForStarted(10000));
    // The wait runs this process's event loop, which the barrier needs to relay the session. The
    // blocking waits of QProcess do not turn that loop.
    QVERIFY(dele.wait(30000));
    // On Unix this is SIGKILL: the program gets no chance to tidy up, so what is found next is
    // what was already on disk.
    p.kill();
    QVERIFY(p.waitForFinished(10000));

    // Nothing was deleted on the server (no DELE reached it, no QUIT was sent).
    const QList<QByteArray> all{DovecotFixture::storedForm(m_spamA),
                                DovecotFixture::storedForm(m_ham),
                                DovecotFixture::storedForm(m_spamB)};
    QCOMPARE(m_dovecot.messages(user), all);
    // Every DELE had its copy first: a row per copy, a file per row, no half-written file.
    DeletedStore store(storeFolder());
    QString error;
    QVERIFY2(store.open(&error), qPrintable(error));
    const QList<DeletedRow> rows = store.rows();
    // One copy or two may have been finished when the kill came, so the number is left open; only
    // the agreement between rows and files is fixed.
    QVERIFY(!rows.isEmpty());
    QCOMPARE(QDir(storeFolder() + "/new").entryList(QDir::Files).size(), rows.size());
    QCOMPARE(QDir(storeFolder() + "/tmp").entryList(QDir::Files), QStringList());
    for (const DeletedRow &row : rows) {
        // Pending means that the copy is recorded but the outcome of the deletion is not known
        // yet, which is all the program could have written by then.
        QCOMPARE(row.outcome, DeletedRow::Outcome::Pending);
        QByteArray bytes;
        QVERIFY(store.messageBytes(row, &bytes, &error));
        QCOMPARE(bytes, wireForm(row.number == 1 ? m_spamA : m_spamB));
    }
}

void TestCopiesDovecot::lostAnswerToQuitIsSettledByTheNextRun_data()
{
    QTest::addColumn<bool>("forward"); // QUIT reached the server, which committed
    QTest::addColumn<bool>("kill");    // kill -9 of the client instead of a closed connection
    // Whether the server committed and how the program lost the answer are independent, so the
    // rows cover all four combinations.
    QTest::newRow("committed, answer lost") << true << false;
    QTest::newRow("not committed, answer lost") << false << false;
    QTest::newRow("committed, client killed before the answer") << true << true;
    QTest::newRow("not committed, client killed after sending QUIT") << false << true;
}

// QUIT went out and its answer never reached the program (lost, or the program killed before
// it): deleted or not, it cannot know, and says so (exit 9, rows "unknown"; after a kill the
// rows stay "pending"). The next run settles every such row by UIDL: gone from the listing,
// "deleted"; still there, "kept", and the message, spam still, is deleted with the copy kept
// the first time: no second copy, no second row (changed: rows stayed "pending" for ever, or
// the same messages were copied again).
void TestCopiesDovecot::lostAnswerToQuitIsSettledByTheNextRun()
{
    QFETCH(bool, forward);
    QFETCH(bool, kill);
    const QString user = newUser({m_spamA, m_ham, m_spamB});
    // When the program is to be killed, the barrier leaves its connection open; otherwise the
    // program could see the loss and end by itself before the signal.
    QuitBarrier barrier(m_dovecot.host(), m_dovecot.port(), forward, !kill);
    QVERIFY(barrier.listen());
    // The moment to wait for differs: with forward the server's answer, which proves that it has
    // committed, and otherwise the sight of QUIT.
    QSignalSpy reached(&barrier, forward ? &QuitBarrier::answered : &QuitBarrier::quitSeen);

    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.remove("QUELLMAIL_PASSWORD");
    e.insert("XDG_CONFIG_HOME", m_home->path());
    e.insert("XDG_DATA_HOME", m_home->path() + "/data");
    p.setProcessEnvironment(e);
    QSignalSpy finished(&p, &QProcess::finished);
    p.start(QStringLiteral(QUELLMAIL_CLI), cleanArgs(user, barrier.port()));
    QVERIFY(p.waitForStarted(10000));
    QVERIFY(reached.wait(30000));
    if (kill)
        p.kill();
    // The program may have ended while the test waited for the barrier, and the spy would then
    // wait for a second signal that does not come. Hence the count is looked at first.
    QVERIFY(finished.count() > 0 || finished.wait(30000));
    if (kill) {
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);
    } else {
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 9);
        const QByteArray out = p.readAllStandardOutput();
        QVERIFY2(out.contains("The answer to QUIT was lost: 2 deletion(s) may or may not have "
                              "been carried out."),
                 out);
        // No message may be announced as deleted while the outcome is open.
        QVERIFY2(!out.contains("deleted!"), out);
    }
    const QList<QByteArray> all{DovecotFixture::storedForm(m_spamA),
                                DovecotFixture::storedForm(m_ham),
                                DovecotFixture::storedForm(m_spamB)};
    QCOMPARE(m_dovecot.messages(user),
             forward ? QList<QByteArray>{DovecotFixture::storedForm(m_ham)} : all);
    QString error;
    QList<DeletedRow> rows;
    QStringList files;
    {
        DeletedStore store(storeFolder());
        QVERIFY2(store.open(&error), qPrintable(error));
        rows = store.rows();
        QCOMPARE(rows.size(), 2);
        for (const DeletedRow &row : rows)
            QCOMPARE(row.outcome,
                     kill ? DeletedRow::Outcome::Pending : DeletedRow::Outcome::Unknown);
        files = QDir(storeFolder() + "/new").entryList(QDir::Files);
        QCOMPARE(files.size(), 2);
    }

    // The same account: the same host text.
    const CliRun next = runCliInterrupted(
        QStringLiteral(QUELLMAIL_CLI), cleanArgs(user, barrier.port()), m_home->path(),
        m_home->path(), [] { return false; }, SIGINT);
    // The predicate given to this run is constantly false, so it asks for no interruption and the
    // program runs to its end. The session goes through the barrier again, as the host text with
    // its port is part of what identifies the account.
    QCOMPARE(next.exitCode, 0);
    QVERIFY2(next.err.contains(forward ? "2 carried out, 0 not" : "0 carried out, 2 not"),
             next.err);
    // Whichever way the first run ended, only the ham is left now: the spam was gone already or
    // has been deleted by this run.
    QCOMPARE(m_dovecot.messages(user), QList<QByteArray>{DovecotFixture::storedForm(m_ham)});
    DeletedStore store(storeFolder());
    QVERIFY2(store.open(&error), qPrintable(error));
    const QList<DeletedRow> settled = store.rows();
    QCOMPARE(settled.size(), 2);
    // The same names as before: no copy was added for a message that already had one, and none was
    // replaced. entryList() sorts by name, so the two lists can be compared directly.
    QCOMPARE(QDir(storeFolder() + "/new").entryList(QDir::Files), files);
    for (const DeletedRow &row : settled) {
        QCOMPARE(row.outcome, DeletedRow::Outcome::Deleted);
        QByteArray bytes;
        QVERIFY(store.messageBytes(row, &bytes, &error));
        // Rows are matched by UIDL and not by position or number, since a later run may list or
        // number them differently. The first run's number tells which message a UIDL belongs to: 1
        // is the first spam message, otherwise it is the second.
        QCOMPARE(bytes, wireForm(row.uidl == rows.first().uidl
                                     ? (rows.first().number == 1 ? m_spamA : m_spamB)
                                     : (rows.first().number == 1 ? m_spamB : m_spamA)));
    }
}

void TestCopiesDovecot::restoreIntoAServedMaildirReadsBackByteForByte()
{
    // This message is chosen for its leading dots: a restore that doubled or dropped one would
    // show in the bytes read back.
    const QString from = newUser({m_spamB});
    QVERIFY(cli(cleanArgs(from)).exitCode == 0);
    QCOMPARE(m_dovecot.messages(from), QList<QByteArray>());
    const QString to = newUser({});
    const QString maildir = m_dovecot.maildir(to);
    DeletedStore store(storeFolder());
    QString error;
    QVERIFY(store.open(&error));
    // The home is new and one message was deleted, so the first row is the only one.
    const qint64 id = store.rows().first().id;

    const CliRun r = cli({"deleted", "restore", QString::number(id), "--maildir", maildir});
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    // The server runs as its own user when the tests run as root: the file is handed over
    // as the fixture hands over its own.
    struct stat dir;
    // The owner of new/ as the fixture set it up is the user Dovecot reads the mailbox with, so
    // the restored file gets the same owner and group.
    QCOMPARE(::stat(QFile::encodeName(maildir + "/new").constData(), &dir), 0);
    for (const QString &name : QDir(maildir + "/new").entryList(QDir::Files))
        QCOMPARE(::chown(QFile::encodeName(maildir + "/new/" + name).constData(), dir.st_uid,
                         dir.st_gid),
                 0);

    RawPop3 pop(m_dovecot.host(), m_dovecot.port());
    QVERIFY(pop.connected());
    // The server's greeting has to be read before the first command, or each reply would be taken
    // for the one before it.
    QVERIFY(pop.line().startsWith("+OK"));
    QVERIFY(pop.command("USER " + to.toUtf8()).startsWith("+OK"));
    QVERIFY(pop.command("PASS " + Password.toUtf8()).startsWith("+OK"));
    const QByteArray reply = pop.reply("RETR 1");
    QVERIFY2(reply.startsWith("+OK"), reply);
    // The status line is cut off and the rest compared as it came over the wire, still with
    // doubled dots: the body line "..two dots" travels with three.
    QCOMPARE(reply.mid(reply.indexOf('\n') + 1), DovecotFixture::retrReply(m_spamB));
    pop.command("QUIT");
}

void TestCopiesDovecot::restoreIntoAnMboxParsesWithPython()
{
    const QString user = newUser({m_spamA, m_spamB});
    QVERIFY(cli(cleanArgs(user)).exitCode == 0);
    const QString mbox = m_home->filePath("inbox.mbox");
    DeletedStore store(storeFolder());
    QString error;
    QVERIFY(store.open(&error));
    // The ids are passed in the store's order, newest first, and the mbox file has to keep that
    // order.
    QStringList args{"deleted", "restore"};
    for (const DeletedRow &row : store.rows())
        args << QString::number(row.id);
    args << "--mbox" << mbox;
    const CliRun r = cli(args);
    QVERIFY2(r.exitCode == 0, r.out + r.err);

    QProcess python;
    // Python's own mailbox module reads the file, so the format is judged by an independent reader
    // and not by the code that wrote it. JSON carries subject and body back without trouble over
    // line ends.
    python.start("python3", {"-c",
                             "import mailbox, json, sys\n"
                             "print(json.dumps([[m['Subject'], m.get_payload()]\n"
                             "                  for m in mailbox.mbox(sys.argv[1])]))\n",
                             mbox});
    // Also false if python3 cannot be started, so the test needs it installed.
    QVERIFY(python.waitForFinished(30000));
    QCOMPARE(python.exitCode(), 0);
    const QJsonArray parsed = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    QCOMPARE(parsed.size(), 2);
    // Newest first: message two, then one; a body line "From " comes back quoted.
    QCOMPARE(parsed[0].toArray()[0].toString(), QStringLiteral("two"));
    // The quoting mark stays, as Python does not remove it. The two dots are back to two, and the
    // line ends are plain line feeds, as usual in an mbox file.
    QCOMPARE(parsed[0].toArray()[1].toString(), QStringLiteral(">From the top\n..two dots\nend\n"));
    QCOMPARE(parsed[1].toArray()[0].toString(), QStringLiteral("one"));
    QCOMPARE(parsed[1].toArray()[1].toString(), QStringLiteral("Buy.\n.dot line\n"));
}

// A QCoreApplication without a GUI is enough: it supplies the event loop for the barriers and the
// spies and needs no display.
QTEST_GUILESS_MAIN(TestCopiesDovecot)
#include "tst_copiesdovecot.moc"
