#pragma once

#include "settings/accounts.h"

#include <QString>
#include <QTest>

// The stored accounts' calls that may go to the keyring, waited for so a test reads as a
// sequence: they throw as the calls would have before answering later (SecretStoreError for a
// password the keyring does not give or take, StoreError otherwise).

inline AccountData loadAccountNow(const QString &name, const QString &keyText)
{
    bool answered = false;
    AccountData values;
    QString problem;
    Accounts::loadAccount(name, keyText, nullptr, [&](const AccountData &v, const QString &p) {
        answered = true;
        values = v;
        problem = p;
    });
    if (!QTest::qWaitFor([&] { return answered; }, 60000))
        throw SecretStoreError(QStringLiteral("<no answer>"));
    if (!problem.isEmpty())
        throw SecretStoreError(problem);
    return values;
}

inline void saveAccountNow(const QString &name, const AccountData &data, const QString &keyText)
{
    bool answered = false;
    QString error;
    Accounts::saveAccount(name, data, keyText, nullptr, [&](const QString &e) {
        answered = true;
        error = e;
    });
    if (!QTest::qWaitFor([&] { return answered; }, 60000))
        throw SecretStoreError(QStringLiteral("<no answer>"));
    if (error.isEmpty())
        return;
    // The keyring's refusals are said as its own; the others are the settings'.
    if (error.startsWith(QLatin1String("The desktop's secret store")))
        throw SecretStoreError(error);
    throw StoreError(error);
}

inline int movePasswordsNow(const QString &keyText)
{
    int moved = -1;
    Accounts::movePasswordsToKeeper(keyText, [&](int n) { moved = n; });
    if (!QTest::qWaitFor([&] { return moved >= 0; }, 60000))
        return -1;
    return moved;
}
