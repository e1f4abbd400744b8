// A mailbox of 70,000 messages on a real Dovecot: every message is examined, listed and counted,
// also past 65,535, the highest number a 16-bit count holds.
#include "cleantoend.h"
#include "clirun.h"
#include "dovecotfixture.h"

#include "filter/cleanrun.h"
#include "filter/cleanui.h"
#include "filter/spammerlist.h"
#include "pop3client.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A count kept in 16 bits would wrap to 70000 - 65536 = 4464, so a comparison with this total
// exposes it.
constexpr int Total = 70000;
const QString kUser = QStringLiteral("big");
const QString kPassword = QStringLiteral("big-pass");

// Spam on both sides of 65,535 and at the very end; one trusted sender above it.
const QList<int> kSpam{3, 40000, 65535, 65536, 65537, 69999, 70000};
// Must stay out of kSpam, because message() looks there first. It shares the spam domain, so an
// entry for the whole domain would catch it too unless the list excepts the address.
constexpr int Trusted = 68000;

// Builds message i from its number alone, so a test can rebuild any message for comparison instead
// of keeping 70,000 copies. The number also goes into the subject, the Message-ID and the body,
// which makes the messages differ from one another.
QByteArray message(int i)
{
    const QByteArray n = QByteArray::number(i);
    QByteArray from = "friend" + n + "@ok.example";
    if (kSpam.contains(i))
        from = "offers" + n + "@bulk-sender.example";
    else if (i == Trusted)
        from = "vip@bulk-sender.example";
    return "From: <" + from + ">\r\nTo: me@local\r\nSubject: Message " + n + "\r\nMessage-ID: <" +
           n + "@relay.example>\r\n\r\nBody " + n + "\r\n";
}

// Keeps what the cleaning test checks afterwards and ignores the other calls. Status lines, errors
// and messages share one list in call order, so a failed check can print the whole course of the
// run.
class CountingUi : public CleanUi
{
public:
    QStringList statuses;
    // Starts at -1, so a run that never sets a maximum cannot match an expected count.
    int progressMaximum = -1;
    int highestPosition = 0;
    int examined = 0;
    void setStatus(const QString &t) override { statuses << t; }
    void setTooltip(const QString &) override {}
    void setProgressMinimum(int) override {}
    void setProgressMaximum(int v) override { progressMaximum = v; }
    // Keeps the highest value seen, so a later call with a smaller position does not lower it.
    void setProgressPosition(int v) override { highestPosition = std::max(highestPosition, v); }
    void showError(const QString &t) override { statuses << "error: " + t; }
    void showMessage(const QString &t) override { statuses << "message: " + t; }
    bool confirm(const QString &) override { return true; }
    void clearSenders() override {}
    void recordSender(const QByteArray &, const QByteArray &) override {}
    void showSendersList() override {}
    void betweenMessages() override {}
    // Counts calls and not distinct numbers: a message reported twice raises the count by two.
    void messageExamined(int, const MatchResult &, const QByteArray &) override { ++examined; }
};

} // namespace

// The slots share one mailbox and Qt Test runs them in the order declared here. The cleaning test
// must stay last because it deletes messages, while the two before it expect all 70,000.
class TestLargeMailbox : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void listsAndIdsCoverEveryMessage();
    void cliListAndSizeSeeEveryMessage();
    void cleanDeletesSpamPastTheSixteenBitCount();

private:
    DovecotFixture m_dovecot;
};

void TestLargeMailbox::initTestCase()
{
    QVERIFY(m_dovecot.addUser(kUser, kPassword));
    // Counts from 1 like POP3, and stores in ascending order, since the tests expect message
    // number n on the server to be message(n). QFAIL returns from the function at the first
    // message that cannot be stored.
    for (int i = 1; i <= Total; ++i) {
        if (!m_dovecot.addMessage(kUser, message(i)))
            QFAIL(qPrintable(QStringLiteral("cannot store message %1").arg(i)));
    }
    QString error;
    QVERIFY2(m_dovecot.start(&error), qPrintable(error));
}

void TestLargeMailbox::listsAndIdsCoverEveryMessage()
{
    Pop3Client client;
    client.Host = QStringLiteral("127.0.0.1:%1").arg(m_dovecot.port());
    client.UserId = kUser;
    client.Passwd = kPassword;
    client.setTimeout(120000); // the first login indexes the whole maildir
    TlsTrust trust;
    trust.caFile = m_dovecot.certificatePath();
    client.setTrust(trust);
    client.Connect();
    QVERIFY(!client.Failed);
    QVERIFY(client.Login());
    client.CountNewMessages();
    QCOMPARE(client.MsgCount, Total);
    QMap<int, qint64> sizes;
    QMap<int, QByteArray> ids;
    client.ListSizesAndIds(&sizes, &ids);
    // The map is keyed by message number. If numbers wrapped at 16 bits, 65537 would overwrite
    // entry 1, and the map would end up smaller than the total.
    QCOMPARE(sizes.size(), Total);
    QCOMPARE(sizes.lastKey(), Total);
    QCOMPARE(sizes.value(Total), DovecotFixture::wireSize(message(Total)));
    QCOMPARE(ids.size(), Total);
    // A set drops duplicates, so an equal size proves that no two messages were given the same id.
    QCOMPARE(QSet<QByteArray>(ids.cbegin(), ids.cend()).size(), Total);
    QCOMPARE(client.RetrieveHeader(Total), "\n" + DovecotFixture::topReply(message(Total), 0));
    client.Quit();
    QVERIFY(!client.Failed);
}

void TestLargeMailbox::cliListAndSizeSeeEveryMessage()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The password is handed over in the environment entry, not among the arguments, and the
    // configuration lies in the temporary directory.
    const CliRun r =
        runCli(QStringLiteral(QUELLMAIL_CLI),
               {QStringLiteral("list"), QStringLiteral("--host"),
                QStringLiteral("127.0.0.1:%1").arg(m_dovecot.port()), QStringLiteral("--user"),
                kUser, QStringLiteral("--ca-file"), m_dovecot.certificatePath()},
               dir.filePath(QStringLiteral("config")), dir.path(), {},
               {QStringLiteral("QUELLMAIL_PASSWORD=") + kPassword}, 240000);
    QVERIFY2(r.exitCode == 0, r.err.constData());
    // Trimming removes the final line break, which would otherwise yield an empty extra element
    // and a count one too high.
    const QList<QByteArray> lines = r.out.trimmed().split('\n');
    QCOMPARE(lines.size(), Total);
    QVERIFY2(lines.last().startsWith("70000\t"), lines.last().constData());
    // Number 70000 is in kSpam, so its sender is the bulk one and not friend70000.
    QVERIFY2(lines.last().contains("offers70000@bulk-sender.example"), lines.last().constData());

    // A limit of 0 selects all messages, and the dry run leaves them in place for the cleaning
    // test that follows.
    const CliRun size =
        runCli(QStringLiteral(QUELLMAIL_CLI),
               {QStringLiteral("size"), QStringLiteral("--limit"), QStringLiteral("0"),
                QStringLiteral("--dry-run"), QStringLiteral("--host"),
                QStringLiteral("127.0.0.1:%1").arg(m_dovecot.port()), QStringLiteral("--user"),
                kUser, QStringLiteral("--ca-file"), m_dovecot.certificatePath()},
               dir.filePath(QStringLiteral("config")), dir.path(), {},
               {QStringLiteral("QUELLMAIL_PASSWORD=") + kPassword}, 240000);
    QVERIFY2(size.exitCode == 0, size.err.constData());
    // The message is far shorter than 1024 bytes, hence 0 KB; it must still be selected at a limit
    // of 0.
    QVERIFY(size.out.contains("Message 70000 (0 KB) would be deleted\n"));
    QVERIFY2(size.out.contains("Dry run: 70000 msgs would be deleted.\n"),
             size.out.right(200).constData());
}

void TestLargeMailbox::cleanDeletesSpamPastTheSixteenBitCount()
{
    SpammerList list;
    // The first entry covers the whole domain; the one with the asterisk keeps vip out of it.
    list.replaceAll({"bulk-sender.example", "*vip@bulk-sender.example"});
    Pop3Client client;
    client.setTimeout(120000);
    CountingUi ui;
    // Declared after the client and the front end it works with, so it is destroyed before them.
    CleanRun run(client.session(), ui);
    CleanAccount account;
    account.host = QStringLiteral("127.0.0.1:%1").arg(m_dovecot.port());
    account.user = kUser;
    account.password = kPassword;
    account.trust.caFile = m_dovecot.certificatePath();

    QCOMPARE(cleanToEnd(run, account, list, {}), CleanRun::Result::Completed);
    QCOMPARE(ui.examined, Total);
    QCOMPARE(ui.progressMaximum, Total);
    QCOMPARE(ui.highestPosition, Total);
    // The new count depends on what earlier sessions read (LAST); the total is the point here.
    QVERIFY2(!ui.statuses
                  .filter(QRegularExpression(
                      QStringLiteral("^You have \\d+ new msg\\(s\\) of %1$").arg(Total)))
                  .isEmpty(),
             qPrintable(ui.statuses.join(" | ")));
    QCOMPARE(run.deletedCount(), int(kSpam.size()));
    QVERIFY2(ui.statuses.contains(QStringLiteral("message: Your mailbox is cleaned! %1 spam "
                                                 "messages deleted!")
                                      .arg(kSpam.size())),
             qPrintable(ui.statuses.join(" | ")));

    const QList<QByteArray> left = m_dovecot.messages(kUser);
    // Seven spam numbers leave 70000 - 7 = 69993 messages. The count alone would not show that the
    // right ones went, so the checks below look at the contents.
    QCOMPARE(left.size(), Total - int(kSpam.size()));
    for (const int n : kSpam)
        QVERIFY2(!left.contains(DovecotFixture::storedForm(message(n))),
                 qPrintable(QStringLiteral("spam message %1 is still there").arg(n)));
    QVERIFY(left.contains(DovecotFixture::storedForm(message(Trusted))));
    // An ordinary message right below spam number 65535: a deletion off by one would take it.
    QVERIFY(left.contains(DovecotFixture::storedForm(message(65534))));
}

QTEST_GUILESS_MAIN(TestLargeMailbox)
#include "tst_largemailbox.moc"
