#include "oauth/passwordkeeper.h"

#include "oauth/secretstore.h"
#include "oauth/tokenstore.h"

namespace {

// Asked when a write lands after its caller gave up: it stays only if the settings name the
// keyring by then.
std::function<bool()> keptThere(const QString &account)
{
    return [account] {
        try {
            return Accounts::passwordPlace(account) == Accounts::PasswordPlace::SecretService;
        } catch (const StoreError &) {
            return false;
        }
    };
}

} // namespace

void SecretServicePasswords::keep(const QString &account, const QByteArray &password,
                                  QObject *context,
                                  const std::function<void(bool, const QString &)> &done)
{
    if (!TokenStore::secretServiceEnabled()) {
        done(false, QStringLiteral("turned off"));
        return;
    }
    SecretKeeping::write(kService, account, password, keptThere(account), context, done);
}

void SecretServicePasswords::fetch(
    const QString &account, QObject *context,
    const std::function<void(Found, const QByteArray &, const QString &)> &done)
{
    if (!TokenStore::secretServiceEnabled()) {
        done(Found::Unreadable, {}, QStringLiteral("turned off"));
        return;
    }
    SecretKeeping::read(kService, account, context, [done](const SecretStore::Result &r) {
        if (r.ok())
            done(Found::Yes, r.data, {});
        else
            done(r.outcome == SecretJob::Outcome::NotFound ? Found::Missing : Found::Unreadable, {},
                 r.why);
    });
}

void SecretServicePasswords::forget(const QString &account, QObject *context,
                                    const std::function<void(bool)> &done)
{
    if (!TokenStore::secretServiceEnabled()) {
        QMetaObject::invokeMethod(
            context ? context : &SecretStore::instance(), [done] { done(false); },
            Qt::QueuedConnection);
        return;
    }
    SecretKeeping::remove(kService, account, context, done);
}

namespace PasswordKeeping {

void install(const QString &keyText)
{
    // A throwaway setup (the demo) keeps its secrets in its own settings: nothing of it may
    // stay behind in the desktop's keyring.
    if (qEnvironmentVariable("QUELLMAIL_SECRET_SERVICE") == QLatin1String("off")) {
        TokenStore::setSecretServiceEnabled(false);
        Accounts::setPasswordKeeper(nullptr);
        return;
    }
    static SecretServicePasswords keeper;
    Accounts::setPasswordKeeper(&keeper);
    Accounts::movePasswordsToKeeper(keyText, {});
}

} // namespace PasswordKeeping
