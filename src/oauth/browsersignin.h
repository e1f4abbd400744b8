#pragma once

#include "oauth/oauthtypes.h"

#include <QObject>
#include <QPointer>

#include <functional>

class QTcpServer;
class QTcpSocket;
class QTimer;
class TokenRequest;

// PKCE (RFC 7636): a verifier of 43 characters from the unreserved set, and its S256 challenge.
QString makeCodeVerifier();
QString codeChallengeS256(const QString &verifier);

// The authorization code grant with PKCE through the system browser (RFC 8252 section 7.3):
//   start()  listens on 127.0.0.1 at a free port, builds the authorization address (with a
//            random state and the S256 challenge, redirect http://127.0.0.1:PORT/) and hands it
//            to the opener (the window passes QDesktopServices::openUrl; tests fetch it). An
//            opener that cannot open a browser gives browserNotOpened(address): the listener
//            still waits, for the address opened by hand.
//   The listener takes ONE request and then closes; a request without our state, or without a
//   code, ends the sign-in (BadRedirect) and the browser is told so.
//   The code is exchanged at the token endpoint with the verifier; then finished(tokens). The
//   browser gets its page only then: "signed in" after a successful exchange, else the error.
// failed(error) ends it otherwise (the user said no, a time-out while the browser is away,
// a refused exchange). Exactly one of the two comes, once.
class BrowserSignIn : public QObject
{
    Q_OBJECT
public:
    using Opener = std::function<bool(const QUrl &)>;
    BrowserSignIn(const OAuthEndpoints &endpoints, Opener opener, QObject *parent = nullptr);
    ~BrowserSignIn() override;

    // How long the browser leg may take (default five minutes).
    void setTimeout(int milliseconds);
    void start();
    void cancel();

    QUrl authorizationUrl() const { return m_authorizationUrl; }
    quint16 listenerPort() const;
    bool isListening() const;

signals:
    void finished(const OAuthTokens &tokens);
    // The opener could not open a browser: the sign-in goes on waiting (until its time-out) for
    // the address to be opened by hand.
    void browserNotOpened(const QUrl &url);
    void failed(const OAuthError &error);

private:
    void onConnection();
    void onRequest(QTcpSocket *socket);
    // The one page the browser gets: to a request that ends the sign-in, or after the code
    // exchange, with what came of it.
    void answerBrowser(bool ok, const QString &text);
    void exchange(const QString &code);
    void finish(const OAuthTokens *tokens, const OAuthError &error);
    void closeListener();

    OAuthEndpoints m_endpoints;
    Opener m_opener;
    QTcpServer *m_server = nullptr;
    QPointer<QTcpSocket> m_browser; // the request taken, until its page is written
    QTimer *m_timer;
    TokenRequest *m_request = nullptr;
    QString m_state;
    QString m_verifier;
    QString m_redirect;
    QUrl m_authorizationUrl;
    bool m_requestTaken = false;
    bool m_done = false;
    int m_timeoutMs = 5 * 60 * 1000;
};
