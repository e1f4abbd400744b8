#pragma once

#include "oauth/oauthtypes.h"

#include <QByteArray>
#include <QString>

#include <functional>

class QObject;

// Where an account's refresh token is kept.
//
// First choice: the desktop's secret store through the Secret Service (QtKeychain; service
// "Quellmail", key = the account name), where the desktop keeps it locked with the user's
// login. When no Secret Service answers (no session bus, no keyring daemon, a locked or missing
// collection), the token is kept like a password: enciphered under the machine key in the
// account's key, value "OAuth2 Refresh Token". The account's "Token Store" value says which,
// so reading never guesses, and a token is never in both places.
namespace TokenStore {

inline const QString kService = QStringLiteral("Quellmail");
inline const QString kStoreValue = QStringLiteral("Token Store");
inline const QString kTokenValue = QStringLiteral("OAuth2 Refresh Token");

enum class Place
{
    None,
    SecretService,
    Settings,
};
QString placeName(Place place); // "Secret Service", "settings (enciphered)"

// Keeps the token, then says where it went: done(place, error), at once when the Secret
// Service is turned off, else from the event loop once it has answered, dropped once context
// is destroyed (a keyring copy written meanwhile is then undone unless the settings name the
// keyring). error is set, place None, when it could go nowhere.
void save(const QString &accountName, const QByteArray &refreshToken, const QString &keyText,
          QObject *context, const std::function<void(Place, const OAuthError &)> &done);
// The stored token: done(token, error), token empty when none is stored. A Secret Service that
// held it and no longer answers is an error (Code::Store), not an empty token. Called from the
// event loop, never inside the call, and dropped once context is destroyed.
void load(const QString &accountName, const QString &keyText, QObject *context,
          const std::function<void(const QByteArray &, const OAuthError &)> &done);
Place place(const QString &accountName);
// Forgets the token in both places (the keyring also when the settings do not name it, its
// answer not waited for); a missing one is no error.
void remove(const QString &accountName);
// Deletes the account (Accounts::deleteAccount) together with its token and its password
// wherever they are kept, then done(error): empty when it is gone; else why, the account kept,
// when the Secret Service holds its token or password and cannot delete it (a deleted account
// would leave a secret no one can reach any more) or its memory cannot be removed. done comes
// at once when no keyring call is needed, else from the event loop, dropped once context is
// destroyed.
void deleteAccount(const QString &accountName, QObject *context,
                   const std::function<void(const QString &error)> &done);
// Options::uninstall, after the passwords and tokens of all accounts are gone from the Secret
// Service; done(error) as for deleteAccount, the settings kept on an error.
void uninstall(QObject *context, const std::function<void(const QString &error)> &done);

// Off: behave as if no Secret Service ran (tests compare both ways on one machine).
void setSecretServiceEnabled(bool enabled);
bool secretServiceEnabled();

} // namespace TokenStore
