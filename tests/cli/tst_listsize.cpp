// quellmail-cli list and size, the built program against a real Dovecot POP3 server.
#include "dovecotfixture.h"
#include "scriptedserver.h"
#include "sizedmessage.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString Password = QStringLiteral("pa ss");

// A message whose size as the server reports it is exactly `octets`.
QByteArray messageOfSize(const QByteArray &from, const QByteArray &subject, qint64 octets)
{
    QByteArray head = "Return-Path: <b@relay.example>\r\n";
    if (!from.isEmpty())
        head += "From: " + from + "\r\n";
    if (!subject.isEmpty())
        head += "Subject: " + subject + "\r\n";
    return sizedMessage(head + "\r\n", octets);
}

struct Result
{
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

class TestListSize : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(QFile::exists(QStringLiteral(QUELLMAIL_CLI)));
        // Users exist before the server starts: a passwd-file changed twice within a second
        // may not be read again.
        for (int i = 1; i <= 16; ++i)
            QVERIFY(m_dovecot.addUser(QStringLiteral("size%1").arg(i), Password));
        QString error;
        QVERIFY2(m_dovecot.start(&error), qPrintable(error));
        QVERIFY(m_dir.isValid());
        m_passwordPath = m_dir.filePath(QStringLiteral("password"));
        QFile pw(m_passwordPath);
        QVERIFY(pw.open(QIODevice::WriteOnly));
        pw.write(Password.toUtf8() + "\n");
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
        QTest::newRow("escape, bell, tab")
            << QByteArray("\x1b[31mEvil\x07\t<e@x.org>") << QByteArray("a\tb")
            << QStringLiteral("From: ?[31mEvil? <e@x.org>\tSubject: a b");
        QTest::newRow("C1 CSI and OSC in UTF-8")
            << QByteArray("\xc2\x9b"
                          "2J<e@x.org>")
            << QByteArray("\xc2\x9d"
                          "0;pwned\xc2\x9c")
            << QStringLiteral("From: ?2J<e@x.org>\tSubject: ?0;pwned?");
        QTest::newRow("bidi override and isolate")
            << QByteArray("Bank \xe2\x80\xae<e@x.org>")
            << QByteArray("pay\xe2\x81\xa6 now\xe2\x80\x8f")
            << QStringLiteral("From: Bank ?<e@x.org>\tSubject: pay? now?");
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
        const QList<QByteArray> mailbox{messageOfSize("A", "a", 102400),
                                        messageOfSize("B", "b", 102399),
                                        messageOfSize("C", "c", 300000)};
        for (const QByteArray &m : mailbox)
            QVERIFY(DovecotFixture::wireSize(m) == m.size());
        const QString user = newUser(mailbox);
        const QStringList args{"size",         "--host",  host(), "--user", user, "--password-file",
                               m_passwordPath, "--limit", "0100"};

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
        QCOMPARE(m_dovecot.messages(user),
                 QList<QByteArray>{DovecotFixture::storedForm(mailbox[1])});
    }

    void limitZeroDeletesEverything()
    {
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
        QVERIFY2(!r.out.contains(QStringLiteral("deleted")), qPrintable(r.out));
        QCOMPARE(server.committedQuits(), 0);
        QCOMPARE(server.remaining().size(), 3);
        QVERIFY(server.commands().contains(refused == "QUIT lower" ? QByteArray("QUIT") : refused));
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
        server.on("DELE 2", ScriptedServer::raw("-err not now\r\n"));
        QVERIFY(server.listen());
        const Result r = run({"size", "--host", server.hostText(), "--user", "user",
                              "--password-file", m_scriptedPasswordPath, "--limit", "0"},
                             false);
        QCOMPARE(r.exitCode, 7);
        QVERIFY2(r.out.contains(QStringLiteral("Message 2 (3 KB) not deleted (server: not now)")),
                 qPrintable(r.out));
        QVERIFY2(r.out.endsWith(QStringLiteral("Done. 2 msgs deleted.\n")), qPrintable(r.out));
        QCOMPARE(server.committedQuits(), 1);
        QCOMPARE(server.remaining(), QList<QByteArray>{mailbox[1]});
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("size without limit")
            << QStringList{"size", "--host", "127.0.0.1", "--user", "u"};
        QTest::newRow("limit with a blank")
            << QStringList{"size", "--host", "127.0.0.1", "--user", "u", "--limit", "1 0"};
        QTest::newRow("negative limit")
            << QStringList{"size", "--host", "127.0.0.1", "--user", "u", "--limit", "-5"};
        QTest::newRow("list without host") << QStringList{"list", "--user", "u"};
        QTest::newRow("bad host") << QStringList{"list", "--host", "h:0", "--user", "u"};
        QTest::newRow("stray argument")
            << QStringList{"list", "--host", "127.0.0.1", "--user", "u", "extra"};
    }
    void usageErrors()
    {
        QFETCH(QStringList, args);
        const Result r = run(args + QStringList{"--password-file", m_passwordPath});
        QCOMPARE(r.exitCode, 2);
        QVERIFY(!r.err.isEmpty());
        QVERIFY(r.out.isEmpty());
    }

private:
    QString host() const
    {
        return QStringLiteral("127.0.0.1:") + QString::number(m_dovecot.port());
    }
    QString newUser(const QList<QByteArray> &messages)
    {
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
        env.remove(QStringLiteral("QUELLMAIL_PASSWORD"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        p.setProcessEnvironment(env);
        // The server's certificate is self-signed: trusted through --ca-file.
        QStringList all = args;
        if (caFile && args.contains(QStringLiteral("--host")))
            all << QStringLiteral("--ca-file") << m_dovecot.certificatePath();
        p.start(QStringLiteral(QUELLMAIL_CLI), all);
        Result r;
        QDeadlineTimer deadline(60000);
        while (p.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(5);
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
        r.err = QString::fromLocal8Bit(p.readAllStandardError());
        return r;
    }

    DovecotFixture m_dovecot;
    QTemporaryDir m_dir;
    QString m_passwordPath;
    QString m_scriptedPasswordPath;
    int m_users = 0;
};

QTEST_GUILESS_MAIN(TestListSize)
#include "tst_listsize.moc"
