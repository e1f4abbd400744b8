/*
 * Checks how program options are stored in a registry-like store: flags that count by existence
 * alone, plain text values, the working directory, the pick lists, and what an uninstall removes.
 * Each test runs on its own StoreFixture. The usual path is to write through Options or raw
 * through the fixture, call reopenFromDisk, then read back through Options. Values that Options
 * itself would not write, such as lists and bytes, go in through writeRaw. The working directory
 * test also changes the process's current directory and puts it back at its end.
 */
#include "accountsteps.h"
#include "platform/autostart.h"
#include "settings/accounts.h"
#include "settings/certificates.h"
#include "settings/options.h"
#include "storefixture.h"

#include <QtTest>

namespace {
// Raw writes name the group by its full hive path with forward slashes, while RegistryKey::openKey
// further down takes backslash paths below a root.
const QString kOptionsGroup = QStringLiteral("HKEY_CURRENT_USER/Software/Quell Mail/Options");
}

class TestOptions : public QObject
{
    Q_OBJECT

private slots:
    void init() { m_fixture = std::make_unique<StoreFixture>(); }
    // QtTest runs init before and cleanup after every test function and every data row. Destroying
    // the fixture here matters because init builds the new one before assigning it, so without
    // this two fixtures would exist at once.
    void cleanup() { m_fixture.reset(); }

    void flagPresence_data();
    void flagPresence();
    void flagOnOff();
    void textValues();
    void workDirFirstStart();
    void workDirNotText();
    void pickLists();
    void uninstallRemovesOnlyTheTree();

private:
    std::unique_ptr<StoreFixture> m_fixture;
};

void TestOptions::flagPresence_data()
{
    QTest::addColumn<QVariant>("stored"); // invalid: no value
    QTest::addColumn<bool>("on");
    QTest::newRow("missing") << QVariant() << false;
    QTest::newRow("1") << QVariant(QStringLiteral("1")) << true;
    QTest::newRow("0") << QVariant(QStringLiteral("0")) << true;
    QTest::newRow("empty") << QVariant(QString()) << true;
    QTest::newRow("a list") << QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b")})
                            << true;
    QTest::newRow("bytes") << QVariant(QByteArray("\x01", 1)) << true;
}

// A flag is read by existence alone: any type, any data counts as on.
void TestOptions::flagPresence()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, on);
    // The key is made for the "missing" row too, so that row tests a present key without the
    // value. The case of no key at all is covered in textValues.
    Options::ensureOptionsKey();
    if (stored.isValid())
        m_fixture->writeRaw(kOptionsGroup, Options::kRunMinimized, stored);
    m_fixture->reopenFromDisk();
    QCOMPARE(Options::isSet(Options::kRunMinimized), on);
    // A flag nobody wrote must stay off, which shows that one value does not switch on its
    // neighbours.
    QVERIFY(!Options::isSet(Options::kLan));
}

void TestOptions::flagOnOff()
{
    QVERIFY(!Options::isSet(Options::kPeriod));
    Options::setFlag(Options::kPeriod, true);
    QCOMPARE(Options::text(Options::kPeriod), QStringLiteral("1"));
    Options::setFlag(Options::kPeriod, true);
    Options::setText(Options::kMinutes, QStringLiteral("15"));
    m_fixture->reopenFromDisk();
    QVERIFY(Options::isSet(Options::kPeriod));
    Options::setFlag(Options::kPeriod, false);
    Options::setFlag(Options::kPeriod, false); // off when already off is no error
    QVERIFY(!Options::isSet(Options::kPeriod));
    QCOMPARE(Options::text(Options::kMinutes), QStringLiteral("15"));
    // kWait and kSeconds were never set and kPeriod is already off, so remove has to accept absent
    // names and still delete kMinutes. The key itself must outlive its last value.
    Options::remove({Options::kWait, Options::kSeconds, Options::kPeriod, Options::kMinutes});
    QVERIFY(!Options::isSet(Options::kMinutes));
    QVERIFY(RegistryKey().keyExists(Options::kOptionsKey));
}

void TestOptions::textValues()
{
    QCOMPARE(Options::text(Options::kMinutes), QString());   // no key at all
    QVERIFY(!RegistryKey().keyExists(Options::kOptionsKey)); // reading created nothing
    // The leading zero shows that the text is kept as written; a trip through a number would give
    // back "250".
    Options::setText(Options::kAutoCleanLarge, QStringLiteral("0250"));
    Options::setText(Options::kSeconds, QStringLiteral("5"));
    m_fixture->reopenFromDisk();
    QCOMPARE(Options::text(Options::kAutoCleanLarge), QStringLiteral("0250"));
    QCOMPARE(Options::text(Options::kSeconds), QStringLiteral("5"));

    // A list under a text option is present but unreadable as text: isSet reports true while text
    // throws StoreError instead of returning an empty string.
    m_fixture->writeRaw(kOptionsGroup, Options::kMinutes,
                        QStringList{QStringLiteral("1"), QStringLiteral("5")});
    m_fixture->reopenFromDisk();
    QVERIFY(Options::isSet(Options::kMinutes));
    QVERIFY_THROWS_EXCEPTION(StoreError, Options::text(Options::kMinutes));
}

void TestOptions::workDirFirstStart()
{
    QTemporaryDir first;
    QTemporaryDir later;
    // The current directory belongs to the whole process, so it is remembered here and restored
    // for the tests that follow.
    const QString oldCwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(first.path()));
    QCOMPARE(Options::workDir(), QString());
    const QString stored = Options::ensureWorkDir();
    QCOMPARE(stored, QDir::toNativeSeparators(QDir::currentPath()));
    QVERIFY(RegistryKey().keyExists(Options::kOptionsKey));

    // Never changed afterwards, whatever the current directory.
    QVERIFY(QDir::setCurrent(later.path()));
    m_fixture->reopenFromDisk();
    QCOMPARE(Options::ensureWorkDir(), stored);
    QCOMPARE(Options::workDir(), stored);
    // The current directory is now the later one, yet the path is built from the stored first one.
    // An explicit directory argument takes the place of the stored one.
    QCOMPARE(Options::spamersPath(), QDir(first.path()).filePath(QStringLiteral("Spamers.txt")));
    QCOMPARE(Options::spamersPath(QStringLiteral("/x/y")), QStringLiteral("/x/y/Spamers.txt"));
    QDir::setCurrent(oldCwd);
}

void TestOptions::workDirNotText()
{
    Options::ensureOptionsKey();
    m_fixture->writeRaw(kOptionsGroup, Options::kWorkDir, QByteArray("\x01\x02", 2));
    m_fixture->reopenFromDisk();
    // Bytes in this value are an error, not a missing value. If ensureWorkDir took them as
    // missing, it would overwrite what is stored with the current directory.
    QVERIFY_THROWS_EXCEPTION(StoreError, Options::ensureWorkDir());
    QVERIFY_THROWS_EXCEPTION(StoreError, Options::workDir());
}

void TestOptions::pickLists()
{
    const QStringList minutes = Options::minuteChoices();
    // The steps are uneven, starting 1, 3 and reaching 10 at index 3, so size, both ends and two
    // inner entries are pinned instead of a formula.
    QCOMPARE(minutes.size(), 20);
    QCOMPARE(minutes.first(), QStringLiteral("1"));
    QCOMPARE(minutes.at(1), QStringLiteral("3"));
    QCOMPARE(minutes.at(3), QStringLiteral("10"));
    QCOMPARE(minutes.last(), QStringLiteral("90"));
    const QStringList seconds = Options::secondChoices();
    QCOMPARE(seconds.size(), 12);
    // Even steps of five: index 0 gives "5" and index 11 gives "60".
    for (int i = 0; i < seconds.size(); ++i)
        QCOMPARE(seconds.at(i), QString::number(5 * (i + 1)));
}

void TestOptions::uninstallRemovesOnlyTheTree()
{
    const QString key = QStringLiteral("ABCDEF01");
    Options::setFlag(Options::kLan, true);
    Options::ensureWorkDir();
    saveAccountNow(QStringLiteral("Home"),
                   {QStringLiteral("pop.example.org"), QStringLiteral("me"), QStringLiteral("pw")},
                   key);
    Accounts::setDefaultAccountIndex(0);
    Certificates::setTrustedFingerprint(QStringLiteral("pop.example.org:995"), QByteArray(32, 'x'));
    {
        // The block closes both keys before uninstall runs. One lies beside the program's tree,
        // the other has the same path under the machine root; both must survive.
        RegistryKey other;
        QVERIFY(other.openKey(QStringLiteral("\\Software\\Other Program"), true));
        other.writeString(QStringLiteral("keep"), QStringLiteral("1"));
        RegistryKey machine(RegistryKey::Root::LocalMachine);
        QVERIFY(machine.openKey(QStringLiteral("\\Software\\Quell Mail"), true));
        machine.writeString(QStringLiteral("keep"), QStringLiteral("1"));
    }
    QVERIFY(Autostart::setEnabled(true, QString(), QStringLiteral("/usr/bin/quellmail")));
    // Without this check, the later test that the key is gone would also pass if nothing had been
    // stored.
    QVERIFY(Options::programKeyExists());

    Options::uninstall();
    m_fixture->reopenFromDisk();

    QVERIFY(!Options::programKeyExists());
    QVERIFY(!Options::isSet(Options::kLan));
    QCOMPARE(Options::workDir(), QString());
    QVERIFY(Accounts::accountNames().isEmpty());
    QVERIFY(Certificates::trustedFingerprint(QStringLiteral("pop.example.org:995")).isEmpty());
    // Opened with false, unlike the setup above, so that the check finds the surviving key instead
    // of making a new one.
    RegistryKey other;
    QVERIFY(other.openKey(QStringLiteral("\\Software\\Other Program"), false));
    QVERIFY(other.valueExists(QStringLiteral("keep")));
    RegistryKey machine(RegistryKey::Root::LocalMachine);
    QVERIFY(machine.openKey(QStringLiteral("\\Software\\Quell Mail"), false));
    // The autostart entry is not part of the tree that uninstall removes, so it is still enabled
    // here.
    QVERIFY(Autostart::isEnabled());

    // A later change of an option brings the Options key back.
    Options::setFlag(Options::kPreview, true);
    QVERIFY(Options::programKeyExists());
}

// Runs the tests under a QCoreApplication, with no display needed. The moc include below is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestOptions)
#include "tst_options.moc"
