#pragma once

#include "settings/accounts.h"

#include <QString>

// Account passwords in the desktop's secret store: the Secret Service, through the same calls
// and the same switch as the sign-in tokens (TokenStore), under the service "Quellmail
// Password" and the account's name. Where none runs, Accounts keeps the enciphered form.
class SecretServicePasswords : public PasswordKeeper
{
public:
    static inline const QString kService = QStringLiteral("Quellmail Password");

    void keep(const QString &account, const QByteArray &password, QObject *context,
              const std::function<void(bool, const QString &)> &done) override;
    void
    fetch(const QString &account, QObject *context,
          const std::function<void(Found, const QByteArray &, const QString &)> &done) override;
    void forget(const QString &account, QObject *context,
                const std::function<void(bool)> &done) override;
};

namespace PasswordKeeping {

// At the start of the window and of quellmail-cli: passwords go to the Secret Service from now
// on, and those still enciphered in the settings move there when one answers (from the event
// loop: Accounts::passwordsMoving() until then).
void install(const QString &keyText);

} // namespace PasswordKeeping
