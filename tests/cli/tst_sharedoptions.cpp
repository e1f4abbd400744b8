// The options every command that reaches a mailbox shares, declared once: each of clean, check,
// list, size and explain takes them alike, refuses a bad port in --host alike, and refuses the
// shared options it does not take.
#include "clirun.h"
#include "closedport.h"
#include "storefixture.h"

#include "settings/accounts.h"
#include "settings/store.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestSharedOptions : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void everyCommand_data();
    void everyCommand();

private:
    CliRun run(const QStringList &args);

    QTemporaryDir m_dir;
    ClosedPort m_closed;
    std::unique_ptr<StoreFixture> m_store; // the program's settings, read by every run
};

namespace {

// The commands and the words each needs beyond the shared options.
struct Command
{
    const char *name;
    QStringList words;
    bool takesList; // --list, --rules and --authserv-id
};

const QList<Command> &commands()
{
    static const QList<Command> list{
        {"clean", {}, true},      {"check", {}, false},
        {"list", {}, false},      {"size", {"--limit", "100"}, false},
        {"explain", {"1"}, true},
    };
    return list;
}

} // namespace

void TestSharedOptions::initTestCase()
{
    QVERIFY(QFile::exists(QStringLiteral(QUELLMAIL_CLI)));
    QVERIFY(m_dir.isValid());
    QVERIFY(m_closed.isValid());
    // A stored account whose password the Secret Service keeps: with no session bus in the
    // tests, no command can read it.
    m_store = std::make_unique<StoreFixture>();
    RegistryKey key;
    QVERIFY(key.openKey(Accounts::accountKeyPath(QStringLiteral("Kept")), true));
    key.writeString(Accounts::kHost, QStringLiteral("127.0.0.1:%1").arg(m_closed.port()));
    key.writeString(Accounts::kUser, QStringLiteral("u"));
    key.writeString(Accounts::kPasswordStore, Accounts::kSecretService);
    for (const char *name : {"password", "ca.pem", "Spamers.txt", "Rules.txt"}) {
        QFile file(m_dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(name) == "password" ? "secret\n" : "");
    }
}

CliRun TestSharedOptions::run(const QStringList &args)
{
    return runCli(QStringLiteral(QUELLMAIL_CLI), args, m_store->configHome(), m_dir.path());
}

void TestSharedOptions::everyCommand_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("args"); // %1: the closed port
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("says"); // in standard output or error
    QTest::addColumn<bool>("usageLines"); // the "Try ... --help" line follows
    const QString fingerprint = QString(64, QLatin1Char('a'));
    for (const Command &c : commands()) {
        const QString name = QString::fromLatin1(c.name);
        const QStringList mailbox{"--host", "127.0.0.1:%1",    "--user",
                                  "u",      "--password-file", "password"};
        QStringList all = mailbox + QStringList{"--ca-file", "ca.pem", "--trust-fingerprint",
                                                fingerprint, "--require-tls"};
        if (c.takesList)
            all += {"--list", "Spamers.txt", "--rules", "Rules.txt", "--authserv-id", "mx.example"};
        // Every shared option is taken: the command gets as far as the closed port.
        QTest::addRow("%s: all its options", c.name)
            << name << all + c.words << 3 << QByteArray() << false;
        QTest::addRow("%s: single-dash words", c.name)
            << name
            << QStringList{"-host", "127.0.0.1:%1", "-user", "u", "-password-file", "password"} +
                   c.words
            << (name == "check" ? 2 : 3) << QByteArray() << (name == "check");
        for (const char *port : {"0", "65536", "pop3"}) {
            QTest::addRow("%s: port %s", c.name, port)
                << name
                << QStringList{"--host",          QStringLiteral("127.0.0.1:") + port,
                               "--user",          "u",
                               "--password-file", "password"} +
                       c.words
                << 2 << QStringLiteral("Not a port number (1 to 65535): \"%1\"").arg(port).toUtf8()
                << (name != "check");
        }
        QTest::addRow("%s: unknown option", c.name)
            << name << mailbox + QStringList{"--port", "110"} + c.words << 2
            << QByteArray("Unknown option 'port'.") << true;
        if (!c.takesList) {
            QTest::addRow("%s: no --list", c.name)
                << name << mailbox + QStringList{"--list", "Spamers.txt"} + c.words << 2
                << QByteArray("Unknown option 'list'.") << true;
        }
        QTest::addRow("%s: no stored account of that name", c.name)
            << name << QStringList{"--account", "Nobody"} + c.words << 2
            << QByteArray("no stored account \"Nobody\"") << true;
        // A stored account brings its own host: one typed beside it is refused before the
        // account is read.
        QTest::addRow("%s: --account beside --host", c.name)
            << name << QStringList{"--account", "Kept", "--host", "127.0.0.1:%1"} + c.words << 2
            << QByteArray(name == QLatin1String("explain")
                              ? "--account and --host exclude each other"
                              : "a stored account brings its own host, user and password")
            << true;
        // The exit code of its own (8), the same for every command, no usage lines.
        QTest::addRow("%s: the Secret Service keeps the password", c.name)
            << name << QStringList{"--account", "Kept"} + c.words << 8
            << QByteArray("the stored account \"Kept\": ") << false;
        QTest::addRow("%s: --help", c.name)
            << name << QStringList{"--help"} << 0 << QByteArray("--host") << false;
        QTest::addRow("%s: -h", c.name)
            << name << QStringList{"-h"} << 0 << QByteArray("--host") << false;
    }
}

void TestSharedOptions::everyCommand()
{
    QFETCH(QString, command);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, says);
    QFETCH(bool, usageLines);
    for (QString &a : args)
        a.replace(QLatin1String("%1"), QString::number(m_closed.port()));
    const CliRun r = run(QStringList{command} + args);
    const QByteArray said = r.out + r.err;
    QVERIFY2(r.exitCode == exitCode,
             qPrintable(QStringLiteral("exit %1: %2").arg(r.exitCode).arg(QString(said))));
    QVERIFY2(said.contains(says), said);
    const QByteArray tryLine = "Try \"quellmail-cli " + command.toUtf8() + " --help\".";
    QCOMPARE(r.err.contains(tryLine), usageLines);
    if (exitCode == 2 && usageLines)
        QVERIFY2(r.err.startsWith("quellmail-cli " + command.toUtf8() + ": "), r.err);
}

QTEST_GUILESS_MAIN(TestSharedOptions)
#include "tst_sharedoptions.moc"
