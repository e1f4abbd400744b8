/*
 * Checks a settings store that offers keys, subkeys and text values in the manner of the Windows
 * registry and keeps them in an INI file. Qt Test runs the private slots, giving each run a new
 * StoreFixture. Many tests write through one RegistryKey, call reopenFromDisk() and then read
 * through a second object, so that the result has to come from the file and not from the memory of
 * the writer. The last tests put a folder or a damaged file in the store's place to fix what a
 * failed write does and when a ".damaged" copy appears.
 */
#include "settings/store.h"
#include "storefixture.h"

#include <QFileInfo>
#include <QSize>
#include <QtTest>

using Root = RegistryKey::Root;

// Qt Test pairs a slot with its table by name: openKey_data() fills the rows and openKey() runs
// once for each. Renaming one of the two without the other breaks the pair.
class TestStore : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around each data row too, not just around each test
    // function, so one row's keys are not there for the next.
    void init() { m_fixture = std::make_unique<StoreFixture>(); }
    void cleanup() { m_fixture.reset(); }

    void openKey_data();
    void openKey();
    void noCurrentKey();
    void textRoundTrip_data();
    void textRoundTrip();
    void nameRoundTrip_data();
    void nameRoundTrip();
    void refusedNames_data();
    void refusedNames();
    void nonTextValue_data();
    void nonTextValue();
    void deleteValue();
    void subkeysInStableOrder();
    void deleteKeyTree();
    void rootsAreApart();
    void filePermissions();
    void failedWriteIsReported();
    void damagedFileIsKept_data();
    void damagedFileIsKept();
    void earlierDamagedCopyStays();
    void ownFileIsNotCopied();

private:
    // Holds a fixture only between init() and cleanup(), so a test body may use it without a null
    // check.
    std::unique_ptr<StoreFixture> m_fixture;
};

// The last column is separate from "opens" because a failed open must also leave nothing behind:
// where "create" is true and the path is refused, keyExists() has to stay false.
void TestStore::openKey_data()
{
    QTest::addColumn<QString>("existing"); // a key made before, or empty
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("create");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<bool>("existsAfter");

    const QString options = QStringLiteral("\\Software\\Quell Mail\\Options");
    QTest::newRow("missing, no create") << QString() << options << false << false << false;
    QTest::newRow("missing, create") << QString() << options << true << true << true;
    QTest::newRow("existing, no create") << options << options << false << true << true;
    QTest::newRow("existing, create") << options << options << true << true << true;
    // Only Options was asked for, yet its parent has to open without "create": making a key makes
    // the keys above it as well.
    QTest::newRow("parent of existing")
        << options << QStringLiteral("\\Software\\Quell Mail") << false << true << true;
    QTest::newRow("trailing backslash")
        << options << options + QLatin1Char('\\') << false << true << true;
    // Guards against taking a shared parent for a match: \Software\Quell Mail exists here, but X
    // under it does not.
    QTest::newRow("sibling of existing")
        << options << QStringLiteral("\\Software\\Quell Mail\\X") << false << false << false;
    // The slash separates groups in QSettings, so "a/b" would turn into key b inside key a. The
    // open is refused although "create" is true.
    QTest::newRow("slash in a name")
        << QString() << QStringLiteral("\\Software\\a/b") << true << false << false;
}

void TestStore::openKey()
{
    QFETCH(QString, existing);
    QFETCH(QString, path);
    QFETCH(bool, create);
    QFETCH(bool, opens);
    QFETCH(bool, existsAfter);

    // A temporary object makes the key, so the open below also shows that one RegistryKey sees
    // what another has made.
    if (!existing.isEmpty())
        QVERIFY(RegistryKey().openKey(existing, true));

    RegistryKey key;
    QCOMPARE(key.openKey(path, create), opens);
    QCOMPARE(key.hasCurrentKey(), opens);
    QCOMPARE(key.keyExists(path), existsAfter);

    // What was created must be on disk, not only in this process.
    m_fixture->reopenFromDisk();
    // A new object with no current key is enough here, as keyExists() takes a full path and does
    // not depend on an open key.
    QCOMPARE(RegistryKey().keyExists(path), existsAfter);
}

// Fixes the two outcomes of a failed open: an object with an open key goes on using it, while a
// fresh one has none. Without a key, reads answer with false or empty results and only the write
// throws.
void TestStore::noCurrentKey()
{
    RegistryKey key;
    QVERIFY(key.openKey(QStringLiteral("\\Software\\Quell Mail\\Options"), true));
    key.writeString(QStringLiteral("LAN"), QStringLiteral("1"));

    // A failed open keeps the key that was open.
    QVERIFY(!key.openKey(QStringLiteral("\\Software\\Nowhere"), false));
    QVERIFY(key.valueExists(QStringLiteral("LAN")));

    RegistryKey fresh;
    QVERIFY(!fresh.openKey(QStringLiteral("\\Software\\Nowhere"), false));
    QVERIFY(!fresh.valueExists(QStringLiteral("LAN")));
    QCOMPARE(fresh.readString(QStringLiteral("LAN")), QString());
    QVERIFY(fresh.getKeyNames().isEmpty());
    // A write with no key open has nowhere to go. It must throw, since an ignored write would look
    // like a saved setting to the caller.
    QVERIFY_THROWS_EXCEPTION(StoreError,
                             fresh.writeString(QStringLiteral("LAN"), QStringLiteral("1")));
}

// The rows are texts that an INI file or QSettings could change on the way: trimmed blanks, split
// commas, escapes, line ends and type markers.
void TestStore::textRoundTrip_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("empty") << QString();
    QTest::newRow("digit") << QStringLiteral("1");
    // QSettings reads an unquoted comma in an INI value as a list separator, so without quoting
    // this would come back as a list of three and not as one text.
    QTest::newRow("comma") << QStringLiteral("a, b, c");
    QTest::newRow("blanks around") << QStringLiteral("  0250  ");
    QTest::newRow("four blanks") << QStringLiteral("    ");
    QTest::newRow("windows path") << QStringLiteral("C:\\Program Files\\Quell Mail");
    QTest::newRow("quotes") << QStringLiteral("\"quoted\" 'single'");
    // Mixes both kinds of line end, so code that turns CR LF into LF, or the reverse, fails the
    // comparison.
    QTest::newRow("line break") << QStringLiteral("one\r\ntwo\nthree");
    // QSettings writes values of other types as "@Variant(...)". Text that looks the same has to
    // be escaped, or it would be decoded as binary data when read.
    QTest::newRow("looks like a variant") << QStringLiteral("@Variant(\\0\\0\\0\\x2)");
    QTest::newRow("at sign") << QStringLiteral("@");
    QTest::newRow("equals and semicolon") << QStringLiteral("a=b; c#d");
    QTest::newRow("non-ascii") << QStringLiteral(u"Gr\u00fc\u00dfe \u65e5\u672c");
    QTest::newRow("stored password text") << QStringLiteral("Lx-+Eq0WzzY");
}

void TestStore::textRoundTrip()
{
    QFETCH(QString, value);
    {
        RegistryKey key;
        QVERIFY(key.openKey(QStringLiteral("\\Software\\Quell Mail\\Options"), true));
        key.writeString(QStringLiteral("WorkDir"), value);
    }
    m_fixture->reopenFromDisk();
    RegistryKey key;
    QVERIFY(key.openKey(QStringLiteral("\\Software\\Quell Mail\\Options"), false));
    // In the "empty" row the comparison below cannot tell a stored empty text from no value. This
    // check can.
    QVERIFY(key.valueExists(QStringLiteral("WorkDir")));
    QCOMPARE(key.readString(QStringLiteral("WorkDir")), value);
}

void TestStore::nameRoundTrip_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("blank inside") << QStringLiteral("Default Account");
    QTest::newRow("blanks around") << QStringLiteral(" padded ");
    QTest::newRow("host and port") << QStringLiteral("mail.example.org:995");
    QTest::newRow("ipv6") << QStringLiteral("[::1]:1100");
    QTest::newRow("ini specials") << QStringLiteral("a=b;c#d[e]");
    // Finds a missing encoding step: if "%" went into the file as it is, decoding "%25" on reading
    // would give "100%".
    QTest::newRow("percent") << QStringLiteral("100%25");
    QTest::newRow("quote and comma") << QStringLiteral("\"x\", y");
    QTest::newRow("non-ascii") << QStringLiteral(u"K\u00e4the's Konto");
    // QSettings gives the group name General a special meaning in INI files. Here it must be an
    // ordinary name and keep its capital letter.
    QTest::newRow("case") << QStringLiteral("General");
    // Only the name of a single dot is refused (see refusedNames_data), so a check that catches
    // names merely starting with a dot would be too wide.
    QTest::newRow("two dots") << QStringLiteral("..");
    QTest::newRow("comment starts") << QStringLiteral("#x;y");
    QTest::newRow("semicolon start") << QStringLiteral(";x");
    QTest::newRow("equals start") << QStringLiteral("=x");
    QTest::newRow("at start") << QStringLiteral("@x");
    QTest::newRow("tab") << QStringLiteral("a\tb");
}

// A name is used twice: as a key name (an account) and as a value name.
void TestStore::nameRoundTrip()
{
    QFETCH(QString, name);
    const QString accounts = QStringLiteral("\\Software\\Quell Mail\\Accounts");
    {
        RegistryKey key;
        QVERIFY(key.openKey(accounts + QLatin1Char('\\') + name, true));
        key.writeString(name, QStringLiteral("data"));
    }
    m_fixture->reopenFromDisk();
    RegistryKey key;
    QVERIFY(key.openKey(accounts, false));
    // Compares the whole list, so a name that was split into two levels or came back still encoded
    // fails here, before the key is opened by that name.
    QCOMPARE(key.getKeyNames(), QStringList{name});
    QVERIFY(key.openKey(accounts + QLatin1Char('\\') + name, false));
    // The list must hold the written name alone; an entry the store keeps for its own use must not
    // show up among the values.
    QCOMPARE(key.valueNames(), QStringList{name});
    QCOMPARE(key.readString(name), QStringLiteral("data"));
}

void TestStore::refusedNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("slash") << QStringLiteral("a/b");
    QTest::newRow("backslash") << QStringLiteral("a\\b");
    QTest::newRow("empty") << QString();
    // The store's own form in damagedFileIsKept_data has a line for this name, "Options\.=", so a
    // caller's value of that name would collide with it.
    QTest::newRow("default value") << QStringLiteral(".");
}

void TestStore::refusedNames()
{
    QFETCH(QString, name);
    RegistryKey key;
    QVERIFY(key.openKey(QStringLiteral("\\Software\\Quell Mail\\Options"), true));
    QVERIFY_THROWS_EXCEPTION(StoreError, key.writeString(name, QStringLiteral("1")));
    // Asking for a refused name answers false and does not throw, unlike writing it.
    QVERIFY(!key.valueExists(name));
    // In a batch, one refused name keeps all of them out.
    QVERIFY_THROWS_EXCEPTION(
        StoreError, key.writeStrings({{QStringLiteral("Host"), "h"}, {name, QStringLiteral("1")}}));
    // "Host" is valid and comes first in the batch, so a writer that stores each pair as it goes
    // would leave it behind. An empty list shows that the names are checked before anything is
    // stored.
    QVERIFY(key.valueNames().isEmpty());
    // A good batch on the same object shows that the two refusals have left it usable and its key
    // open.
    key.writeStrings({{QStringLiteral("Host"), QStringLiteral("h")},
                      {QStringLiteral("User"), QStringLiteral("u")}});
    m_fixture->reopenFromDisk();
    RegistryKey reread;
    QVERIFY(reread.openKey(QStringLiteral("\\Software\\Quell Mail\\Options"), false));
    QCOMPARE(reread.valueNames(), (QStringList{"Host", "User"}));
}

void TestStore::nonTextValue_data()
{
    QTest::addColumn<QVariant>("value");
    // The reverse of the "comma" row in textRoundTrip_data: a real list must not pass for the text
    // "1, 5".
    QTest::newRow("list") << QVariant(QStringList{QStringLiteral("1"), QStringLiteral("5")});
    QTest::newRow("bytes") << QVariant(QByteArray("\x01\x02", 2));
    QTest::newRow("size") << QVariant(QSize(3, 4));
}

// A value that the file holds as another type exists, but reading it as text fails clearly.
void TestStore::nonTextValue()
{
    QFETCH(QVariant, value);
    // Goes round writeString(), which takes text only. The group is spelled as QSettings has it,
    // with slashes and the root as its first part, where openKey() takes backslashes and no root.
    m_fixture->writeRaw(QStringLiteral("HKEY_CURRENT_USER/Software/Quell Mail/Options"),
                        QStringLiteral("Minutes"), value);
    m_fixture->reopenFromDisk();
    RegistryKey key;
    QVERIFY(key.openKey(QStringLiteral("\\Software\\Quell Mail\\Options"), false));
    QVERIFY(key.valueExists(QStringLiteral("Minutes")));
    // A try block is used because the message is checked too. QFAIL returns from the test, so it
    // is reached only if readString() did not throw.
    try {
        key.readString(QStringLiteral("Minutes"));
        QFAIL("a value that is not text was read as text");
    } catch (const StoreError &e) {
        QVERIFY(e.message.contains(QStringLiteral("\"Minutes\" is not text")));
    }
}

void TestStore::deleteValue()
{
    const QString options = QStringLiteral("\\Software\\Quell Mail\\Options");
    RegistryKey key;
    QVERIFY(key.openKey(options, true));
    key.writeString(QStringLiteral("LAN"), QStringLiteral("1"));
    key.writeString(QStringLiteral("Period"), QStringLiteral("1"));

    key.deleteValue(QStringLiteral("LAN"));
    // Deleting a value that does not exist must do nothing; an exception here would end the test
    // as failed.
    key.deleteValue(QStringLiteral("never there"));
    QVERIFY(!key.valueExists(QStringLiteral("LAN")));
    QVERIFY(key.valueExists(QStringLiteral("Period")));

    // The key stays when its last value goes, as a registry key does.
    key.deleteValue(QStringLiteral("Period"));
    m_fixture->reopenFromDisk();
    RegistryKey again;
    QVERIFY(again.openKey(options, false));
    // The key opened without "create" and yet lists no values, so whatever keeps an empty key in
    // the file is hidden from valueNames().
    QVERIFY(again.valueNames().isEmpty());
}

void TestStore::subkeysInStableOrder()
{
    const QString accounts = QStringLiteral("\\Software\\Quell Mail\\Accounts");
    // Made in an unsorted order, so a list in order of creation cannot pass by chance.
    const QStringList made = {QStringLiteral("b"),  QStringLiteral("Zed"),
                              QStringLiteral("a"),  QStringLiteral("alpha beta"),
                              QStringLiteral("A"),  QStringLiteral("C"),
                              QStringLiteral("10"), QStringLiteral("9")};
    for (const QString &name : made) {
        RegistryKey key;
        QVERIFY(key.openKey(accounts + QLatin1Char('\\') + name, true));
        key.writeString(QStringLiteral("Host"), name);
    }
    // A value of the Accounts key itself is not a subkey.
    {
        RegistryKey key;
        QVERIFY(key.openKey(accounts, false));
        key.writeString(QStringLiteral("Note"), QStringLiteral("x"));
    }
    // Names compare as text without regard to case, and case decides only between equals: "10"
    // precedes "9" because "1" sorts before "9", "A" comes just before "a", and "C" follows "b".
    // Plain character order would put "C" and "Zed" ahead of "a".
    const QStringList expected = {QStringLiteral("10"),         QStringLiteral("9"),
                                  QStringLiteral("A"),          QStringLiteral("a"),
                                  QStringLiteral("alpha beta"), QStringLiteral("b"),
                                  QStringLiteral("C"),          QStringLiteral("Zed")};
    RegistryKey key;
    QVERIFY(key.openKey(accounts, false));
    QCOMPARE(key.getKeyNames(), expected);
    m_fixture->reopenFromDisk();
    RegistryKey reread;
    QVERIFY(reread.openKey(accounts, false));
    QCOMPARE(reread.getKeyNames(), expected);
}

void TestStore::deleteKeyTree()
{
    const QString program = QStringLiteral("\\Software\\Quell Mail");
    RegistryKey key;
    QVERIFY(key.openKey(program + QStringLiteral("\\Accounts\\Home\\Deep"), true));
    key.writeString(QStringLiteral("x"), QStringLiteral("1"));
    QVERIFY(key.openKey(program + QStringLiteral("\\Options"), true));
    key.writeString(QStringLiteral("LAN"), QStringLiteral("1"));
    // A sibling whose path begins with the text of the deleted path. Matching on the prefix
    // without the separator after it would delete this key as well.
    QVERIFY(key.openKey(QStringLiteral("\\Software\\Quell Mailer"), true));
    key.writeString(QStringLiteral("keep"), QStringLiteral("1"));
    // Moves the current key back into the tree that is about to go. Otherwise it would be Quell
    // Mailer, and the hasCurrentKey() check below would test nothing.
    QVERIFY(key.openKey(program + QStringLiteral("\\Accounts\\Home"), false));

    key.deleteKey(program);
    QVERIFY(!key.hasCurrentKey()); // the open key was inside the tree
    QVERIFY(!key.keyExists(program));
    QVERIFY(!key.keyExists(program + QStringLiteral("\\Options")));
    key.deleteKey(program); // a missing key is no error

    m_fixture->reopenFromDisk();
    RegistryKey reread;
    QVERIFY(!reread.keyExists(program));
    QVERIFY(!reread.keyExists(program + QStringLiteral("\\Accounts\\Home\\Deep")));
    // A key whose name only starts like the deleted one stays.
    QVERIFY(reread.openKey(QStringLiteral("\\Software\\Quell Mailer"), false));
    QCOMPARE(reread.readString(QStringLiteral("keep")), QStringLiteral("1"));
}

void TestStore::rootsAreApart()
{
    const QString run = QStringLiteral("\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    RegistryKey machine(Root::LocalMachine);
    QVERIFY(machine.openKey(run, true));
    machine.writeString(QStringLiteral("Quell Mail"), QStringLiteral("x"));

    RegistryKey user;
    // The same path is missing here because an object made without a root works under CurrentUser.
    QVERIFY(!user.openKey(run, false));
    user.setRoot(Root::LocalMachine);
    QVERIFY(user.openKey(run, false));
    QVERIFY(user.valueExists(QStringLiteral("Quell Mail")));
    user.setRoot(Root::CurrentUser);
    // Changing the root drops the open key, so a later write cannot land under the root that was
    // left. The caller has to open a key again.
    QVERIFY(!user.hasCurrentKey());

    // Removing the user's whole Software tree leaves the machine's.
    RegistryKey().deleteKey(QStringLiteral("\\Software"));
    QVERIFY(RegistryKey(Root::LocalMachine).keyExists(run));
}

void TestStore::filePermissions()
{
    // The folder exists already, made with the usual permissions by another file's writer.
    const QString folder = m_fixture->configHome() + QStringLiteral("/Quellmail");
    QVERIFY(QDir().mkpath(folder));
    // Sets mode 0755 explicitly, because what mkpath() gives depends on the umask of whoever runs
    // the tests.
    QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                              QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                              QFileDevice::ExeOther));
    RegistryKey key;
    QVERIFY(key.openKey(QStringLiteral("\\Software\\Quell Mail\\Options"), true));
    key.writeString(QStringLiteral("LAN"), QStringLiteral("1"));

    const QFileInfo file(m_fixture->storeFile());
    QCOMPARE(file.absolutePath(), m_fixture->configHome() + QStringLiteral("/Quellmail"));
    QCOMPARE(file.fileName(), QStringLiteral("quellmail-settings.ini"));
    const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // On Unix, QFile::permissions() also reports the rights of the current user through the
    // ReadUser and WriteUser flags. They are masked out so that the comparison sees owner, group
    // and others: 0600 for the file and, below, 0700 for the folder.
    QCOMPARE(QFile::permissions(file.filePath()) &
                 ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             owner);
    QCOMPARE(QFile::permissions(file.absolutePath()) &
                 ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
             owner | QFileDevice::ExeOwner);

    // A file someone loosened is made private again by the next write.
    QFile::setPermissions(file.filePath(), owner | QFileDevice::ReadOther | QFileDevice::ReadGroup);
    // The file is at 0644 by now, and an ordinary write of another value has to bring it back to
    // 0600.
    key.writeString(QStringLiteral("Period"), QStringLiteral("1"));
    QCOMPARE(QFile::permissions(file.filePath()) &
                 ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             owner);
}

// A store file that cannot be replaced (here a folder sits where the file goes, which stops
// root too) makes every write fail loudly and leaves nothing half done.
void TestStore::failedWriteIsReported()
{
    const QString blocked = m_fixture->configHome() + QStringLiteral("/blocked.ini");
    QVERIFY(QDir().mkpath(blocked));
    RegistryKey::setStoreFileOverride(blocked);

    RegistryKey key;
    // With "create" set, openKey() has to write the new key. It reports the failed write through
    // its result, where writeString() would throw.
    QVERIFY(!key.openKey(QStringLiteral("\\Software\\Quell Mail\\Options"), true));
    QVERIFY(!key.hasCurrentKey());
    // The key must be gone from memory too, or this process would go on with a key that no file
    // holds.
    QVERIFY(!key.keyExists(QStringLiteral("\\Software\\Quell Mail\\Options")));
}

// A file the store would not write back whole (bytes QSettings cannot read, lines that are not
// INI, a foreign file, comments, text after a section, a key twice): what can be read is used,
// a change is still saved, and the file as it was is kept beside the store first, private like
// it. A file the store wrote itself is not copied.
void TestStore::damagedFileIsKept_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<bool>("lanReadable");
    // One section per root; the rest of the path is in the entry's name, with backslashes between
    // the parts and %20 for a blank. Several rows cut or extend this text, so a change to it also
    // changes them.
    const QByteArray lan = "[HKEY_CURRENT_USER]\nSoftware\\Quell%20Mail\\Options\\LAN=1\n";
    QTest::newRow("unreadable bytes")
        << lan + "\x01\x02\xff garbage [[[ ===\n[broken\nx=\"unterminated\n"
        << true << true;
    QTest::newRow("a line that is not INI") << lan + "remember: the work password is elsewhere\n"
                                            << true << true;
    // "lanReadable" is false here simply because the content has no LAN entry. In the rows with
    // false further down, LAN is there but its value is damaged.
    QTest::newRow("a foreign file") << QByteArray("#!/bin/sh\necho hello\n") << true << false;
    QTest::newRow("a comment") << "; my notes\n" + lan << true << true;
    // The first 20 bytes of "lan" are the section line, 19 characters and a line feed. mid(20)
    // leaves just the LAN entry, which then follows the altered section line.
    QTest::newRow("text after a section")
        << "[HKEY_CURRENT_USER] mine\n" + lan.mid(20) << true << true;
    QTest::newRow("a key twice") << lan + "Software\\Quell%20Mail\\Options\\LAN=2\n"
                                 << true << true;
    QTest::newRow("a continued line") << lan + "Software\\Quell%20Mail\\Options\\Minutes=1\\\n5\n"
                                      << true << true;
    // chopped(1) takes off the final line feed, so the added bytes continue the value: "1", a NUL
    // byte, "2".
    QTest::newRow("a NUL byte in a value") << lan.chopped(1) + QByteArray(1, '\0') + "2\n"
                                           << true << false;
    // Without its line feed, the "1" could be the beginning of a longer value, so LAN counts as
    // unreadable and not as "1".
    QTest::newRow("a cut last line") << lan.chopped(1) << true << false;
    QTest::newRow("a value that is not UTF-8") << lan.chopped(1) + "\xe9\n" << true << false;
    // Sets the limit in the other direction: CR LF ends and blank lines are no damage. WorkDir
    // ends in an escaped backslash, two in the file, which must not be taken for the continued
    // line of the row above.
    QTest::newRow("the store's own form, CR LF and blank lines")
        << QByteArray("[HKEY_CURRENT_USER]\r\n\r\nSoftware\\Quell%20Mail\\Options\\.=\r\n"
                      "Software\\Quell%20Mail\\Options\\LAN=1\r\n"
                      "Software\\Quell%20Mail\\Options\\WorkDir=C:\\\\Mail\\\\\r\n")
        << false << true;
}

void TestStore::damagedFileIsKept()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, kept);
    QFETCH(bool, lanReadable);
    // Opening a QFile for writing does not create missing folders, so the store's folder has to be
    // made first.
    QVERIFY(QDir().mkpath(QFileInfo(m_fixture->storeFile()).absolutePath()));
    QFile file(m_fixture->storeFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    RegistryKey key;
    QVERIFY(key.openKey(QStringLiteral("\\Software\\Quell Mail\\Options"), true));
    QCOMPARE(key.valueExists(QStringLiteral("LAN")), lanReadable);
    // This write replaces the damaged content, so the copy has to hold the old bytes and not the
    // result of this change.
    key.writeString(QStringLiteral("Period"), QStringLiteral("1"));

    QFile copy(m_fixture->storeFile() + QStringLiteral(".damaged"));
    QCOMPARE(copy.exists(), kept);
    if (kept) {
        QVERIFY(copy.open(QIODevice::ReadOnly));
        // Compared byte for byte: a copy made from the parsed settings would already have lost the
        // part that could not be read.
        QCOMPARE(copy.readAll(), content);
        QCOMPARE(copy.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    m_fixture->reopenFromDisk();
    RegistryKey reread;
    QVERIFY(reread.openKey(QStringLiteral("\\Software\\Quell Mail\\Options"), false));
    // LAN must give the same answer after the rewrite: what was readable has been carried over,
    // and what was not has not come back as a guess.
    QCOMPARE(reread.valueExists(QStringLiteral("LAN")), lanReadable);
    QCOMPARE(reread.readString(QStringLiteral("Period")), QStringLiteral("1"));
}

// A second damage later never replaces the copy of the first: it goes beside it.
void TestStore::earlierDamagedCopyStays()
{
    QVERIFY(QDir().mkpath(QFileInfo(m_fixture->storeFile()).absolutePath()));
    const QString first = m_fixture->storeFile() + QStringLiteral(".damaged");
    // Takes the name ".damaged" in advance, so the store has to find a free one for its own copy,
    // which is ".damaged.1".
    QFile old(first);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("the first damaged file\n");
    old.close();
    QFile file(m_fixture->storeFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("the second one\n");
    file.close();

    {
        RegistryKey key;
        QVERIFY(key.openKey(QStringLiteral("\\Software\\Quell Mail\\Options"), true));
        key.writeString(QStringLiteral("LAN"), QStringLiteral("1"));
    }
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), QByteArray("the first damaged file\n"));
    QFile second(first + QStringLiteral(".1"));
    QVERIFY(second.open(QIODevice::ReadOnly));
    QCOMPARE(second.readAll(), QByteArray("the second one\n"));
    // Opening the store again (now written whole) makes no further copy.
    RegistryKey again;
    QVERIFY(again.openKey(QStringLiteral("\\Software\\Quell Mail\\Options"), false));
    QVERIFY(!QFile::exists(first + QStringLiteral(".2")));
}

// Whatever the store writes itself it reads back whole: no copy is made of it.
void TestStore::ownFileIsNotCopied()
{
    {
        RegistryKey key;
        QVERIFY(key.openKey(QStringLiteral("\\Software\\Quell Mail\\Accounts\\A = b ; c"), true));
        // Written unescaped, these would look like the damage in damagedFileIsKept_data: the value
        // of Note holds a line like a section, a backslash before a line feed and a comment sign,
        // WorkDir ends in a backslash, and "#name" starts like a comment.
        key.writeStrings({{QStringLiteral("Host"), QStringLiteral(" pop3s://host:995/ ")},
                          {QStringLiteral("WorkDir"), QStringLiteral("C:\\Mail\\")},
                          {QStringLiteral("Note"), QStringLiteral("x=y\n[z]\\\n; #")},
                          {QStringLiteral("#name"), QStringLiteral("Jürgen")}});
    }
    m_fixture->reopenFromDisk();
    RegistryKey reread;
    QVERIFY(reread.openKey(QStringLiteral("\\Software\\Quell Mail\\Accounts\\A = b ; c"), false));
    QCOMPARE(reread.readString(QStringLiteral("Note")), QStringLiteral("x=y\n[z]\\\n; #"));
    QCOMPARE(reread.readString(QStringLiteral("WorkDir")), QStringLiteral("C:\\Mail\\"));
    QVERIFY(!QFile::exists(RegistryKey::storeFilePath() + QStringLiteral(".damaged")));
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file is included after
// it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
