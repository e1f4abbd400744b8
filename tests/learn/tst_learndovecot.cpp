// The learned score in a real clean against Dovecot, through the built quellmail-cli: shown
// but not acted on until turned on, then deleting what the list does not name once trained on
// similar mail, never a trusted sender; a restore teaches it the message was wanted.

#include "clirun.h"
#include "dovecotfixture.h"
#include "learnsamples.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString User = QStringLiteral("learner");
const QString Password = QStringLiteral("learner-secret");

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The mailbox: 1 spam no entry names, 2 the same kind of mail from a trusted sender, 3 wanted.
QByteArray message(int n)
{
    const QByteArray header = n == 1   ? LearnSamples::spam(300)
                              : n == 2 ? LearnSamples::spam(307) // deals307@offers-1.example
                                       : LearnSamples::ham(300);
    return header + "\r\nBody " + QByteArray::number(n) + "\r\n";
}

} // namespace

class TestLearnDovecot : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void scoreIsShownUntilTurnedOn();
    void notReadyActsOnNothing();
    void turnedOnDeletesWhatTheListDoesNotName();

private:
    CliRun cli(const QStringList &args)
    {
        return runCli(QStringLiteral(QUELLMAIL_CLI), args, m_config->path(), m_dir.path());
    }
    QStringList account() const
    {
        return {"--host",          QStringLiteral("127.0.0.1:%1").arg(m_dovecot.port()),
                "--user",          User,
                "--password-file", m_dir.filePath("password"),
                "--ca-file",       m_dovecot.certificatePath(),
                "--list",          m_dir.filePath("Spamers.txt")};
    }
    // Teaches the score n spam and n wanted messages of the samples' kinds.
    void train(int n)
    {
        QByteArray spam, ham;
        for (int i = 0; i < n; ++i) {
            spam += "From x@example.org  Thu Aug 22 12:36:23 2002\n" + LearnSamples::spam(i) +
                    "\nbody\n\n";
            ham += "From y@example.org  Thu Aug 22 12:36:23 2002\n" + LearnSamples::ham(i) +
                   "\nbody\n\n";
        }
        QVERIFY(writeFile(m_config->filePath("spam.mbox"), spam));
        QVERIFY(writeFile(m_config->filePath("ham.mbox"), ham));
        QCOMPARE(cli({"learn", "spam", m_config->filePath("spam.mbox")}).exitCode, 0);
        QCOMPARE(cli({"learn", "ham", m_config->filePath("ham.mbox")}).exitCode, 0);
    }
    double scoreOf(const QByteArray &header)
    {
        const QString path = m_config->filePath("probe.eml");
        if (!writeFile(path, header + "\r\nbody\r\n"))
            return -1;
        const CliRun r = cli({"learn", "score", path});
        return r.exitCode == 0 ? r.out.split('\t').value(0).toDouble() : -1;
    }

    DovecotFixture m_dovecot;
    QTemporaryDir m_dir;
    std::unique_ptr<QTemporaryDir> m_config;
};

void TestLearnDovecot::initTestCase()
{
    QVERIFY(QFile::exists(QStringLiteral(QUELLMAIL_CLI)));
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(m_dovecot.start(&error), qPrintable(error));
    // A trusted entry for message 2's sender, and an entry that names none of the messages.
    QVERIFY(writeFile(m_dir.filePath("Spamers.txt"),
                      "*deals307@offers-1.example\r\nnowhere.example\r\n"));
    QVERIFY(writeFile(m_dir.filePath("password"), Password.toUtf8() + "\n"));
}

void TestLearnDovecot::init()
{
    m_config = std::make_unique<QTemporaryDir>();
    QVERIFY(m_config->isValid());
    QVERIFY(m_dovecot.addUser(User, Password));
    QDir(m_dovecot.maildir(User) + "/new").removeRecursively();
    QDir(m_dovecot.maildir(User) + "/cur").removeRecursively();
    QDir().mkpath(m_dovecot.maildir(User) + "/new");
    QVERIFY(m_dovecot.addUser(User, Password)); // hands the new folder to the server's user
    for (int n = 1; n <= 3; ++n)
        QVERIFY(m_dovecot.addMessage(User, message(n)));
}

void TestLearnDovecot::scoreIsShownUntilTurnedOn()
{
    train(25);
    // Ready, but not turned on: the spam is named "probably spam" and kept.
    const CliRun r = cli(QStringList{"clean"} + account() + QStringList{"--verbose"});
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY2(r.out.contains("1 keep [probably spam: learned score "), r.out);
    QVERIFY2(r.out.contains("1 msg(s) probably spam by the learned score, kept"), r.out);
    QVERIFY2(r.out.contains("2 keep [trusted entry \"*deals307@offers-1.example\"]"), r.out);
    QVERIFY2(r.out.contains("3 keep [no rule or entry]"), r.out);
    QCOMPARE(m_dovecot.messages(User).size(), 3);
}

void TestLearnDovecot::notReadyActsOnNothing()
{
    // Fewer than 20 decisions of each kind: turned on, it still deletes nothing.
    train(10);
    const CliRun r = cli(QStringList{"clean"} + account() + QStringList{"--learned", "--verbose"});
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY2(r.out.contains("1 keep [probably spam: learned score "), r.out);
    QCOMPARE(m_dovecot.messages(User).size(), 3);
}

void TestLearnDovecot::turnedOnDeletesWhatTheListDoesNotName()
{
    train(25);
    const CliRun r = cli(QStringList{"clean"} + account() + QStringList{"--learned", "--verbose"});
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY2(r.out.contains("1 delete [learned score "), r.out);
    // The trusted sender is kept whatever the score says of the same kind of mail.
    QVERIFY2(r.out.contains("2 keep [trusted entry \"*deals307@offers-1.example\"]"), r.out);
    QVERIFY2(r.out.contains("Done. 1 msgs deleted."), r.out);
    QCOMPARE(m_dovecot.messages(User), (QList<QByteArray>{DovecotFixture::storedForm(message(2)),
                                                          DovecotFixture::storedForm(message(3))}));

    // Copied first, its log row carrying the score and its strongest tokens.
    const CliRun log = cli({"deleted", "list"});
    QVERIFY2(log.exitCode == 0, log.err);
    QCOMPARE(log.out.count('\n'), 1);
    QVERIFY2(log.out.contains("learned score 1.000 (") || log.out.contains("learned score 0.99"),
             log.out);
    QVERIFY2(log.out.contains("\tdeleted\twhole\t"), log.out);
    const qint64 id = log.out.split('\t').value(0).trimmed().toLongLong();
    QVERIFY(id > 0);

    // The score's own deletion is not learned; a restore teaches it the message was wanted,
    // and the next mail from that sender through that relay scores lower.
    QVERIFY2(cli({"learn", "stats"}).out.contains("decisions: 25 spam, 25 wanted"),
             cli({"learn", "stats"}).out);
    const QByteArray next =
        "Return-Path: <bounce300@offers-0.example>\r\n"
        "Received: from bulk300.offers.example (unknown [203.0.113.30])\r\n"
        "\tby mx.provider.example (8.11.6/8.11.6) with SMTP id Q9; Tue, 14 May 2002 08:00:57 "
        "+0100\r\n"
        "From: \"Best Deals\" <deals300@offers-0.example>\r\n"
        "To: devel@lists.project.example\r\n"
        "Subject: Re: [devel] build fails 77\r\n"
        "Date: Fri, 9 Aug 2002 15:04:07 +0100\r\n"
        "Message-ID: <2002.GA77@university.example>\r\n"
        "User-Agent: Mutt/1.4i\r\n";
    const double before = scoreOf(next);
    QVERIFY(QDir().mkpath(m_config->filePath("restored")));
    const CliRun restore =
        cli({"deleted", "restore", QString::number(id), "--to", m_config->filePath("restored")});
    QVERIFY2(restore.exitCode == 0, restore.out + restore.err);
    QVERIFY2(cli({"learn", "stats"}).out.contains("decisions: 25 spam, 26 wanted"),
             cli({"learn", "stats"}).out);
    const double after = scoreOf(next);
    QVERIFY2(after >= 0 && after < before,
             qPrintable(QStringLiteral("before %1, after %2").arg(before).arg(after)));
    // Put back on the server, the restored message itself is kept.
    QVERIFY(m_dovecot.addMessage(User, message(1)));
    const CliRun again =
        cli(QStringList{"clean"} + account() + QStringList{"--learned", "--verbose"});
    QVERIFY2(again.exitCode == 0, again.out + again.err);
    QVERIFY2(again.out.contains("3 keep [no rule or entry]"), again.out);
    QCOMPARE(m_dovecot.messages(User).size(), 3);
}

QTEST_GUILESS_MAIN(TestLearnDovecot)
#include "tst_learndovecot.moc"
