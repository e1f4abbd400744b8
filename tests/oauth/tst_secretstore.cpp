// The refresh-token store against a real Secret Service: gnome-keyring-daemon on a private
// session bus (with-keyring.sh starts both), and the fallback when the daemon is gone.
#include "accountsteps.h"
#include "clirun.h"
#include "secretsteps.h"
#include "storefixture.h"

#include "oauth/passwordkeeper.h"
#include "oauth/tokenstore.h"
#include "platform/machinekey.h"
#include "settings/accounts.h"
#include "settings/passwordtext.h"

#include <QEventLoop>
#include <QFile>
#include <QScopeGuard>
#include <QTest>

#include <qt6keychain/keychain.h>

namespace {
const QString kKey = QStringLiteral("0A1B2C3D");
}

class TestSecretStore : public QObject
{
    Q_OBJECT
private slots:
    void keptInSecretService();
    void deletedWithTheAccount_data();
    void deletedWithTheAccount();
    void passwordsInSecretService();
    void cliStartMovesPasswords();
};

// With a Secret Service running, the token goes there and nowhere else; it reads back exactly,
// and forgetting it removes it from the keyring.
void TestSecretStore::keptInSecretService()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"),
             "run under tests/oauth/with-keyring.sh");
    StoreFixture store;
    QString why;
    QVERIFY2(secretServiceAvailable(&why), qPrintable(why));
    saveAccountNow("Work", {"pop3s://pop.gmail.com", "me", ""}, kKey);
    const QByteArray token = "1//0g-secret-service-token/" + QByteArray(700, 'q');
    QCOMPARE(saveTokenNow("Work", token, kKey), TokenStore::Place::SecretService);
    QFile file(store.storeFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray onDisk = file.readAll();
    QVERIFY(onDisk.contains("Secret Service"));
    QVERIFY(!onDisk.contains("Refresh%20Token"));
    QVERIFY(!onDisk.contains("secret-service-token"));
    store.reopenFromDisk();
    OAuthError error;
    QCOMPARE(loadTokenNow("Work", kKey, &error), token);
    QVERIFY2(!error.isError(), qPrintable(error.text()));

    // Turned off (as on a machine without one): the next save falls back, and the keyring
    // entry is no longer what is read.
    TokenStore::setSecretServiceEnabled(false);
    QCOMPARE(saveTokenNow("Work", "rt.fallback", kKey), TokenStore::Place::Settings);
    QCOMPARE(loadTokenNow("Work", kKey, &error), QByteArray("rt.fallback"));
    TokenStore::setSecretServiceEnabled(true);

    QCOMPARE(saveTokenNow("Work", token, kKey), TokenStore::Place::SecretService);
    TokenStore::remove("Work");
    QCOMPARE(TokenStore::place("Work"), TokenStore::Place::None);
    // Saved again as if the marker said Secret Service: the keyring no longer has it.
    {
        RegistryKey key;
        QVERIFY(key.openKey(Accounts::accountKeyPath("Work"), false));
        key.writeString(TokenStore::kStoreValue,
                        TokenStore::placeName(TokenStore::Place::SecretService));
    }
    QCOMPARE(loadTokenNow("Work", kKey, &error), QByteArray());
    QCOMPARE(error.code, OAuthError::Code::SignInAgain);
}

namespace {
// The keyring's entry for the account, read past the program's stores; empty when none.
QByteArray keyringEntry(const QString &service, const QString &account)
{
    QKeychain::ReadPasswordJob job(service);
    job.setAutoDelete(false);
    job.setKey(account);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    return job.error() == QKeychain::NoError ? job.binaryData() : QByteArray();
}

// Whether the keyring holds an entry for the account, read past TokenStore.
bool inKeyring(const QString &account)
{
    QKeychain::ReadPasswordJob job(TokenStore::kService);
    job.setAutoDelete(false);
    job.setKey(account);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    return job.error() == QKeychain::NoError;
}
} // namespace

void TestSecretStore::deletedWithTheAccount_data()
{
    QTest::addColumn<bool>("secretService");
    QTest::addColumn<int>("place");
    QTest::newRow("keyring") << true << int(TokenStore::Place::SecretService);
    QTest::newRow("enciphered fallback") << false << int(TokenStore::Place::Settings);
}

// Deleting an account leaves its token nowhere: not in the keyring, not in the settings file,
// and an account of the same name made later has no sign-in.
void TestSecretStore::deletedWithTheAccount()
{
    QFETCH(bool, secretService);
    QFETCH(int, place);
    StoreFixture store;
    TokenStore::setSecretServiceEnabled(secretService);
    const auto restore = qScopeGuard([] { TokenStore::setSecretServiceEnabled(true); });
    saveAccountNow("Gone", {"pop3s://pop.gmail.com", "me", ""}, kKey);
    saveAccountNow("Stays", {"pop3s://pop.gmail.com", "you", ""}, kKey);
    QCOMPARE(int(saveTokenNow("Gone", "rt.deleted-account", kKey)), place);
    QCOMPARE(int(saveTokenNow("Stays", "rt.other-account", kKey)), place);
    QCOMPARE(inKeyring("Gone"), secretService);

    QCOMPARE(deleteAccountNow("Gone"), QString());
    QVERIFY(!Accounts::accountExists("Gone"));
    QVERIFY(!inKeyring("Gone"));
    QFile file(store.storeFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("Gone"));
    saveAccountNow("Gone", {"pop3s://pop.gmail.com", "me", ""}, kKey);
    QCOMPARE(TokenStore::place("Gone"), TokenStore::Place::None);
    OAuthError error;
    QCOMPARE(loadTokenNow("Gone", kKey, &error), QByteArray());
    // The other account keeps its sign-in.
    QCOMPARE(loadTokenNow("Stays", kKey, &error), QByteArray("rt.other-account"));
    QCOMPARE(inKeyring("Stays"), secretService);

    // Uninstalling removes every account's token.
    QCOMPARE(uninstallNow(), QString());
    QVERIFY(!inKeyring("Stays"));
    QVERIFY(Accounts::accountNames().isEmpty());
}

// Passwords go to the Secret Service where one runs, and nowhere else: one already stored
// enciphered moves there at the start that finds it (the settings keep only the marker); it
// never moves back out silently when the keyring stops answering; forgetting and deleting
// remove the keyring's copy.
void TestSecretStore::passwordsInSecretService()
{
    StoreFixture store;
    const auto noKeeper = qScopeGuard([] {
        Accounts::setPasswordKeeper(nullptr);
        TokenStore::setSecretServiceEnabled(true);
    });
    saveAccountNow("Old", {"pop.example.org", "me", "old password"}, kKey);
    QCOMPARE(Accounts::passwordPlace("Old"), Accounts::PasswordPlace::Settings);
    const QString oldStored = encryptPassword("old password", kKey);
    QFile file(store.storeFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains(oldStored.toLatin1()));
    file.close();

    PasswordKeeping::install(kKey);
    QTRY_VERIFY(!Accounts::passwordsMoving());
    QCOMPARE(Accounts::passwordPlace("Old"), Accounts::PasswordPlace::SecretService);
    QCOMPARE(keyringEntry(SecretServicePasswords::kService, "Old"), QByteArray("old password"));
    saveAccountNow("New", {"pop.example.org", "you", "new password"}, kKey);
    QCOMPARE(Accounts::passwordPlace("New"), Accounts::PasswordPlace::SecretService);
    QCOMPARE(keyringEntry(SecretServicePasswords::kService, "New"), QByteArray("new password"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray onDisk = file.readAll();
    file.close();
    QVERIFY(!onDisk.contains(oldStored.toLatin1()));
    QVERIFY(!onDisk.contains(encryptPassword("new password", kKey).toLatin1()));
    QVERIFY(onDisk.contains("Password%20Store=Secret Service"));
    store.reopenFromDisk();
    QCOMPARE(loadAccountNow("Old", kKey).password, QString("old password"));
    QCOMPARE(loadAccountNow("New", kKey).password, QString("new password"));

    // The keyring stops answering: reading is an error of its own, and a new password is
    // refused rather than written into the settings.
    TokenStore::setSecretServiceEnabled(false);
    try {
        loadAccountNow("New", kKey);
        QFAIL("read a password from a store that does not answer");
    } catch (const SecretStoreError &e) {
        QVERIFY2(e.message.contains("could not be read"), qPrintable(e.message));
    }
    QVERIFY_THROWS_EXCEPTION(SecretStoreError,
                             saveAccountNow("New", {"pop.example.org", "you", "changed"}, kKey));
    QCOMPARE(Accounts::passwordPlace("New"), Accounts::PasswordPlace::SecretService);
    QCOMPARE(keyringEntry(SecretServicePasswords::kService, "New"), QByteArray("new password"));
    // A new account where none answers: enciphered in the settings.
    saveAccountNow("Offline", {"pop.example.org", "x", "offline password"}, kKey);
    QCOMPARE(Accounts::passwordPlace("Offline"), Accounts::PasswordPlace::Settings);
    TokenStore::setSecretServiceEnabled(true);

    // An account that no longer has a password (it signs in with OAuth2 now) keeps none.
    saveAccountNow("New", {"pop.example.org", "you", ""}, kKey);
    QCOMPARE(Accounts::passwordPlace("New"), Accounts::PasswordPlace::None);
    QCOMPARE(keyringEntry(SecretServicePasswords::kService, "New"), QByteArray());
    QCOMPARE(deleteAccountNow("Old"), QString());
    QCOMPARE(keyringEntry(SecretServicePasswords::kService, "Old"), QByteArray());
    // The next start moves the one left in the settings.
    QCOMPARE(movePasswordsNow(kKey), 1);
    QCOMPARE(keyringEntry(SecretServicePasswords::kService, "Offline"),
             QByteArray("offline password"));
    QCOMPARE(uninstallNow(), QString());
    QCOMPARE(keyringEntry(SecretServicePasswords::kService, "Offline"), QByteArray());
}

// quellmail-cli's start moves a password still enciphered in the settings into the keyring
// before its command reads the accounts, and the command lists it there.
void TestSecretStore::cliStartMovesPasswords()
{
    StoreFixture store;
    saveAccountNow("Moved", {"127.0.0.1:1", "me", "moved password"}, machineKeyText());
    QCOMPARE(Accounts::passwordPlace("Moved"), Accounts::PasswordPlace::Settings);
    const CliRun run = runCli(QStringLiteral(QUELLMAIL_CLI), {QStringLiteral("accounts")},
                              store.configHome(), store.configHome());
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains("Moved\t127.0.0.1:1\tpassword\tSecret Service"), run.out.constData());
    store.reopenFromDisk();
    QCOMPARE(Accounts::passwordPlace("Moved"), Accounts::PasswordPlace::SecretService);
    QCOMPARE(keyringEntry(SecretServicePasswords::kService, "Moved"), QByteArray("moved password"));
    static SecretServicePasswords keeper;
    Accounts::setPasswordKeeper(&keeper);
    const auto noKeeper = qScopeGuard([] { Accounts::setPasswordKeeper(nullptr); });
    QCOMPARE(deleteAccountNow("Moved"), QString());
    QCOMPARE(keyringEntry(SecretServicePasswords::kService, "Moved"), QByteArray());
}

QTEST_GUILESS_MAIN(TestSecretStore)
#include "tst_secretstore.moc"
