// "Account settings" with a real Secret Service (gnome-keyring-daemon on a private session bus,
// tests/oauth/with-keyring.sh): a password saved in the window lands in the keyring and nowhere
// else, and the form says so when it is opened again.
#include "accountsteps.h"
#include "secretsteps.h"
#include "storefixture.h"

#include "gui/accountsettingsdialog.h"
#include "oauth/passwordkeeper.h"
#include "oauth/tokenstore.h"
#include "settings/accounts.h"
#include "settings/passwordtext.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <qt6keychain/keychain.h>

namespace {

// The dialog, the password keeper and the load and save helpers all get this one key, so what one
// of them stores another can read back.
const QString kKey = QStringLiteral("0A1B2C3D");

// Asks the keyring through QtKeychain itself, so the answer does not depend on the program's own
// reading code. Every error, a missing entry included, comes back as an empty array.
QByteArray keyringEntry(const QString &account)
{
    QKeychain::ReadPasswordJob job(SecretServicePasswords::kService);
    // The job lives on the stack; QtKeychain would otherwise delete it by itself once it has
    // finished.
    job.setAutoDelete(false);
    job.setKey(account);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    // The answer comes through the event loop. finished() is connected before start(), so it
    // cannot be missed.
    loop.exec();
    return job.error() == QKeychain::NoError ? job.binaryData() : QByteArray();
}

// Null when no child of type T has that object name.
template <typename T> T *child(QWidget *w, const char *name)
{
    return w->findChild<T *>(QString::fromLatin1(name));
}

} // namespace

// Each test starts its own StoreFixture and installs the password keeper itself, since the keeper
// is set for the whole process and is taken away again at the end.
class TestAccountKeyring : public QObject
{
    Q_OBJECT
private slots:
    void passwordSavedInTheKeyring();
    void keyringTurnedOffByTheEnvironment();
};

void TestAccountKeyring::passwordSavedInTheKeyring()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"),
             "run under tests/oauth/with-keyring.sh");
    StoreFixture store;
    // Declared after the store, so it runs first on leaving the test: the keeper is gone before
    // the store is torn down, even when a check returns early.
    const auto noKeeper = qScopeGuard([] { Accounts::setPasswordKeeper(nullptr); });
    PasswordKeeping::install(kKey);
    // The ä tests the encoding as well: U+00E4 is the two bytes C3 A4 in UTF-8, which is how the
    // entry is decoded below.
    const QString password = QStringLiteral("window p\u00e4ssword 42");

    AccountSettingsDialog dialog(kKey, nullptr);
    dialog.loadAccount("Home", "pop.example.org", "alice", {});
    dialog.show();
    const int plain = child<QComboBox>(&dialog, "providerBox")->findText("Other");
    child<QComboBox>(&dialog, "providerBox")->setCurrentIndex(plain);
    // The host is typed after the provider is chosen, because a change of provider may rewrite
    // this field.
    child<QLineEdit>(&dialog, "hostEdit")->setText("pop.example.org");
    child<QLineEdit>(&dialog, "passwordEdit")->setText(password);
    QSignalSpy saved(&dialog, &AccountSettingsDialog::accountSaved);
    child<QDialogButtonBox>(&dialog, "buttons")->button(QDialogButtonBox::Save)->click();
    // The keyring answers in a later turn of the event loop, so the signal is waited for.
    QTRY_COMPARE(saved.size(), 1);

    QCOMPARE(QString::fromUtf8(keyringEntry("Home")), password);
    QCOMPARE(Accounts::passwordPlace("Home"), Accounts::PasswordPlace::SecretService);
    QFile file(store.storeFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray onDisk = file.readAll();
    // The file may hold neither the enciphered form nor, on the next line, the plain UTF-8 bytes.
    QVERIFY(!onDisk.contains(encryptPassword(password, kKey).toLatin1()));
    QVERIFY(!onDisk.contains("p\xc3\xa4ssword"));
    // Read afresh from the file, the account can only get its password back through the keyring.
    store.reopenFromDisk();
    QCOMPARE(loadAccountNow("Home", kKey).password, password);

    AccountSettingsDialog again(kKey, nullptr);
    again.loadAccount("Home", "pop.example.org", "alice", password);
    again.show();
    QLabel *place = child<QLabel>(&again, "passwordPlaceLabel");
    QVERIFY(place->isVisible());
    QVERIFY2(place->text().contains("Secret Service"), qPrintable(place->text()));

    QCOMPARE(deleteAccountNow("Home"), QString());
    // Deleting the account must take its keyring entry along.
    QCOMPARE(keyringEntry("Home"), QByteArray());
}

// The demo's settings are thrown away with it: with QUELLMAIL_SECRET_SERVICE=off a stored
// password stays enciphered in them and never moves into the desktop's keyring.
void TestAccountKeyring::keyringTurnedOffByTheEnvironment()
{
    StoreFixture store;
    const QString password = QStringLiteral("demo password");
    // No keeper is installed yet, so this password goes into the settings.
    saveAccountNow("Demo", {"127.0.0.1:1110", "demo", password}, kKey);
    QCOMPARE(Accounts::passwordPlace("Demo"), Accounts::PasswordPlace::Settings);

    qputenv("QUELLMAIL_SECRET_SERVICE", "off");
    // The variable, the keeper and the token store's switch outlive a test, so all three are put
    // back even when a check fails.
    const auto restore = qScopeGuard([] {
        qunsetenv("QUELLMAIL_SECRET_SERVICE");
        Accounts::setPasswordKeeper(nullptr);
        TokenStore::setSecretServiceEnabled(true);
    });
    PasswordKeeping::install(kKey);
    QVERIFY(!Accounts::passwordsMoving());
    QCOMPARE(Accounts::passwordPlace("Demo"), Accounts::PasswordPlace::Settings);
    QCOMPARE(keyringEntry("Demo"), QByteArray());
    QCOMPARE(loadAccountNow("Demo", kKey).password, password);

    // Without it the same start moves the password in.
    qunsetenv("QUELLMAIL_SECRET_SERVICE");
    TokenStore::setSecretServiceEnabled(true);
    PasswordKeeping::install(kKey);
    // install() only starts the move; the place and the entry are settled once no password is
    // moving any more.
    QTRY_VERIFY(!Accounts::passwordsMoving());
    QCOMPARE(Accounts::passwordPlace("Demo"), Accounts::PasswordPlace::SecretService);
    QCOMPARE(QString::fromUtf8(keyringEntry("Demo")), password);
    // Also leaves no entry behind in the keyring.
    QCOMPARE(deleteAccountNow("Demo"), QString());
}

QTEST_MAIN(TestAccountKeyring)
#include "tst_accountkeyring.moc"
