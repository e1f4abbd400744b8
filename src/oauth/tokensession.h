#pragma once

#include "oauth/oauthtypes.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class TokenRequest;

// What a session of an account that signs in with OAuth2 logs in with.
struct SessionToken
{
    QByteArray accessToken;
    QByteArray mechanism; // XOAUTH2 or OAUTHBEARER
};

// Before each session of an account that signs in with OAuth2: a fresh access token from the
// stored refresh token (access tokens live an hour; one is never kept between sessions), as a
// task. start() returns at once; the steps are the stored refresh token (the keyring answers
// later), the provider's answer, and a new refresh token from that answer kept in place of the
// stored one; finished(token, error) comes once, from the event loop. A refused refresh gives
// OAuthError::Code::SignInAgain with the account named in the message.
//
// One refresh per account at a time: a refresh token sent twice is refused the second time (a
// provider that revokes on reuse signs the user out), so callers join() the refresh in flight.
// A joined refresh goes on to its end when its callers are gone (Stop, a closed dialog), so the
// new refresh token the provider sent is kept; but an account deleted meanwhile (Delete
// account, Uninstall) gets nothing written for it.
class TokenRefresh : public QObject
{
    Q_OBJECT
public:
    static constexpr int kDefaultTimeoutMs = 30000;
    using Done = std::function<void(const SessionToken &, const OAuthError &)>;

    TokenRefresh(const QString &accountName, const QString &keyText, QObject *parent = nullptr);
    ~TokenRefresh() override;

    void setTimeout(int milliseconds) { m_timeoutMs = milliseconds; }
    void start();
    bool running() const { return m_step != Step::Idle; }
    const QString &accountName() const { return m_account; }

    // The refresh in flight for the account, or a new one started: done(token, error) once from
    // the event loop, dropped once context (when given) is destroyed.
    static void join(const QString &accountName, const QString &keyText, QObject *context,
                     const Done &done, int timeoutMs = kDefaultTimeoutMs);
    // Refreshes started by join() and not yet finished: for the account, and in all.
    static bool inFlight(const QString &accountName);
    static int inFlightCount();
    // Emits ended() whenever a refresh started by join() has finished.
    static TokenRefresh *registry();

signals:
    void finished(const SessionToken &token, const OAuthError &error);
    // On registry() only.
    void ended();

private:
    enum class Step
    {
        Idle,
        ReadingStore,   // the stored refresh token (the keyring answers later)
        AskingProvider, // the token endpoint
        KeepingNewOne,  // a new refresh token from the answer, on its way to the store
    };
    void tokenRead(const QByteArray &refresh, const OAuthError &error);
    void answered(const QByteArray &sent, const OAuthTokens &tokens, const OAuthError &error);
    void finish(const SessionToken &token, const OAuthError &error);

    QString m_account;
    QString m_keyText;
    int m_timeoutMs = kDefaultTimeoutMs;
    Step m_step = Step::Idle;
    TokenRequest *m_request = nullptr;
    OAuthEndpoints m_endpoints;
    QByteArray m_mechanism;
};
