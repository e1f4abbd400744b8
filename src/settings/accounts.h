#pragma once

#include "account/mailaccount.h"
#include "settings/store.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class QObject;

// One stored account: "\Software\Quell Mail\Accounts\" + name holds "Host", "User" and
// "Password" (the protected text of passwordtext.h). A missing value reads as empty.
struct AccountData
{
    QString host;
    QString user;
    QString password; // in clear in memory only; never logged or shown

    // The stored Host and User as a mailbox, its Host text parsed (hasServer() false when it
    // does not parse). Signs in with the password; trust and sign-in are the caller's.
    MailAccount mailbox() const;
};

// Where passwords go when the desktop's secret store (the Secret Service) runs: the program
// hands one over at its start (oauth/passwordkeeper.h); without one, every password is kept
// enciphered in the account's key, as before. The calls answer once the store has.
class PasswordKeeper
{
public:
    enum class Found
    {
        Yes,
        Missing,
        Unreadable,
    };
    virtual ~PasswordKeeper() = default;
    // done(kept, why), kept false with why when the store does not take it (none runs,
    // locked, no answer); at once or from the event loop once the store has answered; dropped
    // once context is destroyed.
    virtual void keep(const QString &account, const QByteArray &password, QObject *context,
                      const std::function<void(bool kept, const QString &why)> &done) = 0;
    // done(found, password, why), at once or from the event loop once the store has answered;
    // dropped once context is destroyed.
    virtual void
    fetch(const QString &account, QObject *context,
          const std::function<void(Found, const QByteArray &, const QString &)> &done) = 0;
    // done(no copy left, also when there was none) from the event loop once the store has
    // answered; dropped once context is destroyed.
    virtual void forget(const QString &account, QObject *context,
                        const std::function<void(bool)> &done) = 0;
};

// A password kept in the secret store that cannot be read now: its own failure, not a usage
// error; the account is not changed.
struct SecretStoreError : public StoreError
{
    using StoreError::StoreError;
};

// The accounts in the store (current user). Every call opens its own RegistryKey; failures to
// save throw StoreError, a value of the wrong type throws StoreError.
namespace Accounts {

inline const QString kHost = QStringLiteral("Host");
inline const QString kUser = QStringLiteral("User");
inline const QString kPassword = QStringLiteral("Password");
// "Secret Service" when the password is kept there; "Password" is then empty. Missing: the
// password, if any, is the enciphered "Password".
inline const QString kPasswordStore = QStringLiteral("Password Store");
inline const QString kSecretService = QStringLiteral("Secret Service");

void setPasswordKeeper(PasswordKeeper *keeper);
PasswordKeeper *passwordKeeper();

enum class PasswordPlace
{
    None,
    Settings,      // enciphered in the account's key
    SecretService, // the settings keep only the marker
};
PasswordPlace passwordPlace(const QString &name);
// "Secret Service", "settings (enciphered)", "none".
QString passwordPlaceName(PasswordPlace place);

// At a start that finds a keeper: every password still enciphered in the settings moves into
// it, the settings keeping only the marker. A password the keeper does not take stays where it
// is; the first refusal ends the move (the store does not answer). keyText: machineKeyText.
// One account at a time through the keeper's answers, done(moved) (when given) once the move
// has ended, at once when there is nothing to move. A password
// whose account was changed or deleted before the keeper answered is left as the settings
// have it now, and the keeper's copy is forgotten again unless the settings name the keeper.
void movePasswordsToKeeper(const QString &keyText, const std::function<void(int moved)> &done);
// A move is on its way; fn runs once it has ended (at once when none is), dropped once context
// (when given) is destroyed.
bool passwordsMoving();
void whenPasswordsMoved(QObject *context, const std::function<void()> &fn);

// The account key's path for a name.
QString accountKeyPath(const QString &name);

// Whether a name can be stored: not empty, and without "/" or "\", which the store takes as
// path separators (the account would turn into nested keys no listing shows). On a refusal
// *message is the text a window shows.
bool checkAccountName(const QString &name, QString *message);

// The account names in the store's enumeration order (RegistryKey::getKeyNames), the one order
// every listing uses: the chooser, the default position, delete and clean all. Does not create
// the Accounts key.
QStringList accountNames();

bool accountExists(const QString &name);

// The three fields of an account, the password deciphered under keyText (machineKeyText), or
// read from the keeper when it is kept there: done(values, problem). A name with no key, or a
// refused name, gives three empty fields. problem: the keeper holds the password and cannot
// give it (or no keeper is set), values then empty. At once when the keeper is not asked, else
// from the event loop, dropped once context is destroyed. Throws StoreError before any answer
// for a value of the wrong type.
void loadAccount(const QString &name, const QString &keyText, QObject *context,
                 const std::function<void(const AccountData &, const QString &problem)> &done);

// Creates or overwrites the account, then done(error), error empty when saved. The password
// goes to the keeper when one is set and takes it, else it is stored enciphered under keyText;
// but a password the keeper held never moves back into the settings silently: when the keeper
// does not take the new one, the error says so and nothing is changed. Errors too: a refused
// name (the checkAccountName text), a failed save. At once when the keeper is not asked, else
// from the event loop, dropped once context is destroyed (nothing is then saved).
void saveAccount(const QString &name, const AccountData &data, const QString &keyText,
                 QObject *context, const std::function<void(const QString &error)> &done);
// The Host and User of an account, without its password (none is read from the keeper).
AccountData loadAddress(const QString &name);

// Removes the account's key with everything below it and its memory of messages judged clean
// (judgedFilePath); a missing one is no error. Throws StoreError, keeping the account, when
// that memory cannot be removed, or when the keeper still holds its password (forget it there
// first: TokenStore::deleteAccount does).
void deleteAccount(const QString &name);
// deleteAccount's first step: the account's memory of judged messages; a missing one is no
// error. Throws StoreError (the account to be kept) when it cannot be removed.
void removeJudgedMemory(const QString &name);
// Marks the account's password as no longer in the keeper (the keeper has forgotten it): a
// deleteAccount after it leaves the keeper alone.
void passwordForgotten(const QString &name);

// The memory of the messages an account's runs judged clean (see filter/judgedmemory.h): one
// file per account in the folder "Judged" beside the settings file, named by a hash of the
// account's name.
QString judgedFolder();
QString judgedFilePath(const QString &name);

// "Default Account" under Options: the position in accountNames(). 0 when the value is missing;
// ok (when given) is false, and the result 0, when the value is not a whole number.
int defaultAccountIndex(bool *ok = nullptr);
void setDefaultAccountIndex(int index);
// The default account's name: the name at the stored position, or empty when the position is
// not a whole number or lies outside the list (no accounts included).
QString defaultAccountName();

// "Set as default": the position of the last account whose "Host" equals host exactly (case
// counts), or 0 when none does. Creates the Accounts key when missing.
int defaultPositionForHost(const QString &host);

} // namespace Accounts
