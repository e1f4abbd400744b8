#pragma once

#include "oauth/oauthtypes.h"

#include <QList>
#include <QString>

// How an account signs in to its POP3 server.
enum class SignInMethod
{
    Password,    // USER/PASS, or SASL PLAIN where the server offers it
    AppPassword, // the same on the wire: a password the provider made for mail programs
    OAuth2,      // a bearer token through SASL (XOAUTH2 or OAUTHBEARER)
};
QString signInMethodName(SignInMethod method); // the stored and shown name
bool signInMethodFromName(const QString &name, SignInMethod *out);

// One row of the provider table: the server, how its users sign in, and what to tell them
// when a login fails.
struct ProviderPreset
{
    QString id;   // stored with the account: "outlook", "microsoft365", "gmail", ... "other"
    QString name; // shown: "Outlook.com / Hotmail"
    QString host; // the Host text (HostSpec syntax); empty for "other"
    QList<SignInMethod> methods; // the first is the one to suggest
    QByteArray mechanism;        // SASL mechanism for tokens; empty without OAuth2
    QUrl authorizeUrl, tokenUrl, deviceUrl;
    QString scope;
    // Where the client id (and secret) come from: the settings values
    // "\Software\Quell Mail\OAuth2" \ clientIdValue / clientSecretValue, else what the build
    // put in (the CMake options QUELL_MICROSOFT_CLIENT_ID, QUELL_GOOGLE_CLIENT_ID,
    // QUELL_GOOGLE_CLIENT_SECRET).
    QString clientIdValue;
    QString clientSecretValue;
    QString builtInClientId;
    QString builtInClientSecret;
    // A hint for a refused login (POP switched off in the web settings, an app password
    // needed); empty for "other".
    QString loginHint;
};

namespace Providers {

inline const QString kOAuth2Key = QStringLiteral("\\Software\\Quell Mail\\OAuth2");

// Every preset, in the order a window lists them; "other" last.
const QList<ProviderPreset> &presets();
// The preset with this id, or nullptr.
const ProviderPreset *find(const QString &id);
// The preset whose host this Host text names (case-insensitive host, any port), or nullptr.
const ProviderPreset *forHost(const QString &hostText);

// The endpoints of a preset with its client id and secret filled in from the settings, else
// from the build. Throws StoreError for a settings value that is not text.
OAuthEndpoints endpoints(const ProviderPreset &preset);
// Stores the client id (and secret) a user registered for the preset.
void setClient(const ProviderPreset &preset, const QString &clientId,
               const QString &clientSecret = {});

} // namespace Providers
