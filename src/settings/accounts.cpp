/*
 * Keeps the mail accounts in the settings store, one key per account below a common key, with the
 * account's name as the last part of the path. Loading, saving, deleting and looking up an account
 * check the name before a path is built from it. The default account is stored as a position in
 * the list of names, not as a name, so it depends on that list's order. Each account also has a
 * file of checked messages, found through a hash of its name.
 */
#include "settings/accounts.h"

#include "settings/options.h"
#include "settings/passwordtext.h"
#include "settings/store.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

namespace Accounts {

QString accountKeyPath(const QString &name)
{
    return Options::kAccountsKey + QLatin1Char('\\') + name;
}

// On success the message, when asked for, is set to an empty text, so an earlier one does not
// linger. The backslash is refused because accountKeyPath joins with it: a name holding one would
// point to a deeper key.
bool checkAccountName(const QString &name, QString *message)
{
    QString why;
    if (name.isEmpty())
        why = QStringLiteral("Type a name for the account.");
    else if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        why = QStringLiteral("An account name cannot contain \"/\" or \"\\\".");
    else if (name == QLatin1String("."))
        why = QStringLiteral("\".\" cannot be an account name.");
    else if (name.trimmed().isEmpty())
        why = QStringLiteral("An account name cannot be only blanks.");
    if (message)
        *message = why;
    return why.isEmpty();
}

QStringList accountNames()
{
    RegistryKey key;
    if (!key.openKey(Options::kAccountsKey, false))
        return {};
    return key.getKeyNames();
}

bool accountExists(const QString &name)
{
    if (!checkAccountName(name, nullptr))
        return false;
    return RegistryKey().keyExists(accountKeyPath(name));
}

// A refused name or a key that does not open gives a default AccountData and no error;
// accountExists tells the cases apart. keyText has to be the one the password was saved with.
AccountData loadAccount(const QString &name, const QString &keyText)
{
    AccountData data;
    RegistryKey key;
    if (!checkAccountName(name, nullptr) || !key.openKey(accountKeyPath(name), false))
        return data;
    data.host = key.readString(kHost);
    data.user = key.readString(kUser);
    data.password = DecryptPassword(key.readString(kPassword), keyText);
    return data;
}

void saveAccount(const QString &name, const AccountData &data, const QString &keyText)
{
    QString why;
    // Checked before the key is opened, so a refused name changes nothing in the store.
    if (!checkAccountName(name, &why))
        throw StoreError(why);
    RegistryKey key;
    if (!key.openKey(accountKeyPath(name), true))
        throw StoreError(QStringLiteral("The account could not be saved."));
    // One write: an account is never left with its host but without its password.
    key.writeStrings({{kHost, data.host},
                      {kUser, data.user},
                      {kPassword, EncryptPassword(data.password, keyText)}});
}

void deleteAccount(const QString &name)
{
    if (!checkAccountName(name, nullptr))
        return;
    // First the memory: an account kept with its memory is better than a memory left behind
    // for the next account of that name (which checks its mailbox, but still).
    QFile judged(judgedFilePath(name));
    // A file that does not exist is no failure. When removal fails, the throw comes before
    // deleteKey.
    if (judged.exists() && !judged.remove())
        throw StoreError(QStringLiteral("The account's memory of checked messages could not be "
                                        "removed (%1). The account is kept.")
                             .arg(judged.errorString()));
    RegistryKey().deleteKey(accountKeyPath(name));
}

QString judgedFolder()
{
    return QFileInfo(RegistryKey::storeFilePath()).absolutePath() + QStringLiteral("/Judged");
}

QString judgedFilePath(const QString &name)
{
    // The hash gives 64 hex digits for any name, so characters a file system refuses do no harm.
    // Names differing only in case get different files.
    const QByteArray hash = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256);
    return judgedFolder() + QLatin1Char('/') + QString::fromLatin1(hash.toHex()) +
           QStringLiteral(".judged");
}

int defaultAccountIndex(bool *ok)
{
    if (ok)
        *ok = true;
    // No setting counts as the first account, with *ok true. A text that is no number also returns
    // 0 but with *ok false. The index is not checked against the list here; defaultAccountName
    // does that.
    if (!Options::isSet(Options::kDefaultAccount))
        return 0;
    bool number = false;
    const int index = Options::text(Options::kDefaultAccount).trimmed().toInt(&number);
    if (!number) {
        if (ok)
            *ok = false;
        return 0;
    }
    return index;
}

void setDefaultAccountIndex(int index)
{
    Options::setText(Options::kDefaultAccount, QString::number(index));
}

QString defaultAccountName()
{
    bool ok = false;
    int index = 0;
    try {
        index = defaultAccountIndex(&ok);
    } catch (const StoreError &) {
        return QString();
    }
    const QStringList names = accountNames();
    // A stored position can outlast its account: with three names, 3 gives an empty name. So does
    // any position when there are no accounts.
    if (!ok || index < 0 || index >= names.size())
        return QString();
    return names.at(index);
}

int defaultPositionForHost(const QString &host)
{
    RegistryKey key;
    if (!key.openKey(Options::kAccountsKey, true))
        throw StoreError(QStringLiteral("The accounts could not be opened."));
    const QStringList names = key.getKeyNames();
    int position = 0;
    for (int i = 0; i < names.size(); ++i) {
        RegistryKey account;
        // The last match wins: hosts a, b, b give 2 for b. Without a match the position stays 0.
        // Accounts that do not open are passed over but still count in the numbering.
        if (account.openKey(accountKeyPath(names.at(i)), false) &&
            account.readString(kHost) == host)
            position = i;
    }
    return position;
}

} // namespace Accounts
