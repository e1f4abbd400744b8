// The rules against a real Dovecot mailbox through the built quellmail-cli: the presets and the
// authentication-results rule, a keep rule, decoded senders, the list beside them, and a rule
// line that does not parse. explain names the deciding rule or entry of every message.
#include "accountsteps.h"
#include "clirun.h"
#include "dovecotfixture.h"
#include "filter/rulesdryrun.h"
#include "filter/spammerlist.h"
#include "platform/machinekey.h"
#include "pop3/pop3session.h"
#include "settings/accounts.h"
#include "settings/authservid.h"
#include "settings/certificates.h"
#include "settings/options.h"
#include "storefixture.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString User = QStringLiteral("rules");
const QString Password = QStringLiteral("rules-secret");

// The rules file: the presets, the authentication-results rule, a keep rule, a decoded-name
// rule, and at line 9 half a rule, which must take nothing.
const char RulesText[] = "# presets\r\n"
                         "delete if spam-flag\r\n"
                         "delete if spam-score >= 5\r\n"
                         "delete if scl >= 5\r\n"
                         "delete if dmarc=fail and spf=fail   # the sender's domain disowns it\r\n"
                         "keep if from-domain is \"work.example\"\r\n"
                         "delete if from-name contains \"casino royal\"\r\n"
                         "\r\n"
                         "delete if subject contains \"report\" or\r\n";

const char ListText[] = "spam.example\r\n*friend@spam.example\r\nCasino Royal\r\n";

struct Mail
{
    const char *fields; // header fields after From and Subject, "\n" between lines
    const char *from;
    const char *subject;
    bool deleted;
    const char *why; // the decision explain prints
};

// The table: what each message carries and what the rules and the list make of it.
const Mail Mailbox[] = {
    {"X-Spam-Flag: YES", "a@one.example", "flagged", true,
     "delete - rule at line 2: delete if spam-flag"},
    {"X-Spam-Status: No, score=6.3 required=5.0", "b@two.example", "score over", true,
     "delete - rule at line 3: delete if spam-score >= 5"},
    {"X-Spam-Status: No, score=4.9 required=5.0", "c@three.example", "score under", false,
     "keep - no rule or entry"},
    {"X-MS-Exchange-Organization-SCL: 7", "d@four.example", "scl", true,
     "delete - rule at line 4: delete if scl >= 5"},
    {"Authentication-Results: mx.home.example; dmarc=fail header.from=five.example;\n"
     " spf=fail (not permitted) smtp.mailfrom=five.example",
     "e@five.example", "both fail", true,
     "delete - rule at line 5: delete if dmarc=fail and spf=fail"},
    {"Authentication-Results: mx.home.example; dmarc=fail header.from=six.example\n"
     "Authentication-Results: mx.home.example; spf=pass smtp.mailfrom=six.example",
     "f@six.example", "only dmarc fails", false, "keep - no rule or entry"},
    {"Authentication-Results: mx.home.example; spf=pass smtp.mailfrom=seven.example\n"
     "Received: from seven.example by mx.home.example\n"
     "Authentication-Results: mx.home.example; dmarc=fail header.from=seven.example; spf=fail "
     "smtp.mailfrom=seven.example",
     "g@seven.example", "forged below", false, "keep - no rule or entry"},
    {"Authentication-Results: mx.other.example; dmarc=fail header.from=eight.example; spf=fail "
     "smtp.mailfrom=eight.example",
     "h@eight.example", "another server", false, "keep - no rule or entry"},
    {"Authentication-Results: mx.home.example; dmarc=temperror header.from=nine.example; "
     "spf=fail smtp.mailfrom=nine.example",
     "i@nine.example", "temperror", false, "keep - no rule or entry"},
    {"X-Spam-Flag: YES", "boss@work.example", "flagged but kept", false,
     "keep - rule at line 6: keep if from-domain is \"work.example\""},
    {"X-Mailer: m", "=?UTF-8?B?Q2FzaW5vIFJveWFs?= <k@eleven.example>", "encoded name", true,
     "delete - rule at line 7: delete if from-name contains \"casino royal\""},
    {"X-Mailer: m", "l@spam.example", "list entry", true, "delete - entry \"spam.example\""},
    {"X-Spam-Flag: YES", "friend@spam.example", "trusted", false,
     "keep - trusted entry \"*friend@spam.example\""},
    {"X-Mailer: m", "n@fourteen.example", "monthly report", false, "keep - no rule or entry"},
};

QByteArray raw(const Mail &m, int i)
{
    QByteArray fields(m.fields);
    fields.replace("\n", "\r\n");
    return fields + "\r\nFrom: " + m.from + "\r\nTo: rules@home.example\r\nSubject: " + m.subject +
           "\r\nMessage-ID: <" + QByteArray::number(i) + "@test>\r\n\r\nBody " +
           QByteArray::number(i) + "\r\n";
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

class TestRulesDovecot : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void rulesCheckNamesTheBrokenLine();
    void explainNamesTheDecidingRuleOfEveryMessage();
    void cleanDeletesExactlyWhatTheTableSays();
    void storedAccountLearnsItsAuthservId();
    void dryRunShowsWhatEachRuleTakes();
    void sizeKeepsWhatAKeepRuleNames();

private:
    CliRun cli(const QStringList &args);
    QStringList account() const;

    DovecotFixture m_dovecot;
    QTemporaryDir m_dir;
};

void TestRulesDovecot::initTestCase()
{
    QVERIFY(QFile::exists(QStringLiteral(QUELLMAIL_CLI)));
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(m_dovecot.start(&error), qPrintable(error));
    QVERIFY(writeFile(m_dir.filePath("Rules.txt"), RulesText));
    QVERIFY(writeFile(m_dir.filePath("Spamers.txt"), ListText));
    QVERIFY(writeFile(m_dir.filePath("password"), Password.toUtf8() + "\n"));
}

void TestRulesDovecot::init()
{
    QVERIFY(m_dovecot.addUser(User, Password));
    QDir(m_dovecot.maildir(User) + "/new").removeRecursively();
    QDir(m_dovecot.maildir(User) + "/cur").removeRecursively();
    QDir().mkpath(m_dovecot.maildir(User) + "/new");
    QVERIFY(m_dovecot.addUser(User, Password));
    int i = 0;
    for (const Mail &m : Mailbox)
        QVERIFY(m_dovecot.addMessage(User, raw(m, ++i)));
}

CliRun TestRulesDovecot::cli(const QStringList &args)
{
    return runCli(QStringLiteral(QUELLMAIL_CLI), args, m_dir.filePath("config"), m_dir.path());
}

QStringList TestRulesDovecot::account() const
{
    return {"--host",          QStringLiteral("127.0.0.1:%1").arg(m_dovecot.port()),
            "--user",          User,
            "--password-file", m_dir.filePath("password"),
            "--ca-file",       m_dovecot.certificatePath(),
            "--list",          m_dir.filePath("Spamers.txt"),
            "--rules",         m_dir.filePath("Rules.txt")};
}

void TestRulesDovecot::rulesCheckNamesTheBrokenLine()
{
    const CliRun r = cli({"rules", "check", m_dir.filePath("Rules.txt")});
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains("Rules.txt:9: a condition is expected (at the end)"), r.err);
    QCOMPARE(r.err.count('\n'), 1);
    QVERIFY2(r.out.contains("line 5: delete if dmarc=fail and spf=fail\n"), r.out);
    QVERIFY2(r.out.contains("6 rules; lines with errors: 1"), r.out);
    QCOMPARE(cli({"rules", "check", m_dir.filePath("missing.txt")}).exitCode, 0);
}

void TestRulesDovecot::explainNamesTheDecidingRuleOfEveryMessage()
{
    const QStringList withId = account() + QStringList{"--authserv-id", "mx.home.example"};
    for (int i = 0; i < int(std::size(Mailbox)); ++i) {
        const CliRun r = cli(QStringList{"explain"} + withId + QStringList{QString::number(i + 1)});
        QVERIFY2(r.exitCode == 0, r.err);
        const QByteArray decision = "Decision: " + QByteArray(Mailbox[i].why) + "\n";
        QVERIFY2(r.out.contains(decision),
                 qPrintable(QStringLiteral("message %1: %2").arg(i + 1).arg(r.out)));
        QVERIFY2(r.out.contains("Nothing was deleted."), r.out);
        // The broken line is named on every run and never listed as a rule.
        QVERIFY2(r.err.contains("Rules.txt:9:"), r.err);
        QVERIFY(!r.out.contains("line 9:"));
    }
    // Each rule is listed with whether it fired: message 5 by its authentication results.
    const CliRun five = cli(QStringList{"explain"} + withId + QStringList{"5"});
    QVERIFY2(five.out.contains("line 5: delete if dmarc=fail and spf=fail  -> fired"), five.out);
    QVERIFY2(five.out.contains("line 2: delete if spam-flag  -> no"), five.out);
    // The list's entries that occur, by kind.
    const CliRun thirteen = cli(QStringList{"explain"} + withId + QStringList{"13"});
    QVERIFY2(thirteen.out.contains("\"spam.example\"  -> blocking"), thirteen.out);
    QVERIFY2(thirteen.out.contains("\"*friend@spam.example\"  -> trusted"), thirteen.out);
    QVERIFY2(thirteen.out.contains("(1 of 3 entries do not occur)"), thirteen.out);
    // The list matches raw bytes: its "Casino Royal" does not catch the encoded name.
    const CliRun eleven = cli(QStringList{"explain"} + withId + QStringList{"11"});
    QVERIFY2(!eleven.out.contains("\"Casino Royal\""), eleven.out);

    // Without an id, the message's topmost field names the provider, for that message only.
    const CliRun learned = cli(QStringList{"explain"} + account() + QStringList{"5"});
    QVERIFY2(learned.out.contains("authserv-id: mx.home.example (from this message's topmost"),
             learned.out);
    // Nothing was deleted by any of it.
    QCOMPARE(m_dovecot.messages(User).size(), int(std::size(Mailbox)));
    // A number beyond the count: said with the count, after a QUIT that removed nothing.
    const CliRun beyond = cli(QStringList{"explain"} + account() + QStringList{"99"});
    QVERIFY(beyond.exitCode == 2);
    QVERIFY2(beyond.err.contains("there is no message 99 (the mailbox has " +
                                 QByteArray::number(int(std::size(Mailbox))) + ")"),
             beyond.err.constData());
    QCOMPARE(m_dovecot.messages(User).size(), int(std::size(Mailbox)));
}

void TestRulesDovecot::cleanDeletesExactlyWhatTheTableSays()
{
    const CliRun r = cli(QStringList{"clean"} + account() +
                         QStringList{"--authserv-id", "mx.home.example", "--verbose"});
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QList<QByteArray> kept;
    int deleted = 0, i = 0;
    for (const Mail &m : Mailbox) {
        ++i;
        if (m.deleted)
            ++deleted;
        else
            kept << DovecotFixture::storedForm(raw(m, i));
        // --verbose: one line per message with the decision and why.
        QByteArray why(m.why);
        why.replace(" - ", " [");
        const QByteArray line = QByteArray::number(i) + " " + why + "] From: " + m.from + "\n";
        QVERIFY2(r.out.contains(line),
                 qPrintable(QStringLiteral("%1 not in\n%2")
                                .arg(QString::fromUtf8(line), QString::fromUtf8(r.out))));
    }
    QCOMPARE(m_dovecot.messages(User), kept);
    QVERIFY2(r.out.contains("Done. " + QByteArray::number(deleted) + " msgs deleted."), r.out);
    QVERIFY2(r.err.contains("Rules.txt:9:"), r.err);

    // Every deletion was copied first, its row carrying the rule or entry that made it.
    const CliRun log = cli({"deleted", "list"});
    QVERIFY2(log.exitCode == 0, log.err);
    QCOMPARE(log.out.count('\n'), deleted);
    for (const Mail &m : Mailbox) {
        if (!m.deleted)
            continue;
        const QByteArray why = QByteArray(m.why).mid(QByteArray("delete - ").size());
        QVERIFY2(log.out.contains(why), qPrintable(QString::fromUtf8(why + " not in\n" + log.out)));
    }
    QCOMPARE(log.out.count("\tdeleted\twhole\t"), deleted); // committed, each with its copy
}

void TestRulesDovecot::storedAccountLearnsItsAuthservId()
{
    // The window's store: the account, its certificate pin and the work folder with
    // Spamers.txt and Rules.txt; no authserv-id yet.
    StoreFixture store;
    const QString host = QStringLiteral("127.0.0.1:%1").arg(m_dovecot.port());
    Options::setText(Options::kWorkDir, QDir::toNativeSeparators(m_dir.path()));
    saveAccountNow(QStringLiteral("Home"), {host, User, Password}, machineKeyText());
    Certificates::setTrustedFingerprint(host, m_dovecot.certificateSha256());
    QVERIFY(AuthservId::stored(QStringLiteral("Home")).isEmpty());

    auto run = [&](const QStringList &args) {
        return runCli(QStringLiteral(QUELLMAIL_CLI), args, store.configHome(), m_dir.path());
    };
    // A dry run learns the id from the first message that has the field (message 5), keeps
    // it, and judges that message and the rest by it: the same decisions as with the id given.
    CliRun r = run({"clean", "--account", "Home", "--dry-run"});
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY2(r.out.contains("Learned the authserv-id mx.home.example for the account Home."),
             r.out);
    QVERIFY2(r.out.contains("Dry run: 6 spam msgs found, none deleted."), r.out);
    QCOMPARE(m_dovecot.messages(User).size(), int(std::size(Mailbox)));
    store.reopenFromDisk();
    QCOMPARE(AuthservId::stored(QStringLiteral("Home")), QStringLiteral("mx.home.example"));

    // Shown and changed: an id that names no field of this mailbox makes the
    // authentication-results rule take nothing.
    r = run({"rules", "authserv-id", "--account", "Home"});
    QVERIFY2(r.out.contains("Home\tmx.home.example\n"), r.out);
    r = run({"rules", "authserv-id", "--account", "Home", "--set", "mx.elsewhere.example"});
    QVERIFY2(r.exitCode == 0, r.err);
    r = run({"explain", "--account", "Home", "5"});
    QVERIFY2(r.out.contains("Decision: keep - no rule or entry"), r.out);
    QVERIFY2(r.out.contains("authserv-id: mx.elsewhere.example (stored for the account)"), r.out);
    r = run({"clean", "--account", "Home", "--dry-run"});
    QVERIFY2(r.out.contains("Dry run: 5 spam msgs found"), r.out);
    QVERIFY(!r.out.contains("Learned"));
    QCOMPARE(run({"rules", "authserv-id", "--account", "Nobody", "--set", "x"}).exitCode, 2);
}

void TestRulesDovecot::dryRunShowsWhatEachRuleTakes()
{
    QStringList lines;
    QVERIFY(RulesFile::read(m_dir.filePath("Rules.txt"), &lines));
    const RuleSet rules = RuleSet::parse(lines);
    QCOMPARE(rules.size(), 6);
    SpammerList list;
    list.replaceAll(SpammerList::parse(ListText));
    CleanAccount account;
    account.host = QStringLiteral("127.0.0.1:%1").arg(m_dovecot.port());
    account.user = User;
    account.password = Password;
    account.trust.caFile = m_dovecot.certificatePath();

    // No id given: learned from the first field seen, message 5's.
    RulesDryRun test;
    QSignalSpy finished(&test, &RulesDryRun::finished);
    QVERIFY(test.start(account, rules, list, {}));
    QVERIFY(finished.wait(15000));
    const RulesDryRun::Result result = finished.first().first().value<RulesDryRun::Result>();
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.authservId, QByteArray("mx.home.example"));
    QCOMPARE(result.rows.size(), int(std::size(Mailbox)));
    QList<int> flagged;
    for (const RulesDryRun::Row &row : result.rows) {
        const Mail &m = Mailbox[row.number - 1];
        QCOMPARE(row.decision.deletes(), m.deleted);
        QVERIFY2(QByteArray(m.why).endsWith(row.decision.why.toUtf8()),
                 qPrintable(row.decision.why));
        QCOMPARE(row.subject, QString::fromUtf8(m.subject));
        QCOMPARE(row.rules.size(), rules.size());
        if (row.rules.at(0) == Truth::True)
            flagged << row.number;
    }
    // What the first rule (spam-flag) would take, before precedence: 1, 10 and 13.
    QCOMPARE(flagged, (QList<int>{1, 10, 13}));
    QCOMPARE(result.rows.at(10).from, QStringLiteral("Casino Royal <k@eleven.example>"));
    QCOMPARE(m_dovecot.messages(User).size(), int(std::size(Mailbox)));
}

void TestRulesDovecot::sizeKeepsWhatAKeepRuleNames()
{
    // --limit 0 takes every message; the keep rule for work.example keeps message 10.
    QStringList args{"size", "--limit", "0", "--rules", m_dir.filePath("Rules.txt")};
    args += account().mid(0, 8); // host, user, password file, CA file
    const CliRun r = cli(args);
    QVERIFY2(r.exitCode == 0, r.out + r.err);
    QVERIFY2(r.out.contains("Message 10 (0 KB) kept: rule at line 6: keep if from-domain is "
                            "\"work.example\"\n"),
             r.out);
    QVERIFY2(r.out.contains("Done. 13 msgs deleted."), r.out);
    QCOMPARE(m_dovecot.messages(User),
             QList<QByteArray>{DovecotFixture::storedForm(raw(Mailbox[9], 10))});
}

QTEST_GUILESS_MAIN(TestRulesDovecot)
#include "tst_rulesdovecot.moc"
