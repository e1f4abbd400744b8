#pragma once

#include "oauth/tokenstore.h"

#include <QString>
#include <QTest>

// TokenStore's removals, waited for as a window waits for them: the error they end with (empty
// when the account or the settings are gone), or "<no answer>".
inline QString deleteAccountNow(const QString &name)
{
    bool answered = false;
    QString error;
    TokenStore::deleteAccount(name, nullptr, [&](const QString &e) {
        answered = true;
        error = e;
    });
    if (!QTest::qWaitFor([&] { return answered; }, 60000))
        return QStringLiteral("<no answer>");
    return error;
}

inline QString uninstallNow()
{
    bool answered = false;
    QString error;
    TokenStore::uninstall(nullptr, [&](const QString &e) {
        answered = true;
        error = e;
    });
    if (!QTest::qWaitFor([&] { return answered; }, 60000))
        return QStringLiteral("<no answer>");
    return error;
}
