#pragma once

#include "settings/accounts.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

// The stored accounts as the program's windows use them, over account values (never over a
// window's fields), and the one current account every window works on: the main window's fields
// and its "Delete account", "Account settings" and the accounts chooser all follow it.
//
// Store failures throw StoreError, as the store's own calls do.
class AccountsController : public QObject
{
    Q_OBJECT
public:
    // keyText: the key text of stored passwords (machineKeyText).
    explicit AccountsController(QString keyText, QObject *parent = nullptr);

    const QString &machineKey() const { return m_machineKey; }

    QStringList names() const;
    bool exists(const QString &name) const;
    // The stored values: done(values, problem), a name with no key giving three empty values;
    // problem: the desktop's secret store did not give the password. At once when the store is
    // not asked, else later.
    void load(const QString &name,
              const std::function<void(const AccountData &, const QString &problem)> &done);
    // Whether the account signs in with OAuth2 (it then has no password); a damaged sign-in
    // reads as none.
    bool signsInWithToken(const QString &name) const;
    // Creates or overwrites the account, then done(error), empty when saved (the account is
    // then the current one), else why not. At once when the desktop's secret store is not
    // asked, else later.
    void save(const QString &name, const AccountData &values,
              const std::function<void(const QString &error)> &done);
    // The stored Host and User, without the password.
    AccountData address(const QString &name) const;
    // Deletes the account with its sign-in, its password and its memory of judged messages,
    // then done(error): empty when it is gone (the current account is then the first one left,
    // or stays as it was when none is left), else why it is kept. At once when no keyring call
    // is needed, else from the event loop.
    void remove(const QString &name, const std::function<void(const QString &error)> &done);

    // The account the windows work on (empty: none named).
    const QString &current() const { return m_current; }
    void setCurrent(const QString &name);

    // The stored account whose three values are `shown`, the current account first; empty when
    // no stored account holds them (the user typed over them, or they were never saved).
    // done(name, problem) once the passwords have come from the keyring (at once when none is
    // asked for); problem: a password the keyring did not give (the load's text), the name
    // then empty. Dropped once this controller is gone.
    void
    accountHolding(const AccountData &shown,
                   const std::function<void(const QString &name, const QString &problem)> &done);

    // The default account's name: throws StoreError when the stored position is not a number
    // or no account stands there.
    QString defaultAccount() const;
    // "Set as default": the last account on this host becomes the default.
    void setDefaultForHost(const QString &host);

signals:
    void currentChanged(const QString &name);

private:
    QString m_machineKey;
    QString m_current;
};
