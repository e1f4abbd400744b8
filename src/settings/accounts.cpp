/*
 * Stores mail accounts as keys of the settings store and decides, account by account, where the
 * password lives: enciphered in the account's key, or with the keeper while the key holds only a
 * marker. Loading, saving and deleting read that marker first and choose their path by it. Where
 * the keeper is asked, the work goes on in its callback, and the saving and moving callbacks open
 * the key again instead of relying on what was read before the request. The keeper pointer and the
 * record of a running move are shared by all calls and have no lock. A move hands over one account
 * at a time, and callers can queue work until it has ended.
 */
#include "settings/accounts.h"

#include "settings/options.h"
#include "settings/passwordtext.h"
#include "settings/store.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QPointer>

#include <utility>

MailAccount AccountData::mailbox() const
{
    MailAccount account;
    account.setHost(host);
    account.user = user;
    return account;
}

namespace Accounts {

QString accountKeyPath(const QString &name)
{
    return Options::kAccountsKey + QLatin1Char('\\') + name;
}

bool checkAccountName(const QString &name, QString *message)
{
    QString why;
    // The empty name is tested before the blank one because trimming it also gives an empty text,
    // and it would otherwise get the wrong message. Only the test is trimmed: a name with blanks
    // around it passes and is stored as typed.
    if (name.isEmpty())
        why = QStringLiteral("Type a name for the account.");
    else if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        why = QStringLiteral("An account name cannot contain \"/\" or \"\\\".");
    else if (name == QLatin1String("."))
        why = QStringLiteral("\".\" cannot be an account name.");
    else if (name.trimmed().isEmpty())
        why = QStringLiteral("An account name cannot be only blanks.");
    // Written on success too, so a message left from an earlier check is cleared.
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

namespace {

// Not owned: nothing here deletes it. Null means no secret store, and callbacks test it again
// because it can be replaced while a request is under way.
PasswordKeeper *g_keeper = nullptr;

QString unreadable(const QString &name, const QString &why)
{
    QString text = QStringLiteral("The desktop's secret store (Secret Service) could not be "
                                  "read; is the keyring unlocked? It holds the password of the "
                                  "account \"%1\".")
                       .arg(name);
    if (!why.isEmpty())
        text += QStringLiteral(" (") + why + QLatin1Char(')');
    return text;
}

// Why the keeper did not give the password of the account.
QString notGiven(const QString &name, PasswordKeeper::Found found, const QString &why)
{
    if (found == PasswordKeeper::Found::Missing)
        return QStringLiteral("The desktop's secret store (Secret Service) holds no password for "
                              "the account \"%1\" any more: type it again and save the account.")
            .arg(name);
    return unreadable(name, why);
}

} // namespace

void setPasswordKeeper(PasswordKeeper *keeper)
{
    g_keeper = keeper;
}

PasswordKeeper *passwordKeeper()
{
    return g_keeper;
}

// Answers from the settings alone, without asking the keeper, so SecretService says where the
// password should be and not that it can be read. The marker is looked at first and wins over any
// text in the password value.
PasswordPlace passwordPlace(const QString &name)
{
    RegistryKey key;
    if (!checkAccountName(name, nullptr) || !key.openKey(accountKeyPath(name), false))
        return PasswordPlace::None;
    if (key.readString(kPasswordStore) == kSecretService)
        return PasswordPlace::SecretService;
    return key.readString(kPassword).isEmpty() ? PasswordPlace::None : PasswordPlace::Settings;
}

QString passwordPlaceName(PasswordPlace place)
{
    // There is no default label, so a compiler that checks switches can point out an enumerator
    // added later.
    switch (place) {
    case PasswordPlace::SecretService:
        return kSecretService;
    case PasswordPlace::Settings:
        return QStringLiteral("settings (enciphered)");
    case PasswordPlace::None:
        break;
    }
    return QStringLiteral("none");
}

void loadAccount(const QString &name, const QString &keyText, QObject *context,
                 const std::function<void(const AccountData &, const QString &)> &done)
{
    AccountData data;
    RegistryKey key;
    if (!checkAccountName(name, nullptr) || !key.openKey(accountKeyPath(name), false)) {
        done(data, {});
        return;
    }
    data.host = key.readString(kHost);
    data.user = key.readString(kUser);
    // Any marker other than the exact secret service text, a missing one included, means that the
    // password is in the key.
    if (key.readString(kPasswordStore) != kSecretService) {
        data.password = decryptPassword(key.readString(kPassword), keyText);
        done(data, {});
        return;
    }
    if (!g_keeper) {
        // Answers with a fresh, empty AccountData although host and user have been read, so a
        // caller cannot take a half-filled account for a loaded one.
        done({}, notGiven(name, PasswordKeeper::Found::Unreadable,
                          QStringLiteral("no secret store is reachable")));
        return;
    }
    // The callback may run after this function has returned, so it captures name, data and done by
    // value. It is mutable because it puts the password into its own copy of data.
    g_keeper->fetch(name, context,
                    [name, data, done](PasswordKeeper::Found found, const QByteArray &password,
                                       const QString &why) mutable {
                        if (found != PasswordKeeper::Found::Yes) {
                            done({}, notGiven(name, found, why));
                            return;
                        }
                        data.password = QString::fromUtf8(password);
                        done(data, {});
                    });
}

namespace {

QString notTaken(const QString &name, const QString &why)
{
    return QStringLiteral("The desktop's secret store (Secret Service) holds the password "
                          "of the account \"%1\" and does not take the new one now; is "
                          "the keyring unlocked? Nothing was changed. (%2)")
        .arg(name, why);
}

// The settings' half of a save, once the keeper has taken the password (kept) or not.
void writeAccount(RegistryKey &key, const AccountData &data, const QString &keyText, bool kept)
{
    // One write: an account is never left with its host but without its password.
    key.writeStrings({{kHost, data.host},
                      {kUser, data.user},
                      {kPassword, kept ? QString() : encryptPassword(data.password, keyText)},
                      {kPasswordStore, kept ? kSecretService : QString()}});
    // The write above has already set the marker to an empty text, which reads as not kept, so the
    // account is consistent before this line; deleting only removes the leftover value.
    if (!kept)
        key.deleteValue(kPasswordStore);
}

} // namespace

void saveAccount(const QString &name, const AccountData &data, const QString &keyText,
                 QObject *context, const std::function<void(const QString &)> &done)
{
    QString why;
    // Checked before the keeper is asked, so a refused name never leaves a password there.
    if (!checkAccountName(name, &why)) {
        done(why);
        return;
    }
    // The settings are read again once the keeper has answered: the account may have changed
    // meanwhile (its marker is what a late write is checked against).
    const auto finish = [name, data, keyText, done](bool kept, const QString &refusal) {
        QString error;
        try {
            RegistryKey key;
            if (!key.openKey(accountKeyPath(name), true))
                throw StoreError(QStringLiteral("The account could not be saved."));
            // Must be read before writeAccount, which overwrites the marker.
            const bool wasKept = key.readString(kPasswordStore) == kSecretService;
            // An empty new password passes this test on purpose of the condition: the marker is
            // then removed and the keeper's copy forgotten, which is how saving an empty password
            // clears a kept one.
            if (!kept && wasKept && !data.password.isEmpty() && g_keeper)
                throw SecretStoreError(notTaken(name, refusal));
            writeAccount(key, data, keyText, kept);
            // Forgotten only after the settings are written: if the write throws, the marker still
            // points to a password that exists.
            if (wasKept && !kept && g_keeper)
                g_keeper->forget(name, nullptr, [](bool) {});
        } catch (const StoreError &e) {
            error = e.message;
        }
        // Called outside the try block, so a StoreError thrown by the caller's function is not
        // reported as a failed save.
        done(error);
    };
    if (data.password.isEmpty() || !g_keeper) {
        finish(false, {});
        return;
    }
    QByteArray bytes = data.password.toUtf8();
    g_keeper->keep(name, bytes, context, finish);
    // QByteArray shares its data between copies and fill detaches first, so this clears the local
    // bytes and leaves a copy taken by the keeper as it was.
    bytes.fill('\0');
}

AccountData loadAddress(const QString &name)
{
    AccountData data;
    RegistryKey key;
    if (!checkAccountName(name, nullptr) || !key.openKey(accountKeyPath(name), false))
        return data;
    data.host = key.readString(kHost);
    data.user = key.readString(kUser);
    return data;
}

namespace {

struct PasswordMove
{
    bool on = false;
    struct Waiter
    {
        QPointer<QObject> context;
        // A QPointer turns null when its object is destroyed, so null alone cannot tell a waiter
        // without a context from one whose context is gone. This flag keeps them apart: the first
        // still runs, the second is dropped.
        bool hasContext = false;
        std::function<void()> fn;
    };
    QList<Waiter> waiters;
};

PasswordMove &passwordMove()
{
    static PasswordMove move;
    return move;
}

// The flag is cleared and the list emptied before any callback runs. A callback that asks
// passwordsMoving gets false, and one that starts another move collects waiters in a new list
// instead of changing the one being walked.
void moveEnded(int moved, const std::function<void(int)> &done)
{
    PasswordMove &move = passwordMove();
    move.on = false;
    const auto waiters = std::exchange(move.waiters, {});
    if (done)
        done(moved);
    // The context is tested right before each call, since an earlier waiter may have destroyed it.
    for (const auto &waiter : waiters)
        if (!waiter.hasContext || waiter.context)
            waiter.fn();
}

// Skips accounts with nothing to move, hands the first other one to the keeper and returns; the
// callback calls this again from the next index. With names A, B, C and only B enciphered, index 0
// is skipped, B is handed over at 1, and the callback goes on at 2 with moved at 1.
void moveFrom(const QStringList &names, int index, const QString &keyText, int moved,
              const std::function<void(int)> &done)
{
    for (; index < names.size(); ++index) {
        const QString &name = names.at(index);
        QString stored;
        QByteArray bytes;
        try {
            RegistryKey key;
            if (!checkAccountName(name, nullptr) || !key.openKey(accountKeyPath(name), false) ||
                key.readString(kPasswordStore) == kSecretService)
                continue;
            stored = key.readString(kPassword);
            if (stored.isEmpty())
                continue;
            bytes = decryptPassword(stored, keyText).toUtf8();
        } catch (const StoreError &) {
            // A settings error skips this account only, whereas a refusal by the keeper ends the
            // whole move.
            continue;
        }
        if (bytes.isEmpty() || !g_keeper)
            break; // the store does not take it: the rest stays where it is too
        g_keeper->keep(
            name, bytes, nullptr,
            [names, index, keyText, moved, done, name, stored](bool kept, const QString &) {
                if (!kept) {
                    moveEnded(moved, done);
                    return;
                }
                // The account as the settings have it now.
                bool marked = false;
                // The marker is written only if the enciphered text still equals the one handed
                // over. If the user saved another password meanwhile, the texts differ and the
                // newer one stays.
                try {
                    RegistryKey key;
                    if (key.openKey(accountKeyPath(name), false) &&
                        key.readString(kPasswordStore) != kSecretService &&
                        key.readString(kPassword) == stored) {
                        // One write for both values, so the password is not emptied without the
                        // marker that says where it went.
                        key.writeStrings(
                            {{kPassword, QString()}, {kPasswordStore, kSecretService}});
                        marked = true;
                    }
                } catch (const StoreError &) {
                }
                // An unmarked account may still name the keeper, because a save during the move
                // can have put a newer password there under the same name. Forgetting it then
                // would lose the password the settings point to.
                bool named = false;
                try {
                    named = passwordPlace(name) == PasswordPlace::SecretService;
                } catch (const StoreError &) {
                }
                if (!marked && !named && g_keeper)
                    g_keeper->forget(name, nullptr, [](bool) {});
                moveFrom(names, index + 1, keyText, moved + (marked ? 1 : 0), done);
            });
        bytes.fill('\0');
        return;
    }
    moveEnded(moved, done);
}

} // namespace

void movePasswordsToKeeper(const QString &keyText, const std::function<void(int)> &done)
{
    if (!g_keeper) {
        if (done)
            done(0);
        return;
    }
    // Set before the first step, because the move can end inside moveFrom, where moveEnded clears
    // it again.
    passwordMove().on = true;
    moveFrom(accountNames(), 0, keyText, 0, done);
}

bool passwordsMoving()
{
    return passwordMove().on;
}

void whenPasswordsMoved(QObject *context, const std::function<void()> &fn)
{
    if (!passwordsMoving()) {
        fn();
        return;
    }
    passwordMove().waiters.append({QPointer<QObject>(context), context != nullptr, fn});
}

void deleteAccount(const QString &name)
{
    if (!checkAccountName(name, nullptr))
        return;
    // First the memory: an account kept with its memory is better than a memory left behind
    // for the next account of that name (which checks its mailbox, but still).
    removeJudgedMemory(name);
    // When this throws, the memory of judged messages is already gone; the key and the password
    // remain.
    if (passwordPlace(name) == PasswordPlace::SecretService && g_keeper)
        throw SecretStoreError(QStringLiteral("The account's password could not be removed "
                                              "from the desktop's secret store (Secret "
                                              "Service); is the keyring unlocked? The account "
                                              "is kept."));
    RegistryKey().deleteKey(accountKeyPath(name));
}

void removeJudgedMemory(const QString &name)
{
    if (!checkAccountName(name, nullptr))
        return;
    QFile judged(judgedFilePath(name));
    if (judged.exists() && !judged.remove())
        throw StoreError(QStringLiteral("The account's memory of checked messages could not be "
                                        "removed (%1). The account is kept.")
                             .arg(judged.errorString()));
}

void passwordForgotten(const QString &name)
{
    RegistryKey key;
    if (!checkAccountName(name, nullptr) || !key.openKey(accountKeyPath(name), false))
        return;
    // A password still enciphered in the key has no such marker and is left untouched.
    if (key.readString(kPasswordStore) == kSecretService)
        key.deleteValue(kPasswordStore);
}

QString judgedFolder()
{
    return QFileInfo(RegistryKey::storeFilePath()).absolutePath() + QStringLiteral("/Judged");
}

QString judgedFilePath(const QString &name)
{
    // The hash gives 64 hexadecimal digits for any name, so characters or lengths a file system
    // would refuse do not matter. The same name always leads to the same file, so an account
    // created again under an old name would find a file left behind.
    const QByteArray hash = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256);
    return judgedFolder() + QLatin1Char('/') + QString::fromLatin1(hash.toHex()) +
           QStringLiteral(".judged");
}

int defaultAccountIndex(bool *ok)
{
    if (ok)
        *ok = true;
    if (!Options::isSet(Options::kDefaultAccount))
        return 0;
    bool number = false;
    // Blanks around the number are accepted: " 2 " gives 2, while "2x" gives 0 with ok false. The
    // range is not checked here, so a negative or too large position is returned with ok true.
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
    // With three names the positions 0 to 2 are valid; a stored 3, perhaps left after a deletion,
    // gives an empty name.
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
    // Runs to the end without a break so that the last match wins: for hosts a, b, a, looking for
    // a gives 2. A result of 0 can mean the first account or no match.
    for (int i = 0; i < names.size(); ++i) {
        RegistryKey account;
        if (account.openKey(accountKeyPath(names.at(i)), false) &&
            account.readString(kHost) == host)
            position = i;
    }
    return position;
}

} // namespace Accounts
