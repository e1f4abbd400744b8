#pragma once

#include "oauth/oauthtypes.h"
#include "oauth/providers.h"

#include <QString>

// An account's sign-in, stored beside its "Host", "User" and "Password" under its key. An
// account saved before sign-in methods existed has none of these values and signs in with its
// password, as it always did.
struct AccountSignIn
{
    QString provider = QStringLiteral("other"); // a ProviderPreset id
    SignInMethod method = SignInMethod::Password;
    // Only for the "other" provider with OAuth2: its own endpoints, client and mechanism.
    QString authorizeUrl, tokenUrl, deviceUrl, scope, clientId, clientSecret;
    QByteArray mechanism; // XOAUTH2 or OAUTHBEARER; empty: the preset's, else XOAUTH2

    bool usesToken() const { return method == SignInMethod::OAuth2; }
};

namespace AccountSignIns {

inline const QString kProvider = QStringLiteral("Provider");
inline const QString kMethod = QStringLiteral("Sign-in");
inline const QString kAuthorizeUrl = QStringLiteral("OAuth2 Authorize URL");
inline const QString kTokenUrl = QStringLiteral("OAuth2 Token URL");
inline const QString kDeviceUrl = QStringLiteral("OAuth2 Device URL");
inline const QString kScope = QStringLiteral("OAuth2 Scope");
inline const QString kClientId = QStringLiteral("OAuth2 Client Id");
inline const QString kClientSecret = QStringLiteral("OAuth2 Client Secret");
inline const QString kMechanism = QStringLiteral("OAuth2 Mechanism");

// The stored sign-in of an account (defaults for values that are missing or unknown). Throws
// StoreError for a value that is not text.
AccountSignIn load(const QString &accountName);
// Writes every sign-in value in one write of the store; the account's key must be valid (a
// refused name throws StoreError).
void save(const QString &accountName, const AccountSignIn &signIn);

// The endpoints the account signs in with: a preset's (client id from the settings or the
// build) or the "other" provider's own.
OAuthEndpoints endpoints(const AccountSignIn &signIn);
QByteArray mechanism(const AccountSignIn &signIn);

// How `accounts` and the window name the method: "password", "app password",
// "OAuth2 (Gmail)".
QString describe(const AccountSignIn &signIn);

} // namespace AccountSignIns
