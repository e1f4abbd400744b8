#include "gui/mainwindow/accountscontroller.h"

#include "oauth/accountsignin.h"
#include "oauth/tokenstore.h"
#include "settings/store.h"

#include <utility>

AccountsController::AccountsController(QString keyText, QObject *parent)
    : QObject(parent), m_machineKey(std::move(keyText))
{
}

QStringList AccountsController::names() const
{
    return Accounts::accountNames();
}

bool AccountsController::exists(const QString &name) const
{
    return Accounts::accountExists(name);
}

AccountData AccountsController::load(const QString &name) const
{
    return Accounts::loadAccount(name, m_machineKey);
}

void AccountsController::load(const QString &name,
                              const std::function<void(const AccountData &, const QString &)> &done)
{
    Accounts::loadAccount(name, m_machineKey, this, done);
}

bool AccountsController::signsInWithToken(const QString &name) const
{
    try {
        return AccountSignIns::load(name).usesToken();
    } catch (const StoreError &) {
        return false;
    }
}

void AccountsController::save(const QString &name, const AccountData &values)
{
    Accounts::saveAccount(name, values, m_machineKey);
    setCurrent(name);
}

void AccountsController::remove(const QString &name,
                                const std::function<void(const QString &)> &done)
{
    TokenStore::deleteAccount(name, this, [this, done](const QString &error) {
        if (error.isEmpty()) {
            const QStringList left = names();
            if (!left.isEmpty())
                setCurrent(left.first());
        }
        done(error);
    });
}

void AccountsController::setCurrent(const QString &name)
{
    if (name == m_current)
        return;
    m_current = name;
    emit currentChanged(name);
}

QString AccountsController::accountHolding(const AccountData &shown) const
{
    auto holds = [&](const QString &name) {
        if (name.isEmpty() || !exists(name))
            return false;
        const AccountData stored = load(name);
        return stored.host == shown.host && stored.user == shown.user &&
               stored.password == shown.password;
    };
    if (holds(m_current))
        return m_current;
    for (const QString &name : names()) {
        if (holds(name))
            return name;
    }
    return QString();
}

QString AccountsController::defaultAccount() const
{
    const QStringList all = names();
    bool isNumber = true;
    const int index = Accounts::defaultAccountIndex(&isNumber);
    if (!isNumber)
        throw StoreError(QStringLiteral("The default account is not a number."));
    if (index < 0 || index >= all.size())
        throw StoreError(QStringLiteral("No account stands at the default position."));
    return all.at(index);
}

void AccountsController::setDefaultForHost(const QString &host)
{
    Accounts::setDefaultAccountIndex(Accounts::defaultPositionForHost(host));
}
