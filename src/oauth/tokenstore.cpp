/*
 * Keeps one refresh token per account, either in the keychain or enciphered in the account's
 * settings key, and reads it back from the place recorded there. save writes that record and place
 * interprets it; load, remove, deleteAccount and uninstall ask place before they touch the
 * keychain. Keychain jobs report through a signal, so run waits for them in a nested event loop
 * and its callers see plain blocking calls. Other events are therefore delivered while these
 * functions wait.
 */
#include "oauth/tokenstore.h"
#include "text/displaytext.h"

#include "settings/accounts.h"
#include "settings/options.h"
#include "settings/passwordtext.h"
#include "settings/store.h"

#include <QEventLoop>
#include <QTimer>

#include <qt6keychain/keychain.h>

namespace TokenStore {

namespace {

bool g_enabled = true;
// A Secret Service that D-Bus starts on demand answers within a second or two; one that never
// answers must not hold up a session.
constexpr int kJobTimeoutMs = 15000;

// Runs a keychain job to its end; false with *why on any failure.
bool run(QKeychain::Job *job, QString *why)
{
    // The jobs live on the callers' stacks and are asked for error() or binaryData() after they
    // end, so they must not delete themselves.
    job->setAutoDelete(false);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    // The loop is also the timer's context object, so nothing fires once run has returned. A
    // time-out quits the loop with finished still false, which is how it is told from an answer.
    QTimer::singleShot(kJobTimeoutMs, &loop, &QEventLoop::quit);
    job->start();
    // If finished() came during start(), its quit() had no running loop to end, and exec() would
    // then sit out the whole time limit.
    if (!finished)
        loop.exec();
    if (!finished) {
        if (why)
            *why = QStringLiteral("the Secret Service did not answer");
        return false;
    }
    if (job->error() != QKeychain::NoError) {
        if (why)
            *why = job->errorString();
        return false;
    }
    return true;
}

bool writeSecret(const QString &account, const QByteArray &token, QString *why)
{
    QKeychain::WritePasswordJob job(kService);
    job.setKey(account);
    job.setBinaryData(token);
    return run(&job, why);
}

// True when the entry is gone afterwards, also when there was none.
bool deleteSecret(const QString &account)
{
    QKeychain::DeletePasswordJob job(kService);
    job.setKey(account);
    return run(&job, nullptr) || job.error() == QKeychain::EntryNotFound;
}

// With create false, a key that cannot be opened is no error; place and remove test
// hasCurrentKey() instead. A bad account name throws in both modes.
RegistryKey openAccount(const QString &account, bool create)
{
    QString why;
    if (!Accounts::checkAccountName(account, &why))
        throw StoreError(why);
    RegistryKey key;
    if (!key.openKey(Accounts::accountKeyPath(account), create) && create)
        throw StoreError(QStringLiteral("The account could not be saved."));
    return key;
}

} // namespace

// save stores these texts and place compares against them, so changing one would make existing
// records read as Place::None.
QString placeName(Place place)
{
    switch (place) {
    case Place::SecretService:
        return QStringLiteral("Secret Service");
    case Place::Settings:
        return QStringLiteral("settings (enciphered)");
    case Place::None:
        break;
    }
    return QStringLiteral("none");
}

void setSecretServiceEnabled(bool enabled)
{
    g_enabled = enabled;
}

bool secretServiceAvailable(QString *why)
{
    if (!g_enabled) {
        if (why)
            *why = QStringLiteral("turned off");
        return false;
    }
    const QString probe = QStringLiteral("Quellmail probe");
    if (!writeSecret(probe, "probe", why))
        return false;
    deleteSecret(probe);
    return true;
}

Place save(const QString &accountName, const QByteArray &refreshToken, const QString &keyText)
{
    // Opened before the keychain is used, so a bad name or a key that cannot be created throws
    // before any secret is written.
    RegistryKey key = openAccount(accountName, true);
    QString why;
    if (g_enabled && writeSecret(accountName, refreshToken, &why)) {
        // A token left in the settings by an earlier save is blanked together with the change of
        // record, then its value is deleted.
        key.writeStrings({{kStoreValue, placeName(Place::SecretService)}, {kTokenValue, {}}});
        key.deleteValue(kTokenValue);
        return Place::SecretService;
    }
    // Reached when the Secret Service is turned off or the write failed; the reason in why is
    // dropped because this is the normal second choice.
    key.writeStrings({{kStoreValue, placeName(Place::Settings)},
                      {kTokenValue, encryptPasswordBytes(refreshToken, keyText.toLatin1())}});
    return Place::Settings;
}

Place place(const QString &accountName)
{
    RegistryKey key = openAccount(accountName, false);
    if (!key.hasCurrentKey())
        return Place::None;
    const QString where = key.readString(kStoreValue);
    if (where == placeName(Place::SecretService))
        return Place::SecretService;
    // A record naming the settings counts only with a token beside it. One naming the Secret
    // Service is accepted without asking the keychain, so a vanished entry shows up first in load.
    if (where == placeName(Place::Settings) && !key.readString(kTokenValue).isEmpty())
        return Place::Settings;
    return Place::None;
}

QByteArray load(const QString &accountName, const QString &keyText, OAuthError *error)
{
    *error = {};
    const Place where = place(accountName);
    if (where == Place::Settings) {
        RegistryKey key = openAccount(accountName, false);
        return decryptPasswordBytes(key.readString(kTokenValue), keyText.toLatin1());
    }
    if (where != Place::SecretService)
        return {};
    QKeychain::ReadPasswordJob job(kService);
    job.setKey(accountName);
    QString why;
    if (run(&job, &why))
        return job.binaryData();
    // EntryNotFound means the service answered but holds nothing, which a new sign-in can mend.
    // Other failures become Store, since the token may still be there.
    error->code = job.error() == QKeychain::EntryNotFound ? OAuthError::Code::SignInAgain
                                                          : OAuthError::Code::Store;
    error->message = error->code == OAuthError::Code::SignInAgain
                         ? QStringLiteral("The desktop's secret store holds no sign-in for this "
                                          "account: sign in again.")
                         : QStringLiteral("The desktop's secret store (Secret Service) could not "
                                          "be read; is the keyring unlocked?");
    error->serverText = DisplayText::sanitized(why);
    return {};
}

void remove(const QString &accountName)
{
    // place reads the record that is deleted below, so the keychain entry has to be dealt with
    // first.
    if (place(accountName) == Place::SecretService)
        deleteSecret(accountName);
    RegistryKey key = openAccount(accountName, false);
    if (key.hasCurrentKey()) {
        key.deleteValue(kTokenValue);
        key.deleteValue(kStoreValue);
    }
}

void deleteAccount(const QString &accountName)
{
    // place would throw StoreError for an invalid name, so it is turned away quietly here.
    if (!Accounts::checkAccountName(accountName, nullptr))
        return;
    if (place(accountName) == Place::SecretService && !deleteSecret(accountName))
        throw StoreError(QStringLiteral("The account's sign-in could not be removed from the "
                                        "desktop's secret store (Secret Service); is the keyring "
                                        "unlocked? The account is kept."));
    Accounts::deleteAccount(accountName);
}

void uninstall()
{
    // If the third account fails, the first two have already lost their keychain entries, but no
    // settings are removed. A repeated run gets past those two because a missing entry counts as
    // deleted.
    for (const QString &name : Accounts::accountNames()) {
        if (place(name) == Place::SecretService && !deleteSecret(name))
            throw StoreError(QStringLiteral("A sign-in could not be removed from the desktop's "
                                            "secret store (Secret Service); is the keyring "
                                            "unlocked? The settings are kept."));
    }
    Options::uninstall();
}

} // namespace TokenStore
