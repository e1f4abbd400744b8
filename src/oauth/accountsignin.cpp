/*
 * Reads and writes an account's sign-in values under its registry key, and works out from them
 * what a sign-in uses. Loading falls back to defaults, while saving throws on a refused name or a
 * key that does not open. The endpoints and the mechanism are not stored as resolved: each call
 * combines the account's own fields with the provider's preset.
 */
#include "oauth/accountsignin.h"

#include "settings/accounts.h"
#include "settings/store.h"

namespace AccountSignIns {

// A refused name or a key that does not open gives the same result as an account without these
// values: provider "other" with password.
AccountSignIn load(const QString &accountName)
{
    AccountSignIn s;
    RegistryKey key;
    if (!Accounts::checkAccountName(accountName, nullptr) ||
        !key.openKey(Accounts::accountKeyPath(accountName), false))
        return s;
    const QString provider = key.readString(kProvider);
    // An id without a preset is dropped, so the provider stays "other".
    if (Providers::find(provider))
        s.provider = provider;
    SignInMethod m;
    if (signInMethodFromName(key.readString(kMethod), &m))
        s.method = m;
    s.authorizeUrl = key.readString(kAuthorizeUrl);
    s.tokenUrl = key.readString(kTokenUrl);
    s.deviceUrl = key.readString(kDeviceUrl);
    s.scope = key.readString(kScope);
    s.clientId = key.readString(kClientId);
    s.clientSecret = key.readString(kClientSecret);
    // Upper case here lets the exact comparison in mechanism() match: a stored "xoauth2" becomes
    // "XOAUTH2".
    s.mechanism = key.readString(kMechanism).toLatin1().toUpper();
    return s;
}

void save(const QString &accountName, const AccountSignIn &signIn)
{
    QString why;
    if (!Accounts::checkAccountName(accountName, &why))
        throw StoreError(why);
    RegistryKey key;
    if (!key.openKey(Accounts::accountKeyPath(accountName), true))
        throw StoreError(QStringLiteral("The account could not be saved."));
    key.writeStrings({{kProvider, signIn.provider},
                      {kMethod, signInMethodName(signIn.method)},
                      {kAuthorizeUrl, signIn.authorizeUrl},
                      {kTokenUrl, signIn.tokenUrl},
                      {kDeviceUrl, signIn.deviceUrl},
                      {kScope, signIn.scope},
                      {kClientId, signIn.clientId},
                      {kClientSecret, signIn.clientSecret},
                      {kMechanism, QString::fromLatin1(signIn.mechanism)}});
}

OAuthEndpoints endpoints(const AccountSignIn &signIn)
{
    const ProviderPreset *preset = Providers::find(signIn.provider);
    // A preset without a token URL falls through to the account's own fields.
    if (preset && !preset->tokenUrl.isEmpty())
        return Providers::endpoints(*preset);
    OAuthEndpoints e;
    // Strict parsing makes a malformed address an invalid QUrl instead of quietly repairing it.
    e.authorizeUrl = QUrl(signIn.authorizeUrl, QUrl::StrictMode);
    e.tokenUrl = QUrl(signIn.tokenUrl, QUrl::StrictMode);
    e.deviceUrl = QUrl(signIn.deviceUrl, QUrl::StrictMode);
    e.scope = signIn.scope;
    e.clientId = signIn.clientId;
    e.clientSecret = signIn.clientSecret;
    return e;
}

// The account's own choice wins over the preset, but only if it is one of the two known names;
// another text counts as unset.
QByteArray mechanism(const AccountSignIn &signIn)
{
    if (signIn.mechanism == "XOAUTH2" || signIn.mechanism == "OAUTHBEARER")
        return signIn.mechanism;
    const ProviderPreset *preset = Providers::find(signIn.provider);
    if (preset && !preset->mechanism.isEmpty())
        return preset->mechanism;
    return "XOAUTH2";
}

QString describe(const AccountSignIn &signIn)
{
    const QString method = signInMethodName(signIn.method);
    const ProviderPreset *preset = Providers::find(signIn.provider);
    if (!preset || signIn.provider == QLatin1String("other"))
        return method;
    return method + QStringLiteral(" (") + preset->name + QLatin1Char(')');
}

} // namespace AccountSignIns
