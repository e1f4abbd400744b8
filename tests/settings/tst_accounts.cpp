/*
 * Checks what the settings store gives back for saved mail accounts, the default account,
 * certificate pins and the record of servers that spoke TLS. A test writes through the public
 * calls, often reopens the store so that later checks read what reached the file, and then
 * compares both the loaded values and, in places, the raw stored text. Damage is made by going
 * round those calls, either with a raw write or by editing the bytes of the store file. The tests
 * share only the fixture, which is built anew before a test runs, so none depends on what another
 * saved.
 */
#include "accountsteps.h"
#include "settings/accounts.h"
#include "settings/certificates.h"
#include "settings/options.h"
#include "settings/passwordtext.h"
#include "storefixture.h"

#include <QtTest>

namespace {
// Save and load must be given the same key text, since a load under another key yields a different
// password. A constant keeps the tests independent of the key of the machine they run on.
const QString kKey = QStringLiteral("0BE8CE70");

// The three arguments have the same type, so swapping two of them still compiles; the order is
// host, user, password.
AccountData account(const char *host, const char *user, const char *password)
{
    return {QString::fromUtf8(host), QString::fromUtf8(user), QString::fromUtf8(password)};
}
} // namespace

// Qt Test runs the private slots as tests in the order declared here. A slot ending in _data
// supplies the rows for the slot of the same name, and init and cleanup run around each test and
// each row.
class TestAccounts : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each data row too, so rows that save the same account names do not meet each
    // other's values.
    void init() { m_fixture = std::make_unique<StoreFixture>(); }
    // Destroys the fixture before the next one is built. With init alone, make_unique would
    // construct the new fixture while the old one still existed.
    void cleanup() { m_fixture.reset(); }

    void saveAndLoad();
    void overwriteAndDelete();
    void missingValues();
    void damagedPasswordIsNotUsed_data();
    void damagedPasswordIsNotUsed();
    void listOrder();
    void defaultAccount_data();
    void defaultAccount();
    void defaultPositionForHost();
    void invalidNames_data();
    void invalidNames();
    void fingerprints();
    void tlsServers();
    void damagedFingerprint_data();
    void damagedFingerprint();
    void storedMailbox_data();
    void storedMailbox();

private:
    // Owned here and null between tests, so it may be used only from init until cleanup.
    std::unique_ptr<StoreFixture> m_fixture;
};

void TestAccounts::saveAndLoad()
{
    QVERIFY(!Accounts::accountExists(QStringLiteral("My Mail")));
    saveAccountNow(QStringLiteral("My Mail"), account("pop.example.org", "me", "s3cret!"), kKey);
    QVERIFY(Accounts::accountExists(QStringLiteral("My Mail")));
    m_fixture->reopenFromDisk();

    const AccountData loaded = loadAccountNow(QStringLiteral("My Mail"), kKey);
    QCOMPARE(loaded.host, QStringLiteral("pop.example.org"));
    QCOMPARE(loaded.user, QStringLiteral("me"));
    QCOMPARE(loaded.password, QStringLiteral("s3cret!"));

    // On disk the password is only in its protected form.
    RegistryKey key;
    QVERIFY(key.openKey(Accounts::accountKeyPath(QStringLiteral("My Mail")), false));
    const QString stored = key.readString(Accounts::kPassword);
    // The password has 7 characters and its stored form 11, so the stored length is not the
    // password's own.
    QCOMPARE(stored.size(), 11);
    QCOMPARE(decryptPassword(stored, kKey), QStringLiteral("s3cret!"));
    QFile file(m_fixture->storeFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Searches without the final "!", so the password would be found even if the file wrote that
    // character in another way.
    QVERIFY(!file.readAll().contains("s3cret"));

    // Under another machine's key the password comes out as something else, without failing.
    QVERIFY(loadAccountNow(QStringLiteral("My Mail"), QStringLiteral("FFFFFFFF")).password !=
            QStringLiteral("s3cret!"));
}

void TestAccounts::overwriteAndDelete()
{
    saveAccountNow(QStringLiteral("A"), account("h1", "u1", "p1"), kKey);
    // Saving under an existing name replaces the account and adds no second entry. The password
    // grows from 2 to 16 characters, so a leftover of the old value or a cut at 8 would show.
    saveAccountNow(QStringLiteral("A"), account("h2", "u2", "p2-longer-than-8"), kKey);
    QCOMPARE(Accounts::accountNames(), QStringList{QStringLiteral("A")});
    const AccountData a = loadAccountNow(QStringLiteral("A"), kKey);
    QCOMPARE(a.host, QStringLiteral("h2"));
    QCOMPARE(a.password, QStringLiteral("p2-longer-than-8"));

    saveAccountNow(QStringLiteral("B"), account("h3", "u3", "p3"), kKey);
    Accounts::deleteAccount(QStringLiteral("A"));
    // Deleting a name that was never saved must do nothing; an exception here would fail the test.
    Accounts::deleteAccount(QStringLiteral("never there"));
    m_fixture->reopenFromDisk();
    QCOMPARE(Accounts::accountNames(), QStringList{QStringLiteral("B")});
    QVERIFY(!Accounts::accountExists(QStringLiteral("A")));
    // Loading a deleted account gives empty fields and does not throw, so a caller that must tell
    // a missing account from an empty one has to ask accountExists.
    const AccountData gone = loadAccountNow(QStringLiteral("A"), kKey);
    QVERIFY(gone.host.isEmpty() && gone.user.isEmpty() && gone.password.isEmpty());

    // Deleting the last account leaves an empty Accounts key, listing nothing.
    Accounts::deleteAccount(QStringLiteral("B"));
    QVERIFY(Accounts::accountNames().isEmpty());
    QVERIFY(RegistryKey().keyExists(Options::kAccountsKey));
}

void TestAccounts::missingValues()
{
    {
        RegistryKey key;
        QVERIFY(key.openKey(Accounts::accountKeyPath(QStringLiteral("Bare")), true));
        // Host is the only value written, past saveAccountNow, so the user and password must load
        // as empty text without an error.
        key.writeString(Accounts::kHost, QStringLiteral("pop.bare"));
    }
    const AccountData bare = loadAccountNow(QStringLiteral("Bare"), kKey);
    QCOMPARE(bare.host, QStringLiteral("pop.bare"));
    QCOMPARE(bare.user, QString());
    QCOMPARE(bare.password, QString());

    // A "Password" that is not text cannot be loaded: the caller's guard ends its command.
    m_fixture->writeRaw(QStringLiteral("HKEY_CURRENT_USER/Software/Quell Mail/Accounts/Bare"),
                        Accounts::kPassword, QStringList{QStringLiteral("a"), QStringLiteral("b")});
    m_fixture->reopenFromDisk();
    QVERIFY_THROWS_EXCEPTION(StoreError, loadAccountNow(QStringLiteral("Bare"), kKey));
}

// A password whose line was damaged on disk (a NUL byte in it, or the file cut inside it) would
// be deciphered into something else and sent: it reads as missing, so no run logs in with it,
// and the file as it was is kept as ".damaged".
void TestAccounts::damagedPasswordIsNotUsed_data()
{
    QTest::addColumn<bool>("cut");
    QTest::newRow("a NUL byte in the password") << false;
    QTest::newRow("the file cut inside the password") << true;
}

// Saves a good account, damages a copy of the store file and points the store at that copy before
// loading.
void TestAccounts::damagedPasswordIsNotUsed()
{
    QFETCH(bool, cut);
    saveAccountNow(QStringLiteral("Work"), account("pop.example.org", "me", "a-long-s3cret"), kKey);
    QFile file(m_fixture->storeFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray bytes = file.readAll();
    file.close();
    // indexOf gives -1 when the text is absent, which would put the damage in the wrong place, so
    // the test stops here.
    const qsizetype at = bytes.indexOf("Password=");
    QVERIFY(at > 0);
    // sizeof counts the closing NUL, so 10 - 1 = 9 bytes step over "Password=", and 4 more go into
    // the value. With the text found at 100 this is 113: the cut keeps four characters of the
    // value, and the NUL replaces the fifth.
    const qsizetype inside = at + qsizetype(sizeof "Password=" - 1) + 4;
    if (cut)
        bytes.truncate(inside);
    else
        bytes[inside] = '\0';
    const QString damaged = m_fixture->configHome() + QStringLiteral("/damaged.ini");
    QFile out(damaged);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    // Closing writes out what QFile still buffers; the store must not be pointed at the copy
    // before its bytes are complete.
    out.close();
    RegistryKey::setStoreFileOverride(damaged);

    const AccountData loaded = loadAccountNow(QStringLiteral("Work"), kKey);
    // Only the damaged value is lost. In the cut case all that followed the cut is gone, so the
    // host can be read only because its line stands before the password's.
    QCOMPARE(loaded.host, QStringLiteral("pop.example.org"));
    QCOMPARE(loaded.password, QString());
    QFile kept(damaged + QStringLiteral(".damaged"));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), bytes);
}

void TestAccounts::listOrder()
{
    // Saved out of order on purpose. The expected list ignores case: a plain character comparison
    // would put "Home" before "b".
    for (const char *name : {"work", "Home", "b", "Archive 2"})
        saveAccountNow(QString::fromUtf8(name), account("h", "u", "p"), kKey);
    const QStringList expected = {QStringLiteral("Archive 2"), QStringLiteral("b"),
                                  QStringLiteral("Home"), QStringLiteral("work")};
    QCOMPARE(Accounts::accountNames(), expected);
    m_fixture->reopenFromDisk();
    QCOMPARE(Accounts::accountNames(), expected);
}

void TestAccounts::defaultAccount_data()
{
    QTest::addColumn<QVariant>("stored"); // "Default Account"; invalid: missing
    QTest::addColumn<int>("index");
    // Whether the stored value counts as a number. A missing value does, as 0, but an empty text
    // does not.
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("name");
    QTest::newRow("missing") << QVariant() << 0 << true << QStringLiteral("A");
    QTest::newRow("0") << QVariant(QStringLiteral("0")) << 0 << true << QStringLiteral("A");
    QTest::newRow("1") << QVariant(QStringLiteral("1")) << 1 << true << QStringLiteral("B");
    // Two accounts exist, so only 0 and 1 name one. The index comes back as stored, without a
    // range check, and it is the name that turns out empty.
    QTest::newRow("past the end") << QVariant(QStringLiteral("2")) << 2 << true << QString();
    QTest::newRow("negative") << QVariant(QStringLiteral("-1")) << -1 << true << QString();
    // The index is 0, just as for a valid "0", so only the flag tells the two apart; the name
    // stays empty and does not fall back to the first account.
    QTest::newRow("not a number") << QVariant(QStringLiteral("one")) << 0 << false << QString();
    QTest::newRow("empty") << QVariant(QString()) << 0 << false << QString();
}

void TestAccounts::defaultAccount()
{
    QFETCH(QVariant, stored);
    QFETCH(int, index);
    QFETCH(bool, ok);
    QFETCH(QString, name);
    saveAccountNow(QStringLiteral("A"), account("ha", "ua", "pa"), kKey);
    saveAccountNow(QStringLiteral("B"), account("hb", "ub", "pb"), kKey);
    // For the "missing" row nothing is written, which differs from writing an empty text.
    if (stored.isValid())
        Options::setText(Options::kDefaultAccount, stored.toString());
    // Starts as false so that a true result must have been set by the call.
    bool isNumber = false;
    QCOMPARE(Accounts::defaultAccountIndex(&isNumber), index);
    QCOMPARE(isNumber, ok);
    QCOMPARE(Accounts::defaultAccountName(), name);
}

void TestAccounts::defaultPositionForHost()
{
    // With no accounts the position is 0, although there is nothing at 0.
    QCOMPARE(Accounts::defaultPositionForHost(QStringLiteral("pop.x")), 0);
    QVERIFY(RegistryKey().keyExists(Options::kAccountsKey)); // created on the way
    saveAccountNow(QStringLiteral("a"), account("pop.one", "u", "p"), kKey);
    saveAccountNow(QStringLiteral("b"), account("pop.two", "u", "p"), kKey);
    saveAccountNow(QStringLiteral("c"), account("pop.one", "v", "p"), kKey);
    saveAccountNow(QStringLiteral("d"), account("pop.three", "u", "p"), kKey);
    // The names sort as a, b, c, d, so positions 0 and 2 both have pop.one.
    QCOMPARE(Accounts::defaultPositionForHost(QStringLiteral("pop.one")), 2); // the later wins
    QCOMPARE(Accounts::defaultPositionForHost(QStringLiteral("pop.two")), 1);
    QCOMPARE(Accounts::defaultPositionForHost(QStringLiteral("POP.TWO")), 0); // case counts
    // An unknown host gives 0, the same as a match on the first account, so the result alone does
    // not prove a match.
    QCOMPARE(Accounts::defaultPositionForHost(QStringLiteral("pop.none")), 0);
    // Position 3 is the fourth name in the sorted list, d.
    Accounts::setDefaultAccountIndex(3);
    QCOMPARE(Options::text(Options::kDefaultAccount), QStringLiteral("3"));
    QCOMPARE(Accounts::defaultAccountName(), QStringLiteral("d"));
}

void TestAccounts::invalidNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("empty") << QString();
    QTest::newRow("slash") << QStringLiteral("home/work");
    QTest::newRow("backslash") << QStringLiteral("home\\work");
    QTest::newRow("dot") << QStringLiteral(".");
    QTest::newRow("blanks") << QStringLiteral("   ");
}

void TestAccounts::invalidNames()
{
    QFETCH(QString, name);
    QString message;
    QVERIFY(!Accounts::checkAccountName(name, &message));
    QVERIFY(!message.isEmpty());
    // The save must throw: if it returns, QFAIL ends the test. The exception must carry the same
    // text that checkAccountName gave.
    try {
        saveAccountNow(name, account("h", "u", "p"), kKey);
        QFAIL("a refused name was saved");
    } catch (const StoreError &e) {
        QCOMPARE(e.message, message);
    }
    // The refusal must come before anything is written, so no partial account is left behind.
    QVERIFY(Accounts::accountNames().isEmpty());
    QVERIFY(!Accounts::accountExists(name));
    QVERIFY(loadAccountNow(name, kKey).host.isEmpty());
    // The message still holds the text of the refusal above, so this also proves that an accepted
    // name clears it.
    QVERIFY(Accounts::checkAccountName(QStringLiteral("Work mail (old)"), &message));
    QVERIFY(message.isEmpty());
}

void TestAccounts::fingerprints()
{
    // 64 hex digits make 32 bytes, the length of a SHA-256 digest.
    const QByteArray pin =
        QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    // Brackets, a slash and a percent sign in the host text must stay part of one value name and
    // come back unchanged.
    const QStringList hosts = {QStringLiteral("pop.example.org:995"), QStringLiteral("[::1]:1100"),
                               QStringLiteral("odd/name%:110")};
    for (const QString &host : hosts) {
        // Asked before each save, so a host that shared an entry with one saved earlier in the
        // loop would be caught.
        QVERIFY(Certificates::trustedFingerprint(host).isEmpty());
        Certificates::setTrustedFingerprint(host, pin);
    }
    m_fixture->reopenFromDisk();
    for (const QString &host : hosts)
        QCOMPARE(Certificates::trustedFingerprint(host), pin);
    // A pin belongs to host and port together: the one for port 995 says nothing about port 110.
    QVERIFY(Certificates::trustedFingerprint(QStringLiteral("pop.example.org:110")).isEmpty());

    RegistryKey key;
    QVERIFY(key.openKey(Certificates::kCertificatesKey, false));
    QCOMPARE(key.readString(QStringLiteral("pop.example.org:995")),
             QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"));

    const QByteArray other(32, '\x7f');
    Certificates::setTrustedFingerprint(hosts.first(), other);
    QCOMPARE(Certificates::trustedFingerprint(hosts.first()), other);
    // An empty fingerprint removes the pin; the check on the second host shows that the others
    // stay.
    Certificates::setTrustedFingerprint(hosts.first(), QByteArray());
    QVERIFY(Certificates::trustedFingerprint(hosts.first()).isEmpty());
    QCOMPARE(Certificates::trustedFingerprint(hosts.at(1)), pin);

    // A fingerprint of 20 bytes is refused with an exception, and the check after it shows that
    // nothing was stored.
    QVERIFY_THROWS_EXCEPTION(
        StoreError, Certificates::setTrustedFingerprint(hosts.first(), QByteArray(20, 'x')));
    QVERIFY(Certificates::trustedFingerprint(hosts.first()).isEmpty());
}

// Servers that spoke TLS are remembered per host and port, beside the certificates.
void TestAccounts::tlsServers()
{
    const QString host = QStringLiteral("pop.example.org:110");
    QVERIFY(!Certificates::spokeTls(host));
    Certificates::setSpokeTls(host);
    Certificates::setSpokeTls(QStringLiteral("odd/name%:110"));
    m_fixture->reopenFromDisk();
    QVERIFY(Certificates::spokeTls(host));
    QVERIFY(Certificates::spokeTls(QStringLiteral("odd/name%:110")));
    // "pop.example.org:1100" begins with the remembered "pop.example.org:110", so a comparison by
    // prefix would wrongly match.
    QVERIFY(!Certificates::spokeTls(QStringLiteral("pop.example.org:1100")));
    QVERIFY(!Certificates::spokeTls(QString()));
    RegistryKey key;
    QVERIFY(key.openKey(Certificates::kTlsServersKey, false));
    QCOMPARE(key.readString(host), QStringLiteral("1"));
}

void TestAccounts::damagedFingerprint_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::newRow("short") << QVariant(QStringLiteral("0011"));
    // Has the right length of 64 characters, so only the check of the digits themselves can reject
    // it.
    QTest::newRow("not hex") << QVariant(QString(64, QLatin1Char('g')));
    QTest::newRow("a list") << QVariant(QStringList{QStringLiteral("00"), QStringLiteral("11")});
}

// A damaged pin trusts nothing (the connection then fails verification and asks again).
void TestAccounts::damagedFingerprint()
{
    QFETCH(QVariant, stored);
    // Written raw because setTrustedFingerprint throws on a fingerprint of the wrong length.
    m_fixture->writeRaw(QStringLiteral("HKEY_CURRENT_USER/Software/Quell Mail/Certificates"),
                        QStringLiteral("h:995"), stored);
    m_fixture->reopenFromDisk();
    // Even the list reads as no pin and does not throw, unlike a list stored as a password, which
    // raises StoreError.
    QVERIFY(Certificates::trustedFingerprint(QStringLiteral("h:995")).isEmpty());
}

// Supplies a main without a GUI application. The .moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestAccounts)
#include "tst_accounts.moc"

// A stored account as the session takes it: the Host text kept as stored, the server parsed
// from it, and the pin and TLS memory stored for that server (host and port) only. An account
// that brings its own pin keeps it; a host that does not parse gets nothing.
void TestAccounts::storedMailbox_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("server"); // its key; empty: the text does not parse
    QTest::addColumn<bool>("trusted");   // the stored pin and TLS memory apply
    QTest::newRow("plain") << "pop.example.org"
                           << "pop.example.org:110" << true;
    // Same host on another port, so what is stored for port 110 must not apply.
    QTest::newRow("with its port") << "pop.example.org:1100"
                                   << "pop.example.org:1100" << false;
    // Parsing trims the blanks, lowers the case and takes port 995 from the scheme, while the
    // stored text keeps its original form.
    QTest::newRow("pop3s") << " POP3S://Pop.Example.org "
                           << "pop.example.org:995" << false;
    QTest::newRow("bad port") << "pop.example.org:0"
                              << "" << false;
}

void TestAccounts::storedMailbox()
{
    QFETCH(QString, host);
    QFETCH(QString, server);
    QFETCH(bool, trusted);
    const QByteArray pin(32, '\x11');
    // In all rows the trust is stored for port 110 only, so it applies just where the host text
    // parses to that server.
    Certificates::setTrustedFingerprint(QStringLiteral("pop.example.org:110"), pin);
    Certificates::setSpokeTls(QStringLiteral("pop.example.org:110"));
    saveAccountNow(QStringLiteral("Mail"), {host, QStringLiteral("me"), QStringLiteral("pw")},
                   kKey);
    m_fixture->reopenFromDisk();

    MailAccount mailbox = loadAccountNow(QStringLiteral("Mail"), kKey).mailbox();
    QCOMPARE(mailbox.host, host); // as stored: it names the mailbox in the program's stores
    QCOMPARE(mailbox.user, QStringLiteral("me"));
    QCOMPARE(mailbox.hasServer(), !server.isEmpty());
    // The key is asked for only when there is a server; otherwise an empty text stands in,
    // matching the "bad port" row.
    QCOMPARE(mailbox.hasServer() ? mailbox.server.key() : QString(), server);
    QCOMPARE(mailbox.signIn, MailAccount::SignIn::Password);
    Certificates::applyStoredTrust(&mailbox);
    QCOMPARE(mailbox.trust.pinnedSha256, trusted ? pin : QByteArray());
    QCOMPARE(mailbox.trust.spokeTlsBefore, trusted);

    // A pin the account brings (--trust-fingerprint) is not replaced by the stored one.
    const QByteArray own(32, '\x22');
    // Loaded afresh, since the first mailbox may already carry the stored pin.
    MailAccount typed = loadAccountNow(QStringLiteral("Mail"), kKey).mailbox();
    typed.trust.pinnedSha256 = own;
    Certificates::applyStoredTrust(&typed);
    QCOMPARE(typed.trust.pinnedSha256, own);
    // The account's own pin holds back only the stored pin; the TLS memory is still applied.
    QCOMPARE(typed.trust.spokeTlsBefore, trusted);
}
