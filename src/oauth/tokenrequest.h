#pragma once

#include "oauth/oauthtypes.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// One form POST to an OAuth2 endpoint and its JSON answer (RFC 6749 section 5), with a time
// limit for the whole exchange and a bound on the answer's size, so a broken, huge or late
// answer ends in a clear error. Every value is percent-encoded exactly once (the codes Google
// hands out hold "/", "+" and "=").
class TokenRequest : public QObject
{
    Q_OBJECT
public:
    explicit TokenRequest(QObject *parent = nullptr);
    ~TokenRequest() override;

    static constexpr int kDefaultTimeoutMs = 30000;
    static constexpr qint64 kMaxAnswerBytes = 256 * 1024;

    void setTimeout(int milliseconds);
    // Sends the form; finished() follows exactly once (also for a bad endpoint).
    void post(const QUrl &url, const QList<QPair<QString, QString>> &form);
    void abort();

    // The form of a token request as it goes on the wire.
    static QByteArray encodeForm(const QList<QPair<QString, QString>> &form);
    // Reads a token answer: tokens, or the error it names. SignInAgain for invalid_grant to a
    // refresh (refreshing true); TryLater for a provider that is failing or busy; Denied for
    // other OAuth2 errors.
    static OAuthTokens readTokens(int httpStatus, const QJsonObject &answer, bool refreshing,
                                  OAuthError *error);

signals:
    // status: the HTTP status (0 without one); answer: the JSON object, empty on error, with
    // the secrets of the form scrubbed from its "error" and "error_description". error is set
    // when no JSON object came back (network, time-out, size, not JSON).
    void finished(int status, const QJsonObject &answer, const OAuthError &error);

private:
    void done(int status, const QJsonObject &answer, const OAuthError &error);

    QNetworkAccessManager *m_net;
    QNetworkReply *m_reply = nullptr;
    QTimer *m_timer;
    QByteArray m_body;
    QList<QByteArray> m_secrets; // of the form posted: never in an error text
    int m_timeoutMs = kDefaultTimeoutMs;
};

// Refreshes an access token (RFC 6749 section 6) over request: done(tokens, error) once, from
// the event loop (never inside the call, also for endpoints that cannot be used), unless the
// request is destroyed first. A refused refresh token gives OAuthError::Code::SignInAgain.
void refreshTokens(TokenRequest *request, const OAuthEndpoints &endpoints,
                   const QByteArray &refreshToken,
                   const std::function<void(const OAuthTokens &, const OAuthError &)> &done);
