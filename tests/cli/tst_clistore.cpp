// quellmail-cli on the store the window writes: stored accounts, --all, the default account,
// the work directory's list, the trusted certificate pins, and `accounts`. The built program
// against a real Dovecot POP3 server.
#include "accountsteps.h"
#include "clirun.h"
#include "dovecotfixture.h"
#include "platform/machinekey.h"
#include "settings/accounts.h"
#include "settings/certificates.h"
#include "settings/options.h"
#include "storefixture.h"

#include <QtTest>

namespace {

// Joins header lines with CRLF and makes the Message-ID from a hash of sender plus subject. Two
// messages with the same sender and subject therefore share an ID, so a test that needs distinct
// messages must vary one of the two.
QByteArray message(const QByteArray &from, const QByteArray &subject)
{
    return "From: " + from + "\r\nTo: someone@local\r\nSubject: " + subject + "\r\nMessage-ID: <" +
           QByteArray::number(qHash(from + subject)) + "@relay.example>\r\n\r\nBody.\r\n";
}

using Result = CliRun;

} // namespace

// One Dovecot server and one work folder serve the whole run, while init() gives each test a new
// settings store and refills both mailboxes. The tests change the store in this process and then
// start the CLI as a separate process on the same configuration folder.
class TestCliStore : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup() { m_store.reset(); }

    void allCleansEveryStoredAccount();
    void defaultAndNamedAccount();
    void pinIsNeededAndUsed();
    void listsAccountsWithoutPasswords();
    void damagedAccountIsSkipped();
    void storedTextIsCappedAndPlain();
    void repeatedCleanReadsOnlyNewHeaders();

private:
    // This member hides the free function of the same name, so its body has to call that one with
    // a leading `::`.
    Result runCli(const QStringList &args);
    // Host and port in one text. The accounts are saved with it, the pin is stored under it and
    // the CLI prints it, so these uses must keep the same spelling.
    QString plainHost() const { return QStringLiteral("127.0.0.1:%1").arg(m_dovecot.port()); }
    // Not part of init(): pinIsNeededAndUsed() has to begin without a pin. A test that expects a
    // clean to reach the mailbox calls this first.
    void pinServer()
    {
        Certificates::setTrustedFingerprint(plainHost(), m_dovecot.certificateSha256());
    }

    DovecotFixture m_dovecot;
    std::unique_ptr<StoreFixture> m_store;
    QTemporaryDir m_work;
};

// Runs once before the tests. A failed check here, such as a missing CLI binary or a server that
// does not start, makes Qt Test skip them all.
void TestCliStore::initTestCase()
{
    QVERIFY(QFile::exists(QStringLiteral(QUELLMAIL_CLI)));
    QString error;
    QVERIFY2(m_dovecot.start(&error), qPrintable(error));
    // The spam list has the single entry spam.example, which matches one of the two messages
    // init() delivers to each user. The local QFile is flushed and closed at the end of this
    // function, before a CLI process reads it.
    QFile list(m_work.filePath(QStringLiteral("Spamers.txt")));
    QVERIFY(list.open(QIODevice::WriteOnly));
    list.write("spam.example\r\n");
}

// Resets both sides of a test: ann and bob each get one spam message and one from a friend, and
// the new store gets three accounts.
void TestCliStore::init()
{
    m_store = std::make_unique<StoreFixture>();
    for (const QString &user : {QStringLiteral("ann"), QStringLiteral("bob")}) {
        QVERIFY(m_dovecot.addUser(user, user + QStringLiteral(" pw")));
        // A message a mail server has seen moves from new/ to cur/, so both folders are emptied.
        // Leftovers from an earlier test would break the exact message counts.
        QDir(m_dovecot.maildir(user) + QStringLiteral("/new")).removeRecursively();
        QDir(m_dovecot.maildir(user) + QStringLiteral("/cur")).removeRecursively();
        QDir().mkpath(m_dovecot.maildir(user) + QStringLiteral("/new"));
        QVERIFY(m_dovecot.addUser(user, user + QStringLiteral(" pw"))); // makes cur/ and tmp/ again
        QVERIFY(m_dovecot.addMessage(user,
                                     message("S <s@spam.example>", "Offer for " + user.toUtf8())));
        QVERIFY(m_dovecot.addMessage(user, message("F <f@friend.org>", "Hello")));
    }
    // The window's store: WorkDir with the list, and accounts saved under this machine's key.
    const QString key = machineKeyText();
    Options::setText(Options::kWorkDir, QDir::toNativeSeparators(m_work.path()));
    saveAccountNow(QStringLiteral("Ann"),
                   {plainHost(), QStringLiteral("ann"), QStringLiteral("ann pw")}, key);
    saveAccountNow(QStringLiteral("Bob"),
                   {plainHost(), QStringLiteral("bob"), QStringLiteral("bob pw")}, key);
    // An account without a password, and with a user the server was not given. It is the
    // incomplete account that --all skips, that --account refuses and that the listing shows as
    // having no password.
    saveAccountNow(QStringLiteral("Empty"), {plainHost(), QStringLiteral("carol"), QString()}, key);
}

Result TestCliStore::runCli(const QStringList &args)
{
    // Not the work directory: the list must come from the stored WorkDir.
    return ::runCli(QStringLiteral(QUELLMAIL_CLI), args, m_store->configHome(),
                    m_store->configHome());
}

void TestCliStore::allCleansEveryStoredAccount()
{
    // Without the pin the CLI would stop at the certificate, as pinIsNeededAndUsed() shows.
    pinServer();
    const Result r = runCli({QStringLiteral("clean"), QStringLiteral("--all")});
    // The skipped account Empty does not count as a failure: the exit code stays 0.
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    const QByteArray expectedStart = "Account Ann (" + plainHost().toUtf8() + ")\n";
    QVERIFY2(r.out.startsWith(expectedStart), r.out);
    QVERIFY(r.out.indexOf("Account Ann") < r.out.indexOf("Account Bob"));
    QVERIFY(r.out.indexOf("Account Bob") < r.out.indexOf("Account Empty"));
    // Ann and Bob each hold one spam message, so the line appears twice. Empty is skipped before
    // it gets a result line.
    QCOMPARE(r.out.count("Done. 1 msgs deleted."), 2);
    QVERIFY(r.out.contains("Account Empty (" + plainHost().toUtf8() +
                           ")\n  skipped: host, user or password is empty\n"));
    for (const QString &user : {QStringLiteral("ann"), QStringLiteral("bob")}) {
        const QList<QByteArray> left = m_dovecot.messages(user);
        QCOMPARE(left.size(), 1);
        QVERIFY(left.first().contains("From: F <f@friend.org>"));
    }
    QVERIFY(!r.out.contains("ann pw") && !r.err.contains("ann pw"));
}

void TestCliStore::defaultAndNamedAccount()
{
    pinServer();
    // The index counts from 0 in the order Ann, Bob, Empty.
    Accounts::setDefaultAccountIndex(1); // Bob
    Result r = runCli({QStringLiteral("clean")});
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QCOMPARE(m_dovecot.messages(QStringLiteral("bob")).size(), 1);
    // Ann still has both messages, so a clean without an account name touched the default account
    // and not its neighbour.
    QCOMPARE(m_dovecot.messages(QStringLiteral("ann")).size(), 2);

    // Bob is still the default here, so --account has to override it. The dry run reports one spam
    // message and leaves the count at 2.
    r = runCli({QStringLiteral("clean"), QStringLiteral("--account"), QStringLiteral("Ann"),
                QStringLiteral("--dry-run")});
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY(r.out.contains("Dry run: 1 spam msgs found, none deleted."));
    QCOMPARE(m_dovecot.messages(QStringLiteral("ann")).size(), 2);

    // The same incomplete account that --all passes over with exit code 0 is a usage error when it
    // is asked for by name.
    r = runCli({QStringLiteral("clean"), QStringLiteral("--account"), QStringLiteral("Empty")});
    QCOMPARE(r.exitCode, 2);
    QVERIFY(r.err.contains("has an empty host, user or password"));
    r = runCli({QStringLiteral("clean"), QStringLiteral("--account"), QStringLiteral("Nobody")});
    QCOMPARE(r.exitCode, 2);
    QVERIFY(r.err.contains("no stored account \"Nobody\""));

    // Three accounts are stored, so index 7 points at none of them. The CLI must report that and
    // not fall back to another account.
    Accounts::setDefaultAccountIndex(7); // past the end
    r = runCli({QStringLiteral("clean")});
    QCOMPARE(r.exitCode, 2);
    QVERIFY(r.err.contains("no default account"));
}

// A stored account remembers the messages judged clean: the next clean reads only the new ones,
// and its texts and counts are those of a full scan.
void TestCliStore::repeatedCleanReadsOnlyNewHeaders()
{
    pinServer();
    // --verbose prints a line for each message, which the checks on numbers and verdicts below
    // depend on.
    const QStringList clean{QStringLiteral("clean"), QStringLiteral("--account"),
                            QStringLiteral("Ann"), QStringLiteral("--verbose")};
    Result r = runCli(clean);
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY2(r.out.contains("Done. 1 msgs deleted."), r.out);
    // Nothing is remembered before the first run. That run deletes the spam and writes the file of
    // judged messages for this account.
    QVERIFY(!r.out.contains("judged in an earlier run"));
    QVERIFY(QFile::exists(Accounts::judgedFilePath(QStringLiteral("Ann"))));

    // After the first run one friendly message is left. With these two the mailbox holds three:
    // number 1 is remembered, number 2 is spam and number 3 is new and clean.
    QVERIFY(m_dovecot.addMessage(QStringLiteral("ann"), message("S <s@spam.example>", "Again")));
    QVERIFY(m_dovecot.addMessage(QStringLiteral("ann"), message("G <g@friend.org>", "New")));
    r = runCli(clean);
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY2(r.out.contains("\n1 clean [judged in an earlier run]\n"), r.out);
    QVERIFY2(r.out.contains("\n2 spam [spam.example]"), r.out);
    QVERIFY2(r.out.contains("\n3 clean "), r.out);
    // The text begins after the number, so this checks the total of 3 but not how many messages
    // were counted as new.
    QVERIFY2(r.out.contains(" new msg(s) of 3"), r.out);
    QVERIFY2(r.out.contains("Done. 1 msgs deleted."), r.out);
    // Three messages less one deleted spam leaves 2, and the subject "Again" must be the one that
    // went.
    const QList<QByteArray> left = m_dovecot.messages(QStringLiteral("ann"));
    QCOMPARE(left.size(), 2);
    QVERIFY(!left.join().contains("Again"));

    // --rescan reads both headers although both are remembered, and renews the memory.
    r = runCli(clean + QStringList{QStringLiteral("--rescan")});
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY2(!r.out.contains("judged in an earlier run"), r.out);
    QVERIFY2(r.out.contains("\n1 clean ") && r.out.contains("\n2 clean "), r.out);
    QVERIFY2(r.out.contains("Done. 0 msgs deleted."), r.out);
    // A plain clean after the rescan finds both messages remembered, which shows that --rescan did
    // not leave the memory empty.
    r = runCli(clean);
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY2(r.out.contains("\n1 clean [judged in an earlier run]\n"), r.out);
    QVERIFY2(r.out.contains("\n2 clean [judged in an earlier run]\n"), r.out);
}

// The server's certificate is self-signed: only the pin the window stored lets the password go.
void TestCliStore::pinIsNeededAndUsed()
{
    // No pinServer() yet, so the run must end with exit code 3 and both messages still in place.
    Result r =
        runCli({QStringLiteral("clean"), QStringLiteral("--account"), QStringLiteral("Ann")});
    QCOMPARE(r.exitCode, 3);
    QCOMPARE(m_dovecot.messages(QStringLiteral("ann")).size(), 2);

    pinServer();
    // The same command now succeeds. The pin is the one thing that changed, and the mailbox drops
    // from 2 messages to 1.
    r = runCli({QStringLiteral("clean"), QStringLiteral("--account"), QStringLiteral("Ann")});
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QCOMPARE(m_dovecot.messages(QStringLiteral("ann")).size(), 1);
}

void TestCliStore::listsAccountsWithoutPasswords()
{
    // Puts the "(default)" mark on Ann, the first row of the expected text.
    Accounts::setDefaultAccountIndex(0);
    const Result r = runCli({QStringLiteral("accounts")});
    QCOMPARE(r.exitCode, 0);
    const QByteArray host = plainHost().toUtf8();
    // No Secret Service answers here: the passwords stay enciphered in the settings.
    QCOMPARE(r.out, "Ann\t" + host + "\tpassword\tsettings (enciphered)\t(default)\nBob\t" + host +
                        "\tpassword\tsettings (enciphered)\nEmpty\t" + host +
                        "\tpassword\tno password stored\n");
    // The passwords "ann pw" and "bob pw" both contain "pw", while the word "password" in the
    // listing does not, so one search covers both.
    QVERIFY(!r.out.contains("pw"));

    // Having no accounts is not an error: the exit code is 0, stdout stays empty for a script that
    // reads rows, and the notice goes to stderr.
    Options::uninstall();
    const Result none = runCli({QStringLiteral("accounts")});
    QCOMPARE(none.exitCode, 0);
    QCOMPARE(none.out, QByteArray());
    QVERIFY(none.err.contains("No accounts are stored."));
}

// A stored value of the wrong type spoils only its own account.
void TestCliStore::damagedAccountIsSkipped()
{
    pinServer();
    // Writes a list of two strings where the password text belongs, bypassing saveAccountNow().
    m_store->writeRaw(QStringLiteral("HKEY_CURRENT_USER/Software/Quell Mail/Accounts/Ann"),
                      QStringLiteral("Password"), QStringList{"a", "b"});
    m_store->reopenFromDisk();
    Result r = runCli({QStringLiteral("clean"), QStringLiteral("--all")});
    // The run reports the damaged account with exit code 2 but still goes on to the next one: Ann
    // keeps 2 messages and Bob is down to 1.
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains("skipped: The stored value \"Password\" is not text."), r.err);
    QCOMPARE(m_dovecot.messages(QStringLiteral("ann")).size(), 2);
    QCOMPARE(m_dovecot.messages(QStringLiteral("bob")).size(), 1);

    r = runCli({QStringLiteral("clean"), QStringLiteral("--account"), QStringLiteral("Ann")});
    QCOMPARE(r.exitCode, 2);
    QVERIFY(r.err.contains("the stored account \"Ann\": The stored value"));
}

// Stored names and hosts are text the window took from anyone: on the terminal they are capped
// and cannot drive it, on stdout and stderr alike.
void TestCliStore::storedTextIsCappedAndPlain()
{
    // Removes the accounts init() saved, so the hostile one becomes index 0. WorkDir is therefore
    // set again on the next line.
    Options::uninstall();
    Options::setText(Options::kWorkDir, QDir::toNativeSeparators(m_work.path()));
    const QString key = machineKeyText();
    // The name starts with a terminal title sequence (ESC to BEL), goes on with 300 * 1024 =
    // 307200 letters, and ends with the C1 control 0x9b and the right-to-left override 0x202e.
    const QString huge = QStringLiteral("\x1b]0;pwned\x07") +
                         QString(300 * 1024, QLatin1Char('n')) + QChar(0x9b) + QChar(0x202e);
    // The host carries a clear-screen sequence. The empty password makes both clean runs below
    // stop at the account check, so no connection is needed.
    saveAccountNow(huge, {QStringLiteral("mail\x1b[2J.example"), QStringLiteral("u"), {}}, key);
    Accounts::setDefaultAccountIndex(0);
    // The store keeps the name at full length, so the shortening seen below takes place on output.
    QVERIFY(Accounts::accountNames().contains(huge));

    const Result usage = runCli({QStringLiteral("clean")});
    QCOMPARE(usage.exitCode, 2);
    QVERIFY2(usage.err.contains("has an empty host, user or password"), usage.err.left(2000));
    const Result listed = runCli({QStringLiteral("accounts")});
    QCOMPARE(listed.exitCode, 0);
    const Result all = runCli({QStringLiteral("clean"), QStringLiteral("--all")});
    QCOMPARE(all.exitCode, 0);
    QVERIFY2(all.out.contains("skipped: host, user or password is empty"), all.out.left(2000));
    // The name alone is over 300000 characters, yet stdout and stderr together must stay below
    // 4000 bytes in each of the three runs.
    for (const Result *r : {&usage, &listed, &all}) {
        QVERIFY2(r->out.size() + r->err.size() < 4000, r->err.left(2000));
        // Decoded first, so that 0x9b is searched as a character. As a raw byte it could be a
        // harmless part of another UTF-8 sequence.
        const QString text = QString::fromUtf8(r->out + r->err);
        QVERIFY(!text.contains(QChar(0x1b)) && !text.contains(QChar(0x07)));
        QVERIFY(!text.contains(QChar(0x9b)) && !text.contains(QChar(0x202e)));
    }
    // Each control character turns into one '?': ESC before "]0;pwned" and BEL after it, with the
    // run of n's following directly.
    QVERIFY(listed.out.contains("?]0;pwned?nnn"));
    QVERIFY(listed.out.contains("mail?[2J.example"));
}

// Makes a main() with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestCliStore)
#include "tst_clistore.moc"
