#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QUrl>

#include <memory>

class QObject;
class QThread;

// A small OAuth2 authorization server on 127.0.0.1 for the sign-in tests, and the token
// introspection endpoint a Dovecot oauth2 passdb asks.
//
// It runs on a thread of its own, so a test that blocks (a raw socket wait, a QProcess wait for
// quellmail-cli) never stalls Dovecot's introspection request. Every call is thread-safe.
//
// Endpoints (HTTP/1.1, one request per connection):
//   GET  /authorize   the browser leg: checks client_id, response_type=code, a loopback
//                     redirect_uri, code_challenge_method=S256 and a code_challenge; the user
//                     "consents" at once (as setBrowserUser()) and the answer is a 302 to
//                     redirect_uri?code=..&state=.. (or ?error=access_denied after denyNext()).
//   POST /token       grant_type authorization_code (code once, same redirect_uri, the
//                     code_verifier whose S256 is the challenge), refresh_token, and the device
//                     code grant of RFC 8628 (authorization_pending, slow_down, expired_token,
//                     access_denied). Errors are RFC 6749 JSON with status 400.
//   POST /device      RFC 8628 device authorization: device_code, user_code, verification_uri,
//                     expires_in, interval.
//   POST /introspect  RFC 7662 as Dovecot posts it (token=T): {"active":true,"username":U}.
// Codes hold "/", "+" and "=" (as Google's do), so a client that encodes them twice fails.
class OAuthTestServer
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QMap<QString, QString> form; // query (GET) or form body (POST), decoded
    };

    OAuthTestServer();
    ~OAuthTestServer();
    OAuthTestServer(const OAuthTestServer &) = delete;
    OAuthTestServer &operator=(const OAuthTestServer &) = delete;

    bool listen();
    quint16 port() const;
    QUrl url(const QString &path) const; // http://127.0.0.1:PORT/path
    QUrl authorizeUrl() const { return url(QStringLiteral("/authorize")); }
    QUrl tokenUrl() const { return url(QStringLiteral("/token")); }
    QUrl deviceUrl() const { return url(QStringLiteral("/device")); }
    QUrl introspectionUrl() const { return url(QStringLiteral("/introspect")); }

    // The one registered client; a secret, when set, is required at /token.
    void setClient(const QString &clientId, const QString &clientSecret = {});
    // Who signs in at /authorize.
    void setBrowserUser(const QString &user);
    void denyNext();
    // Access tokens padded to at least this many characters (real ones run to KBs).
    void setAccessTokenLength(int characters);
    void setAccessTokenLifetime(int seconds);
    // A new refresh token with every refresh (the old one then stops working).
    void setRotateRefreshTokens(bool rotate);
    void setDeviceInterval(int seconds);
    // The expires_in of the device answer (600 unless set).
    void setDeviceLifetime(qint64 seconds);
    // The body and status of every following /token answer, instead of the real one (a broken
    // reply); an empty body returns to normal.
    void setTokenOverride(const QByteArray &body, int status = 200);
    // /token answers this late.
    void setTokenDelay(int milliseconds);
    // /token answers (the tokens decided, rotated ones already in force) wait until released:
    // a provider whose answer is still on its way, for as long as a test needs.
    void holdTokenAnswers();
    void releaseTokenAnswers();

    // Device grant: the user_code of the newest pending request (empty when none) and the
    // user's decision on it.
    QString pendingUserCode() const;
    bool approveDevice(const QString &userCode, const QString &user);
    bool denyDevice(const QString &userCode);

    // Every refresh token of the user stops working, and so do the access tokens.
    void revokeUser(const QString &user);
    // Every access token issued so far is no longer active (refresh tokens still work).
    void expireAccessTokens();

    QList<Request> requests() const;
    int count(const QByteArray &path, const QString &grantType = {}) const;
    QString lastAccessToken() const;
    QString lastRefreshToken() const;

    struct State;

private:
    std::unique_ptr<State> d;
    std::unique_ptr<QThread> m_thread;
    QObject *m_listener = nullptr; // on m_thread
};
