#include "oauth/tokenstore.h"

#include "oauth/secretstore.h"
#include "text/displaytext.h"

#include "settings/accounts.h"
#include "settings/options.h"
#include "settings/passwordtext.h"
#include "settings/store.h"

#include <QObject>

#include <memory>

namespace TokenStore {

namespace {

bool g_enabled = true;

bool keyringIsThePlace(const QString &account)
{
    try {
        return place(account) == Place::SecretService;
    } catch (const StoreError &) {
        return false;
    }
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

bool secretServiceEnabled()
{
    return g_enabled;
}

namespace {

// The settings' half of a save, once the keyring said whether it took the token.
Place recordSave(const QString &accountName, const QByteArray &refreshToken, const QString &keyText,
                 Place before, bool inKeyring)
{
    RegistryKey key = openAccount(accountName, true);
    if (inKeyring) {
        key.writeStrings({{kStoreValue, placeName(Place::SecretService)}, {kTokenValue, {}}});
        key.deleteValue(kTokenValue);
        return Place::SecretService;
    }
    key.writeStrings({{kStoreValue, placeName(Place::Settings)},
                      {kTokenValue, encryptPasswordBytes(refreshToken, keyText.toLatin1())}});
    // The older token in the keyring is no longer the account's.
    if (before == Place::SecretService)
        SecretKeeping::removeLater(kService, accountName);
    return Place::Settings;
}

OAuthError storeError(const QString &message)
{
    OAuthError e;
    e.code = OAuthError::Code::Store;
    e.message = message;
    return e;
}

OAuthError readError(const SecretStore::Result &r)
{
    OAuthError error;
    error.code = r.outcome == SecretJob::Outcome::NotFound ? OAuthError::Code::SignInAgain
                                                           : OAuthError::Code::Store;
    error.message = error.code == OAuthError::Code::SignInAgain
                        ? QStringLiteral("The desktop's secret store holds no sign-in for this "
                                         "account: sign in again.")
                        : QStringLiteral("The desktop's secret store (Secret Service) could not "
                                         "be read; is the keyring unlocked?");
    error.serverText = DisplayText::sanitized(r.why);
    return error;
}

// Where an answer that is known at once still goes through the event loop.
QObject *queueOn(QObject *context)
{
    return context ? context : &SecretStore::instance();
}

QByteArray settingsToken(const QString &accountName, const QString &keyText)
{
    RegistryKey key = openAccount(accountName, false);
    return decryptPasswordBytes(key.readString(kTokenValue), keyText.toLatin1());
}

} // namespace

void save(const QString &accountName, const QByteArray &refreshToken, const QString &keyText,
          QObject *context, const std::function<void(Place, const OAuthError &)> &done)
{
    const bool existed = Accounts::accountExists(accountName);
    const auto finish = [accountName, refreshToken, keyText, done, existed](Place before,
                                                                            bool inKeyring) {
        // Deleted while the keyring answered (Delete account, Uninstall): nothing is written
        // for it, and the keyring's copy goes again.
        if (existed && !Accounts::accountExists(accountName)) {
            if (inKeyring)
                SecretKeeping::removeLater(kService, accountName);
            done(Place::None, storeError(QStringLiteral("The account was deleted meanwhile: its "
                                                        "sign-in is not kept.")));
            return;
        }
        try {
            done(recordSave(accountName, refreshToken, keyText, before, inKeyring), {});
        } catch (const StoreError &e) {
            done(Place::None, storeError(e.message));
        }
    };
    Place before = Place::None;
    try {
        openAccount(accountName, true);
        before = place(accountName);
    } catch (const StoreError &e) {
        const OAuthError error = storeError(e.message);
        QMetaObject::invokeMethod(
            queueOn(context), [done, error] { done(Place::None, error); }, Qt::QueuedConnection);
        return;
    }
    if (!g_enabled) {
        finish(before, false);
        return;
    }
    SecretKeeping::write(
        kService, accountName, refreshToken,
        [accountName] { return keyringIsThePlace(accountName); }, context,
        [finish, before](bool ok, const QString &) { finish(before, ok); });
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

void load(const QString &accountName, const QString &keyText, QObject *context,
          const std::function<void(const QByteArray &, const OAuthError &)> &done)
{
    Place where = Place::None;
    QByteArray token;
    OAuthError error;
    try {
        where = place(accountName);
        if (where == Place::Settings)
            token = settingsToken(accountName, keyText);
    } catch (const StoreError &e) {
        error = storeError(e.message);
        where = Place::None;
    }
    if (where != Place::SecretService) {
        QMetaObject::invokeMethod(
            queueOn(context), [done, token, error] { done(token, error); }, Qt::QueuedConnection);
        return;
    }
    SecretKeeping::read(kService, accountName, context, [done](const SecretStore::Result &r) {
        if (r.ok())
            done(r.data, {});
        else
            done({}, readError(r));
    });
}

void remove(const QString &accountName)
{
    // Both places: the keyring may hold a copy the settings do not name (a write that landed
    // after its wait had given up).
    // The keyring's answer is not waited for: nothing here depends on it, and the Secret
    // Service answers its calls in order, so a later save of a new token lands after it.
    if (place(accountName) == Place::SecretService || g_enabled)
        SecretKeeping::removeLater(kService, accountName);
    RegistryKey key = openAccount(accountName, false);
    if (key.hasCurrentKey()) {
        key.deleteValue(kTokenValue);
        key.deleteValue(kStoreValue);
    }
}

namespace {

const QString kTokenKept = QStringLiteral(
    "The account's sign-in could not be removed from the desktop's secret store (Secret "
    "Service); is the keyring unlocked? The account is kept.");
const QString kPasswordKept = QStringLiteral(
    "The account's password could not be removed from the desktop's secret store (Secret "
    "Service); is the keyring unlocked? The account is kept.");
const QString kUninstallPasswordKept = QStringLiteral(
    "A password could not be removed from the desktop's secret store (Secret Service); is the "
    "keyring unlocked? The settings are kept.");
const QString kUninstallTokenKept = QStringLiteral(
    "A sign-in could not be removed from the desktop's secret store (Secret Service); is the "
    "keyring unlocked? The settings are kept.");

using Done = std::function<void(const QString &)>;

// The account's password, when the keeper holds it: ok(true) once it is gone there (and the
// settings no longer name the keeper), at once when there is none to forget.
void forgetPassword(const QString &name, QObject *context, const std::function<void(bool)> &ok)
{
    PasswordKeeper *keeper = Accounts::passwordKeeper();
    if (!keeper || Accounts::passwordPlace(name) != Accounts::PasswordPlace::SecretService) {
        ok(true);
        return;
    }
    keeper->forget(name, context, [name, ok](bool gone) {
        if (gone)
            Accounts::passwordForgotten(name);
        ok(gone);
    });
}

// The account's token in the keyring when the settings name it there: ok(true) once it is gone
// (also a copy the settings do not name, later), at once when there is none.
void forgetToken(const QString &name, QObject *context, const std::function<void(bool)> &ok)
{
    if (place(name) != Place::SecretService) {
        // The keyring may hold a copy the settings do not name (a late write).
        if (g_enabled)
            SecretKeeping::removeLater(kService, name);
        ok(true);
        return;
    }
    SecretKeeping::remove(kService, name, context, ok);
}

// Runs a step of the store; the StoreError it throws, as text (empty when none).
template <typename Fn> QString failureOf(Fn &&step)
{
    try {
        step();
    } catch (const StoreError &e) {
        return e.message;
    }
    return {};
}

struct UninstallWalk
{
    QStringList names;
    int index = 0;
};

// The next account's password and token, or, after the last, the settings.
void uninstallStep(const std::shared_ptr<UninstallWalk> &walk, QObject *context, const Done &done)
{
    if (walk->index >= walk->names.size()) {
        done(failureOf([] { Options::uninstall(); }));
        return;
    }
    const QString name = walk->names.at(walk->index++);
    const auto tokenStep = [walk, name, context, done](bool passwordGone) {
        if (!passwordGone) {
            done(kUninstallPasswordKept);
            return;
        }
        bool inKeyring = false;
        if (const QString e = failureOf([&] { inKeyring = place(name) == Place::SecretService; });
            !e.isEmpty()) {
            done(e);
            return;
        }
        if (!inKeyring) {
            uninstallStep(walk, context, done);
            return;
        }
        SecretKeeping::remove(kService, name, context, [walk, context, done](bool tokenGone) {
            if (tokenGone)
                uninstallStep(walk, context, done);
            else
                done(kUninstallTokenKept);
        });
    };
    if (const QString e = failureOf([&] { forgetPassword(name, context, tokenStep); });
        !e.isEmpty())
        done(e);
}

} // namespace

void deleteAccount(const QString &accountName, QObject *context, const Done &done)
{
    if (!Accounts::checkAccountName(accountName, nullptr)) {
        done({});
        return;
    }
    // The token first, then the memory, then the password, then the account: a step that fails
    // keeps the account with what is left.
    const auto passwordStep = [accountName, done](bool passwordGone) {
        if (!passwordGone) {
            done(kPasswordKept);
            return;
        }
        done(failureOf([&] { Accounts::deleteAccount(accountName); }));
    };
    const auto memoryStep = [accountName, context, done, passwordStep](bool tokenGone) {
        if (!tokenGone) {
            done(kTokenKept);
            return;
        }
        if (const QString e = failureOf([&] {
                Accounts::removeJudgedMemory(accountName);
                forgetPassword(accountName, context, passwordStep);
            });
            !e.isEmpty())
            done(e);
    };
    if (const QString e = failureOf([&] { forgetToken(accountName, context, memoryStep); });
        !e.isEmpty())
        done(e);
}

void uninstall(QObject *context, const Done &done)
{
    // The accounts one after another, each password then each token; the settings go last.
    auto walk = std::make_shared<UninstallWalk>();
    if (const QString e = failureOf([&] { walk->names = Accounts::accountNames(); });
        !e.isEmpty()) {
        done(e);
        return;
    }
    uninstallStep(walk, context, done);
}

} // namespace TokenStore
