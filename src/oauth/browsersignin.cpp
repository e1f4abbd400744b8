/*
 * Runs one browser sign-in: a listener on this computer waits for the redirect, its code is traded
 * for tokens, and the outcome goes out as one signal. start() makes the state, verifier and
 * redirect address that onRequest() and exchange() later need unchanged. A time-out, a cancel, a
 * bad answer and a good one all end in finish(), which acts once. m_requestTaken admits a single
 * request, m_done a single ending; neither is reset, so each sign-in needs its own object.
 */
#include "oauth/browsersignin.h"

#include "oauth/tokenrequest.h"
#include "text/displaytext.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

namespace {

// Base64url without padding turns 3 bytes into 4 characters, so 16 bytes give 22. The text can
// stand in a query unescaped.
QString randomUrlText(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(raw.begin(), raw.end());
    return QString::fromLatin1(
        raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// A browser's request line and headers fit in far less; anything larger is not one.
constexpr int kMaxRequestBytes = 16 * 1024;
// How long a page may take to reach the browser.
constexpr int kPageLingerMs = 10000;

} // namespace

QString makeCodeVerifier()
{
    // Ten groups of 3 bytes give 40 characters and the last 2 bytes give 3, the shortest verifier
    // PKCE allows.
    return randomUrlText(32); // 43 characters
}

QString codeChallengeS256(const QString &verifier)
{
    // The hash is taken over the verifier's text as sent later, not over the 32 bytes behind it,
    // and its raw digest is encoded, not a hex form.
    return QString::fromLatin1(
        QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

BrowserSignIn::BrowserSignIn(const OAuthEndpoints &endpoints, Opener opener, QObject *parent)
    : QObject(parent), m_endpoints(endpoints), m_opener(std::move(opener)),
      m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] {
        OAuthError e;
        e.code = OAuthError::Code::Timeout;
        e.message = QStringLiteral("The sign-in in the browser was not finished in time.");
        finish(nullptr, e);
    });
}

BrowserSignIn::~BrowserSignIn()
{
    // A browser still waiting for its page gets one even when the owner drops the sign-in midway;
    // no signal is sent.
    if (!m_done)
        answerBrowser(false, QStringLiteral("The sign-in was cancelled."));
}

void BrowserSignIn::setTimeout(int milliseconds)
{
    // Read when start() sets the timer, so a later call does not move a running time-out.
    m_timeoutMs = milliseconds;
}

quint16 BrowserSignIn::listenerPort() const
{
    return m_server ? m_server->serverPort() : 0;
}

bool BrowserSignIn::isListening() const
{
    return m_server && m_server->isListening();
}

void BrowserSignIn::start()
{
    OAuthError e;
    const QString problem = m_endpoints.problem();
    if (!problem.isEmpty()) {
        e.code = OAuthError::Code::Setup;
        e.message = problem;
        // Posted to the event loop, so failed() never comes from inside start(); with this as
        // context it is dropped if the object goes first.
        QTimer::singleShot(0, this, [this, e] { finish(nullptr, e); });
        return;
    }
    m_server = new QTcpServer(this);
    // Loopback only: the code must not be reachable from the network.
    if (!m_server->listen(QHostAddress::LocalHost, 0)) {
        e.code = OAuthError::Code::Network;
        e.message = QStringLiteral("No local port could be opened for the sign-in.");
        QTimer::singleShot(0, this, [this, e] { finish(nullptr, e); });
        return;
    }
    connect(m_server, &QTcpServer::newConnection, this, &BrowserSignIn::onConnection);
    m_state = randomUrlText(16);
    m_verifier = makeCodeVerifier();
    // The port is known only after listen(). exchange() repeats this text, since the token
    // endpoint compares it with the one in the authorization address.
    m_redirect = QStringLiteral("http://127.0.0.1:%1/").arg(m_server->serverPort());
    QUrlQuery q;
    const auto add = [&q](const QString &name, const QString &value) {
        // Escaped by hand because QUrlQuery leaves "+" as it is, and a server would read that as a
        // blank; here it becomes %2B.
        q.addQueryItem(name, QString::fromLatin1(QUrl::toPercentEncoding(value)));
    };
    add(QStringLiteral("response_type"), QStringLiteral("code"));
    add(QStringLiteral("client_id"), m_endpoints.clientId);
    add(QStringLiteral("redirect_uri"), m_redirect);
    add(QStringLiteral("scope"), m_endpoints.scope);
    add(QStringLiteral("state"), m_state);
    add(QStringLiteral("code_challenge"), codeChallengeS256(m_verifier));
    add(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    m_authorizationUrl = m_endpoints.authorizeUrl;
    // A query already in the authorize address is kept, with ours appended behind it.
    QUrlQuery existing(m_authorizationUrl);
    for (const auto &item : q.queryItems(QUrl::FullyEncoded))
        existing.addQueryItem(item.first, item.second);
    m_authorizationUrl.setQuery(existing.query(QUrl::FullyEncoded), QUrl::StrictMode);
    // Runs whether or not a browser opens, so an address nobody visits still ends in Timeout.
    m_timer->start(m_timeoutMs);
    // Without a browser the sign-in still waits: the address can be opened by hand in a
    // browser on this computer, and the listener takes its redirect as ever.
    if (m_opener && !m_opener(m_authorizationUrl)) {
        const QUrl url = m_authorizationUrl;
        QTimer::singleShot(0, this, [this, url] {
            // A cancel() may have come before this runs; nothing should follow failed().
            if (!m_done)
                emit browserNotOpened(url);
        });
    }
}

void BrowserSignIn::cancel()
{
    OAuthError e;
    e.code = OAuthError::Code::Cancelled;
    e.message = QStringLiteral("The sign-in was cancelled.");
    finish(nullptr, e);
}

void BrowserSignIn::onConnection()
{
    // One newConnection signal can stand for several waiting sockets, so the queue is emptied.
    while (QTcpSocket *s = m_server ? m_server->nextPendingConnection() : nullptr) {
        if (m_requestTaken) {
            s->abort();
            s->deleteLater();
            continue;
        }
        // The server owns its sockets by default; from here their life no longer hangs on it.
        s->setParent(this);
        connect(s, &QTcpSocket::readyRead, this, [this, s] { onRequest(s); });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }
}

void BrowserSignIn::onRequest(QTcpSocket *socket)
{
    if (m_requestTaken || m_done) {
        socket->abort();
        return;
    }
    // A request may arrive in pieces, so the part read so far is kept on its own socket. The limit
    // counts the sum, and passing it drops this connection without ending the sign-in.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    if (buffer.size() > kMaxRequestBytes) {
        socket->abort();
        return;
    }
    // Browsers open spare connections that never send anything; the first request that comes
    // whole is the one, and the listener closes behind it.
    if (!buffer.contains("\r\n\r\n")) {
        socket->setProperty("buffer", buffer);
        return;
    }
    m_requestTaken = true;
    closeListener();
    // Set before any ending below, as answerBrowser() writes to this socket.
    m_browser = socket;
    const QList<QByteArray> words = buffer.left(buffer.indexOf("\r\n")).split(' ');
    const QUrl target = QUrl::fromEncoded(words.value(1), QUrl::StrictMode);
    // Kept encoded until split: a %26 inside a value must not act as a separator.
    const QByteArray rawQuery = target.query(QUrl::FullyEncoded).toLatin1();
    // Form-decoded (RFC 6749 appendix B): "+" is a blank, then the percent escapes.
    const auto value = [&rawQuery](const char *name) {
        for (const QByteArray &pair : rawQuery.split('&')) {
            const qsizetype eq = pair.indexOf('=');
            if (pair.left(eq) != name)
                continue;
            QByteArray v = eq < 0 ? QByteArray() : pair.mid(eq + 1);
            // Before the percent escapes: "a%2Bb+c" gives "a+b c", while the other order would
            // turn the escaped plus into a blank too.
            v.replace('+', ' ');
            return QString::fromUtf8(QByteArray::fromPercentEncoding(v));
        }
        return QString();
    };
    OAuthError e;
    // The state is checked before error and code are looked at, so neither is believed from a
    // foreign answer.
    if (words.value(0) != "GET" || !target.isValid() || value("state") != m_state) {
        // Answered here with its own text; finish() then finds no browser left and writes no
        // second page.
        answerBrowser(false, QStringLiteral("This answer does not belong to the sign-in "
                                            "Quellmail started."));
        e.code = OAuthError::Code::BadRedirect;
        e.message = QStringLiteral("The browser came back with an answer that does not belong "
                                   "to this sign-in.");
        finish(nullptr, e);
        return;
    }
    if (!value("error").isEmpty()) {
        answerBrowser(false, QStringLiteral("The sign-in was refused."));
        e.code = OAuthError::Code::Denied;
        e.message = QStringLiteral("The sign-in was refused.");
        const QString description = value("error_description");
        e.serverText = DisplayText::sanitized(
            description.isEmpty() ? value("error")
                                  : value("error") + QStringLiteral(": ") + description);
        finish(nullptr, e);
        return;
    }
    const QString code = value("code");
    if (code.isEmpty()) {
        answerBrowser(false, QStringLiteral("The answer holds no sign-in code."));
        e.code = OAuthError::Code::BadRedirect;
        e.message = QStringLiteral("The browser came back without a sign-in code.");
        finish(nullptr, e);
        return;
    }
    // The browser waits for its page until the code is exchanged: "signed in" only then.
    exchange(code);
}

void BrowserSignIn::answerBrowser(bool ok, const QString &text)
{
    QTcpSocket *socket = m_browser;
    // Cleared first, so a later call does nothing.
    m_browser = nullptr;
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    // The page goes out after this sign-in may be gone: the socket is on its own now, and
    // ends once written (or after a while, for a browser that does not read).
    socket->disconnect(this);
    // Without a parent the socket outlives this object.
    socket->setParent(nullptr);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kPageLingerMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    // Escaped because the text can carry an error's wording: "<" becomes "&lt;".
    const QByteArray body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Quellmail"
                            "</title></head><body><p>" +
                            text.toHtmlEscaped().toUtf8() + "</p></body></html>\n";
    // The length counts UTF-8 bytes, not characters.
    socket->write(QByteArray(ok ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n") +
                  "Content-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
                  "Cache-Control: no-store\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\n\r\n" + body);
    // Closes only after the pending bytes are written.
    socket->disconnectFromHost();
}

void BrowserSignIn::exchange(const QString &code)
{
    m_request = new TokenRequest(this);
    QList<QPair<QString, QString>> form{
        {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
        {QStringLiteral("code"), code},
        {QStringLiteral("redirect_uri"), m_redirect},
        {QStringLiteral("client_id"), m_endpoints.clientId},
        {QStringLiteral("code_verifier"), m_verifier}};
    // A client without a secret leaves the field out instead of sending it empty.
    if (!m_endpoints.clientSecret.isEmpty())
        form.append({QStringLiteral("client_secret"), m_endpoints.clientSecret});
    connect(m_request, &TokenRequest::finished, this,
            [this](int status, const QJsonObject &answer, const OAuthError &error) {
                if (error.isError()) {
                    finish(nullptr, error);
                    return;
                }
                OAuthError e;
                const OAuthTokens t = TokenRequest::readTokens(status, answer, false, &e);
                // Asked only of an otherwise good reply, so an error from readTokens() keeps its
                // own message.
                if (!e.isError() && t.refreshToken.isEmpty()) {
                    e.code = OAuthError::Code::BadReply;
                    e.message = QStringLiteral("The sign-in server gave no refresh token (is "
                                               "offline access in the scope?).");
                }
                finish(e.isError() ? nullptr : &t, e);
            });
    m_request->post(m_endpoints.tokenUrl, form);
}

void BrowserSignIn::closeListener()
{
    if (m_server) {
        m_server->close();
    }
}

void BrowserSignIn::finish(const OAuthTokens *tokens, const OAuthError &error)
{
    // The first ending wins: a cancel() after a time-out changes nothing.
    if (m_done)
        return;
    m_done = true;
    if (tokens)
        answerBrowser(true, QStringLiteral("Quellmail is signed in. You can close this page."));
    else
        answerBrowser(false, QStringLiteral("The sign-in did not succeed: ") + error.text());
    m_timer->stop();
    closeListener();
    if (m_request)
        m_request->abort();
    // Sent last, when timer and listener are already stopped.
    if (tokens)
        emit finished(*tokens);
    else
        emit failed(error);
}
