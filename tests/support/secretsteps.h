#pragma once

#include "oauth/secretstore.h"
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

// The stored refresh token as a refresh reads it (TokenStore::load), waited for.
inline QByteArray loadTokenNow(const QString &accountName, const QString &keyText,
                               OAuthError *error)
{
    bool answered = false;
    QByteArray token;
    TokenStore::load(accountName, keyText, nullptr, [&](const QByteArray &t, const OAuthError &e) {
        answered = true;
        token = t;
        *error = e;
    });
    if (!QTest::qWaitFor([&] { return answered; }, 60000)) {
        error->code = OAuthError::Code::Store;
        error->message = QStringLiteral("<no answer>");
    }
    return token;
}

// Whether a Secret Service answers now: a probe entry written and removed again.
inline bool secretServiceAvailable(QString *why)
{
    if (!TokenStore::secretServiceEnabled()) {
        *why = QStringLiteral("turned off");
        return false;
    }
    const QString service = TokenStore::kService;
    const QString probe = QStringLiteral("Quellmail probe");
    int answers = 0;
    bool written = false;
    SecretKeeping::write(service, probe, "probe", {}, nullptr,
                         [&](bool ok, const QString &failure) {
                             ++answers;
                             written = ok;
                             *why = failure;
                         });
    if (!QTest::qWaitFor([&] { return answers > 0; }, 60000)) {
        *why = QStringLiteral("<no answer>");
        return false;
    }
    if (!written)
        return false;
    SecretKeeping::remove(service, probe, nullptr, [&](bool) { ++answers; });
    return QTest::qWaitFor([&] { return answers > 1; }, 60000);
}

// TokenStore::save, waited for: where the token went (Place::None when it could go nowhere).
inline TokenStore::Place saveTokenNow(const QString &accountName, const QByteArray &refreshToken,
                                      const QString &keyText)
{
    bool answered = false;
    TokenStore::Place where = TokenStore::Place::None;
    TokenStore::save(accountName, refreshToken, keyText, nullptr,
                     [&](TokenStore::Place place, const OAuthError &) {
                         answered = true;
                         where = place;
                     });
    if (!QTest::qWaitFor([&] { return answered; }, 60000))
        return TokenStore::Place::None;
    return where;
}
