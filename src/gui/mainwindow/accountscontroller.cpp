/*
 * Carries out account commands by name on the settings store and token store, and keeps the name
 * of the current account. Loading, saving and removing answer through a callback that may come
 * later. A successful save or removal moves the current name before that callback runs, so the
 * caller can already read it there. The search for the account behind a set of field values is a
 * chain of such loads, one starting the next.
 */
#include "gui/mainwindow/accountscontroller.h"

#include "oauth/accountsignin.h"
#include "oauth/tokenstore.h"
#include "settings/store.h"

#include <memory>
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

void AccountsController::load(const QString &name,
                              const std::function<void(const AccountData &, const QString &)> &done)
{
    // A damaged value is this load's problem too: the callers go on from the answer alone.
    try {
        Accounts::loadAccount(name, m_machineKey, this, done);
    } catch (const StoreError &e) {
        done({}, e.message);
    }
}

bool AccountsController::signsInWithToken(const QString &name) const
{
    try {
        return AccountSignIns::load(name).usesToken();
    } catch (const StoreError &) {
        return false;
    }
}

void AccountsController::save(const QString &name, const AccountData &values,
                              const std::function<void(const QString &)> &done)
{
    Accounts::saveAccount(name, values, m_machineKey, this,
                          [this, name, done](const QString &error) {
                              // Set before done runs, and only on success: a failed save leaves
                              // the current account as it was.
                              if (error.isEmpty())
                                  setCurrent(name);
                              done(error);
                          });
}

AccountData AccountsController::address(const QString &name) const
{
    return Accounts::loadAddress(name);
}

void AccountsController::remove(const QString &name,
                                const std::function<void(const QString &)> &done)
{
    TokenStore::deleteAccount(name, this, [this, done](const QString &error) {
        if (error.isEmpty()) {
            const QStringList left = names();
            // MainWindow::removeAccount loads current() from its callback, so the name must have
            // moved to a remaining account by then.
            if (!left.isEmpty())
                setCurrent(left.first());
        }
        done(error);
    });
}

void AccountsController::setCurrent(const QString &name)
{
    // Stops the echo: currentChanged sets the name field, whose textChanged calls back here with
    // the same name. This needs m_current assigned before the signal.
    if (name == m_current)
        return;
    m_current = name;
    emit currentChanged(name);
}

void AccountsController::accountHolding(
    const AccountData &shown, const std::function<void(const QString &, const QString &)> &done)
{
    // The current account first, then the others in the store's order, one load at a time.
    auto candidates = std::make_shared<QStringList>(names());
    // With names A, B, C and current B the order is B, A, B, C; the repeat only compares B again.
    if (!m_current.isEmpty())
        candidates->prepend(m_current);
    auto next = std::make_shared<std::function<void(int)>>();
    // The chain holds itself only while a load is on its way.
    *next = [this, shown, done, candidates,
             weak = std::weak_ptr<std::function<void(int)>>(next)](int index) {
        while (index < candidates->size()) {
            const QString name = candidates->at(index++);
            // The current name can be half-typed text. A name with no key loads as three empty
            // values, which would match empty fields.
            if (name.isEmpty() || !exists(name))
                continue;
            // A strong copy inside the function itself would be a cycle that never frees; this one
            // lives only as long as the load's callback.
            auto self = weak.lock();
            load(name, [shown, done, name, index, self](const AccountData &stored,
                                                        const QString &problem) {
                if (!problem.isEmpty())
                    done(QString(), problem);
                else if (stored.host == shown.host && stored.user == shown.user &&
                         stored.password == shown.password)
                    done(name, QString());
                else
                    (*self)(index);
            });
            return;
        }
        done(QString(), QString());
    };
    (*next)(0);
}

QString AccountsController::defaultAccount() const
{
    const QStringList all = names();
    bool isNumber = true;
    const int index = Accounts::defaultAccountIndex(&isNumber);
    if (!isNumber)
        throw StoreError(QStringLiteral("The default account is not a number."));
    // Positions count from zero: three accounts allow 0 to 2, and an empty list allows none.
    if (index < 0 || index >= all.size())
        throw StoreError(QStringLiteral("No account stands at the default position."));
    return all.at(index);
}

void AccountsController::setDefaultForHost(const QString &host)
{
    Accounts::setDefaultAccountIndex(Accounts::defaultPositionForHost(host));
}
