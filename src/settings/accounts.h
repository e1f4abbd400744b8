#pragma once

#include <QString>
#include <QStringList>

// One stored account: "\Software\Quell Mail\Accounts\" + name holds "Host", "User" and
// "Password" (the protected text of passwordtext.h). A missing value reads as empty.
struct AccountData
{
    QString host;
    QString user;
    QString password; // in clear in memory only; never logged or shown
};

// The accounts in the store (current user). Every call opens its own RegistryKey; failures to
// save throw StoreError, a value of the wrong type throws StoreError.
namespace Accounts {

inline const QString kHost = QStringLiteral("Host");
inline const QString kUser = QStringLiteral("User");
inline const QString kPassword = QStringLiteral("Password");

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

// The three fields of an account, the password deciphered under keyText (MachineKeyText). A name
// with no key, or a refused name, gives three empty fields.
AccountData loadAccount(const QString &name, const QString &keyText);

// Creates or overwrites the account; the password is stored enciphered under keyText. Throws
// StoreError for a refused name (with the checkAccountName text) or a failed save.
void saveAccount(const QString &name, const AccountData &data, const QString &keyText);

// Removes the account's key with everything below it, and its memory of messages judged
// clean (judgedFilePath); a missing one is no error. Throws StoreError, keeping the account,
// when that memory cannot be removed.
void deleteAccount(const QString &name);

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
