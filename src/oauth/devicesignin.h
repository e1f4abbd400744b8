#pragma once

#include "oauth/oauthtypes.h"

#include <QObject>

class QTimer;
class TokenRequest;

// The device authorization grant (RFC 8628) for the terminal: start() asks for a device code;
// codeReady() gives the address and the code to show; then the token endpoint is polled at
// the provider's interval (five seconds more after each slow_down) until the user has signed in
// (finished), said no (Denied), or the code ran out (Expired). Exactly one of finished() and
// failed() comes, once.
class DeviceSignIn : public QObject
{
    Q_OBJECT
public:
    explicit DeviceSignIn(const OAuthEndpoints &endpoints, QObject *parent = nullptr);
    ~DeviceSignIn() override;

    void start();
    void cancel();

signals:
    void codeReady(const QUrl &verificationUrl, const QString &userCode, int expiresInSeconds);
    void finished(const OAuthTokens &tokens);
    void failed(const OAuthError &error);

private:
    void poll();
    void finish(const OAuthTokens *tokens, const OAuthError &error);

    OAuthEndpoints m_endpoints;
    TokenRequest *m_request;
    QTimer *m_pollTimer;
    QTimer *m_expiry;
    QString m_deviceCode;
    int m_intervalMs = 5000;
    bool m_done = false;
};
