/*
 * Plays an OAuth 2 server over HTTP on the loopback address, with the authorization code grant
 * (S256 challenge), refresh tokens, the device grant and token introspection. A Listener on a
 * thread of its own reads each request and hands it to State::handle(), which records it and picks
 * the endpoint; the HttpAnswer that comes back is sent at once, after a delay, or when the test
 * releases it. The public methods run on the test's thread and meet the server in State, under its
 * mutex. listen() starts the thread and must succeed before url() gives a usable address.
 */
#include "oauthtestserver.h"

#include <functional>
#include <utility>

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QMutexLocker>
#include <QPointer>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include <functional>
#include <utility>

namespace {

// Random bytes as URL-safe base64 without padding: 24 bytes give 32 characters, 18 give 24.
QString randomText(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char &c : raw)
        c = char(QRandomGenerator::global()->bounded(256));
    return QString::fromLatin1(
        raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Decodes a query or a form body. A name without "=" gets an empty value, and of a repeated name
// the last value stays.
QMap<QString, QString> decodeForm(const QByteArray &text)
{
    QMap<QString, QString> out;
    for (const QByteArray &pair : text.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        QByteArray name = eq < 0 ? pair : pair.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        // Plus signs become spaces before the percent decoding, so an encoded plus survives:
        // "1%2B2+3" reads as "1+2 3". The other way round it would turn into a space.
        name.replace('+', ' ');
        value.replace('+', ' ');
        out.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                   QString::fromUtf8(QByteArray::fromPercentEncoding(value)));
    }
    return out;
}

// What an endpoint wants sent. It is filled by position in braces (status, body, location, delay,
// held), so the order of the fields matters.
struct HttpAnswer
{
    int status = 200;
    QByteArray body;
    QByteArray location;
    // Counts only when the answer is not held.
    int delayMs = 0;
    bool held = false; // until releaseTokenAnswers()
};

HttpAnswer json(int status, const QJsonObject &o)
{
    return {status, QJsonDocument(o).toJson(QJsonDocument::Compact), {}, 0};
}

// For errors that go out with status 400; a wrong client gets 401 through json() instead.
HttpAnswer oauthError(const QString &error)
{
    return json(400, {{QStringLiteral("error"), error}});
}

} // namespace

// Everything the two threads share. handle() takes the mutex once for a whole request, and the
// endpoint methods below rely on that. They must not lock it themselves, as a QMutex is not
// recursive and the thread would block on itself.
struct OAuthTestServer::State
{
    mutable QMutex mutex;
    quint16 port = 0;
    QString clientId = QStringLiteral("quellmail-test-client");
    QString clientSecret;
    QString browserUser = QStringLiteral("alice");
    bool denyNext = false;
    // A least length for access tokens, in characters; 0 adds no padding.
    int accessLength = 0;
    int lifetime = 3600;
    // When true, a refresh replaces the refresh token and the old one stops working.
    bool rotate = false;
    // Seconds a device client must leave between polls.
    int interval = 1;
    // Seconds, announced as they stand; device() caps the time a code really lasts.
    qint64 deviceLifetime = 600;
    // While not empty, this body answers every token request, with overrideStatus.
    QByteArray overrideBody;
    int overrideStatus = 200;
    int tokenDelay = 0;
    bool holdTokens = false;

    // What a code was issued for. The token request must bring the same redirect and a verifier
    // that fits the challenge.
    struct Code
    {
        QString user, challenge, redirect, scope;
    };
    QMap<QString, Code> codes;
    // One device login. It starts Pending, the test makes it Approved or Denied, and the poll that
    // collects the tokens makes it Used.
    struct Device
    {
        QString deviceCode, userCode, scope, user;
        enum
        {
            Pending,
            Approved,
            Denied,
            Used
        } state = Pending;
        // Milliseconds since the epoch, as is lastPoll, whereas Access::expires counts seconds.
        qint64 expires = 0;
        // 0 until the first poll, which therefore cannot come too soon.
        qint64 lastPoll = 0;
    };
    QList<Device> devices;
    QMap<QString, QString> refreshTokens; // token -> user
    // Revoked tokens stay in the map with active false, so introspect() still finds them and
    // reports them as inactive.
    struct Access
    {
        QString user;
        qint64 expires;
        bool active;
    };
    QMap<QString, Access> accessTokens;
    QString lastAccess, lastRefresh;
    QList<Request> requests;

    // Makes and records an access token, and a refresh token when asked. Without one, lastRefresh
    // keeps its former value and the reply has no refresh_token field.
    QJsonObject issue(const QString &user, const QString &scope, bool withRefresh)
    {
        QString access = QStringLiteral("at.") + randomText(24);
        // Pads a short token up to the length asked for: "at." and 32 random characters make 35,
        // so a length of 2000 adds 1965 letters. A smaller length does not cut the token.
        if (access.size() < accessLength)
            access += QString(accessLength - access.size(), QLatin1Char('A'));
        accessTokens.insert(access, {user, QDateTime::currentSecsSinceEpoch() + lifetime, true});
        lastAccess = access;
        QJsonObject o{{QStringLiteral("access_token"), access},
                      {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                      {QStringLiteral("expires_in"), lifetime},
                      {QStringLiteral("scope"), scope}};
        if (withRefresh) {
            const QString refresh = QStringLiteral("rt.") + randomText(24);
            refreshTokens.insert(refresh, user);
            lastRefresh = refresh;
            o.insert(QStringLiteral("refresh_token"), refresh);
        }
        return o;
    }

    // Stands in for the browser's visit to the login page: no page is shown, and the answer is a
    // redirect with a code or an error.
    HttpAnswer authorize(const QMap<QString, QString> &q)
    {
        const QUrl redirect(q.value(QStringLiteral("redirect_uri")));
        // With a wrong client or redirect there is no accepted address to send the browser to, so
        // the error is the answer itself. Later errors travel in the redirect.
        if (q.value(QStringLiteral("client_id")) != clientId || !redirect.isValid() ||
            redirect.host() != QLatin1String("127.0.0.1") ||
            redirect.scheme() != QLatin1String("http"))
            return {400, "bad client or redirect", {}, 0};
        QUrlQuery back;
        const QString state = q.value(QStringLiteral("state"));
        // The base64url form of a SHA-256 hash has 43 characters, so a shorter challenge cannot be
        // one.
        if (q.value(QStringLiteral("response_type")) != QLatin1String("code") ||
            q.value(QStringLiteral("code_challenge_method")) != QLatin1String("S256") ||
            q.value(QStringLiteral("code_challenge")).size() < 43) {
            back.addQueryItem(QStringLiteral("error"), QStringLiteral("invalid_request"));
        } else if (denyNext) {
            // Holds for one login. A malformed request does not use it up, as it is turned away
            // before this branch.
            denyNext = false;
            back.addQueryItem(QStringLiteral("error"), QStringLiteral("access_denied"));
            back.addQueryItem(QStringLiteral("error_description"),
                              QStringLiteral("The user said no."));
        } else {
            // Google's codes start with "4/" and may hold "+" and "=".
            const QString code = QStringLiteral("4/") + randomText(18) + QStringLiteral("+x=");
            // Binds the code to the user set at this moment; a later setBrowserUser() does not
            // change it.
            codes.insert(code, {browserUser, q.value(QStringLiteral("code_challenge")),
                                q.value(QStringLiteral("redirect_uri")),
                                q.value(QStringLiteral("scope"))});
            // Encoded by hand because QUrlQuery leaves a plus sign as it is, and the client could
            // read it as a space. The plus must travel as "%2B".
            back.addQueryItem(QStringLiteral("code"),
                              QString::fromLatin1(QUrl::toPercentEncoding(code)));
        }
        // Handed back so that the client can match the redirect to its own request; the errors
        // above carry it too.
        if (!state.isEmpty())
            back.addQueryItem(QStringLiteral("state"),
                              QString::fromLatin1(QUrl::toPercentEncoding(state)));
        QUrl target = redirect;
        // Replaces any query the redirect address had. The text is already encoded, and strict
        // mode takes it as such.
        target.setQuery(back.query(QUrl::FullyEncoded), QUrl::StrictMode);
        return {302, {}, target.toEncoded(), 0};
    }

    // Wraps tokenAnswer() with the override, delay and hold a test has set.
    HttpAnswer token(const QMap<QString, QString> &f)
    {
        // An override skips every check and changes no state: a code sent with the request remains
        // unspent.
        if (!overrideBody.isEmpty())
            return {overrideStatus, overrideBody, {}, tokenDelay, holdTokens};
        // The grant takes effect here, when the request arrives. If the answer is delayed or held,
        // the code is already spent and the new tokens already count.
        HttpAnswer a = tokenAnswer(f);
        a.delayMs = tokenDelay;
        a.held = holdTokens;
        return a;
    }

    // Checks the client first, then handles the three grants; any other gets
    // unsupported_grant_type.
    HttpAnswer tokenAnswer(const QMap<QString, QString> &f)
    {
        if (f.value(QStringLiteral("client_id")) != clientId)
            return json(401, {{QStringLiteral("error"), QStringLiteral("invalid_client")}});
        // An empty clientSecret means the secret is not checked.
        if (!clientSecret.isEmpty() && f.value(QStringLiteral("client_secret")) != clientSecret)
            return json(401, {{QStringLiteral("error"), QStringLiteral("invalid_client")}});
        const QString grant = f.value(QStringLiteral("grant_type"));
        if (grant == QLatin1String("authorization_code")) {
            const QString code = f.value(QStringLiteral("code"));
            if (!codes.contains(code))
                return oauthError(QStringLiteral("invalid_grant"));
            // take() removes the code before the checks, so a wrong verifier or redirect spends it
            // as well and a second try gets invalid_grant.
            const Code c = codes.take(code);
            // The S256 rule: the hash of the verifier, in unpadded base64url, must equal the
            // challenge given at /authorize.
            const QByteArray s256 =
                QCryptographicHash::hash(f.value(QStringLiteral("code_verifier")).toLatin1(),
                                         QCryptographicHash::Sha256)
                    .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
            if (QString::fromLatin1(s256) != c.challenge ||
                f.value(QStringLiteral("redirect_uri")) != c.redirect)
                return oauthError(QStringLiteral("invalid_grant"));
            return json(200, issue(c.user, c.scope, true));
        }
        if (grant == QLatin1String("refresh_token")) {
            const QString refresh = f.value(QStringLiteral("refresh_token"));
            if (!refreshTokens.contains(refresh))
                return oauthError(QStringLiteral("invalid_grant"));
            // Copied before the token may be removed, since the new tokens need the user.
            const QString user = refreshTokens.value(refresh);
            if (rotate)
                refreshTokens.remove(refresh);
            // A new refresh token comes only with rotation; otherwise the client must keep the one
            // it has. The scope is the one in this request, empty if none was sent.
            return json(200, issue(user, f.value(QStringLiteral("scope")), rotate));
        }
        if (grant == QLatin1String("urn:ietf:params:oauth:grant-type:device_code")) {
            const QString code = f.value(QStringLiteral("device_code"));
            for (Device &dev : devices) {
                if (dev.deviceCode != code)
                    continue;
                const qint64 now = QDateTime::currentMSecsSinceEpoch();
                // The order of these checks decides the error. A collected code gives
                // invalid_grant even after its deadline, and an expired one gives expired_token
                // even if the user has approved or denied it.
                if (dev.state == Device::Used)
                    return oauthError(QStringLiteral("invalid_grant"));
                if (now > dev.expires)
                    return oauthError(QStringLiteral("expired_token"));
                if (dev.state == Device::Denied)
                    return oauthError(QStringLiteral("access_denied"));
                if (dev.state == Device::Pending) {
                    // Polling faster than the interval (with a little slack) is slow_down.
                    const bool tooSoon = dev.lastPoll && now - dev.lastPoll < interval * 1000 - 200;
                    // Moves at every poll, early ones included, so the wait is counted from the
                    // latest. With an interval of 1 s, a poll after 700 ms gets slow_down and one
                    // after 800 ms does not.
                    dev.lastPoll = now;
                    return oauthError(tooSoon ? QStringLiteral("slow_down")
                                              : QStringLiteral("authorization_pending"));
                }
                // Set before the tokens go out, so a device code yields them once.
                dev.state = Device::Used;
                return json(200, issue(dev.user, dev.scope, true));
            }
            return oauthError(QStringLiteral("invalid_grant"));
        }
        return oauthError(QStringLiteral("unsupported_grant_type"));
    }

    // Starts a device login and returns the code the client polls with and the one the user types.
    HttpAnswer device(const QMap<QString, QString> &f)
    {
        if (f.value(QStringLiteral("client_id")) != clientId)
            return json(401, {{QStringLiteral("error"), QStringLiteral("invalid_client")}});
        Device dev;
        dev.deviceCode = randomText(24);
        // Twenty capital consonants. The code has eight of them with a hyphen in the middle, in
        // the form BCDF-GHJK, and approveDevice() wants the hyphen too.
        const QString letters = QStringLiteral("BCDFGHJKLMNPQRSTVWXZ");
        for (int i = 0; i < 8; ++i) {
            if (i == 4)
                dev.userCode += QLatin1Char('-');
            dev.userCode += letters.at(QRandomGenerator::global()->bounded(letters.size()));
        }
        dev.scope = f.value(QStringLiteral("scope"));
        // The real deadline is at most 600 s away, while the reply below announces deviceLifetime
        // uncapped. With 3600 set, the client is told 3600 and the code ends after 600.
        dev.expires =
            QDateTime::currentMSecsSinceEpoch() + qMin<qint64>(deviceLifetime, 600) * 1000;
        devices.append(dev);
        return json(200, {{QStringLiteral("device_code"), dev.deviceCode},
                          {QStringLiteral("user_code"), dev.userCode},
                          {QStringLiteral("verification_uri"),
                           QStringLiteral("http://127.0.0.1:%1/device/verify").arg(port)},
                          {QStringLiteral("expires_in"), deviceLifetime},
                          {QStringLiteral("interval"), interval}});
    }

    // Unknown, revoked and expired tokens get the same answer, status 200 with active false.
    HttpAnswer introspect(const QMap<QString, QString> &f)
    {
        const auto it = accessTokens.constFind(f.value(QStringLiteral("token")));
        // The comparison is strict and in whole seconds, so a token is still active during the
        // second in which it expires.
        if (it == accessTokens.constEnd() || !it->active ||
            it->expires < QDateTime::currentSecsSinceEpoch())
            return json(200, {{QStringLiteral("active"), false}});
        return json(200,
                    {{QStringLiteral("active"), true}, {QStringLiteral("username"), it->user}});
    }

    // Entry point for the server's thread. The lock lasts for the whole request, so a setter on
    // the test's thread takes effect between two requests and not within one.
    HttpAnswer handle(const QByteArray &method, const QByteArray &target, const QByteArray &body)
    {
        QMutexLocker lock(&mutex);
        const qsizetype q = target.indexOf('?');
        const QByteArray path = q < 0 ? target : target.left(q);
        Request r{method, path, decodeForm(method == "GET" ? target.mid(q + 1) : body)};
        // Without a "?", q is -1 and mid(q + 1) is the whole target, which would show up as a
        // field named "/authorize".
        if (q < 0 && method == "GET")
            r.form.clear();
        // Recorded before the dispatch, so refused requests and unknown paths appear in requests()
        // and count() too.
        requests.append(r);
        if (method == "GET" && path == "/authorize")
            return authorize(r.form);
        if (method == "POST" && path == "/token")
            return token(r.form);
        if (method == "POST" && path == "/device")
            return device(r.form);
        if (method == "POST" && path == "/introspect")
            return introspect(r.form);
        return {404, "not found", {}, 0};
    }
};

namespace {

// Lives on the server's thread.
class Listener : public QObject
{
public:
    // Borrows the state, which must outlive the listener.
    Listener(OAuthTestServer::State *state) : m_state(state) {}

    // Must run on the server's thread: a QTcpServer belongs to the thread that creates it and
    // needs its parent on the same one.
    bool start()
    {
        m_server = new QTcpServer(this);
        if (!m_server->listen(QHostAddress::LocalHost, 0))
            return false;
        QObject::connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server->nextPendingConnection()) {
                s->setParent(this);
                QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { onRead(s); });
                // Deferred, because the signal comes from the socket itself, which must not be
                // deleted while it is emitting.
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        return true;
    }
    quint16 port() const { return m_server->serverPort(); }

private:
    // Runs whenever bytes arrive and returns until the head and the whole body are there. Each
    // connection serves one request and is then closed.
    void onRead(QTcpSocket *s)
    {
        QByteArray &buf = m_buffers[s];
        buf += s->readAll();
        const qsizetype end = buf.indexOf("\r\n\r\n");
        // The end of the head has not come yet; the bytes stay in the buffer.
        if (end < 0)
            return;
        const QList<QByteArray> lines = buf.left(end).split('\n');
        qsizetype length = 0;
        for (const QByteArray &l : lines) {
            const QByteArray t = l.trimmed();
            // Header names may come in any case. The prefix is 15 characters long, and without the
            // header the length stays 0, as for a GET.
            if (t.toLower().startsWith("content-length:"))
                length = t.mid(15).trimmed().toLongLong();
        }
        // The 4 is the blank line after the head. With the head ending at 120 and a length of 45,
        // it waits for 169 bytes.
        if (buf.size() < end + 4 + length)
            return;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        const QByteArray body = buf.mid(end + 4, length);
        // Ends the life of what buf refers to, so the request line and the body are copied out
        // above and buf must not be used below.
        m_buffers.remove(s);
        const HttpAnswer a = m_state->handle(first.value(0), first.value(1), body);
        QByteArray out =
            "HTTP/1.1 " + QByteArray::number(a.status) +
            (a.status == 302   ? " Found"
             : a.status == 200 ? " OK"
                               : " Error") +
            "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(a.body.size()) +
            "\r\n";
        if (!a.location.isEmpty())
            out += "Location: " + a.location + "\r\n";
        // Goes by the first character, so an override that does not start with a brace is sent
        // without a content type.
        if (a.body.startsWith('{'))
            out += "Content-Type: application/json\r\n";
        out += "\r\n" + a.body;
        // The client may hang up while the answer waits, which deletes the socket; the guard is
        // then null and nothing is sent.
        QPointer<QTcpSocket> guard(s);
        const auto send = [guard, out] {
            if (!guard)
                return;
            guard->write(out);
            guard->disconnectFromHost();
        };
        // Tested before the delay, so a held answer goes out on release without waiting delayMs as
        // well.
        if (a.held)
            m_held.append(send);
        else if (a.delayMs > 0)
            QTimer::singleShot(a.delayMs, this, send);
        else
            send();
    }

public:
    // Must run on the server's thread, where the sockets live. The answers go out in the order in
    // which they were held.
    void releaseHeld()
    {
        // Empties the list before sending, so each answer is sent once.
        const QList<std::function<void()>> held = std::exchange(m_held, {});
        for (const auto &send : held)
            send();
    }

private:
    // Used on the server's thread alone, hence without the mutex.
    QList<std::function<void()>> m_held;

    OAuthTestServer::State *m_state;
    QTcpServer *m_server = nullptr;
    // The bytes of each request that is not complete yet, by connection.
    QMap<QTcpSocket *, QByteArray> m_buffers;
};

} // namespace

OAuthTestServer::OAuthTestServer() : d(std::make_unique<State>()) {}

// wait() returns when the thread has ended, so the listener no longer uses State when the members
// are destroyed. A QThread must not be destroyed while it runs.
OAuthTestServer::~OAuthTestServer()
{
    if (m_thread) {
        m_thread->quit();
        m_thread->wait();
    }
}

bool OAuthTestServer::listen()
{
    // A second call starts nothing and repeats the first result: a port other than 0 means the
    // server is listening.
    if (m_thread)
        return d->port != 0;
    m_thread = std::make_unique<QThread>();
    // Created without a parent, since Qt does not move an object that has one to another thread.
    auto *listener = new Listener(d.get());
    m_listener = listener;
    listener->moveToThread(m_thread.get());
    // Has the listener deleted on its own thread, along with its server and sockets.
    QObject::connect(m_thread.get(), &QThread::finished, listener, &QObject::deleteLater);
    m_thread->start();
    bool ok = false;
    // Blocks until the lambda has run, which keeps its references to local variables valid and
    // makes the port known on return. The thread must be running by then, or the call would wait
    // for good.
    QMetaObject::invokeMethod(
        listener,
        [&] {
            ok = listener->start();
            QMutexLocker lock(&d->mutex);
            d->port = ok ? listener->port() : 0;
        },
        Qt::BlockingQueuedConnection);
    return ok;
}

// 0 before listen() and after it failed.
quint16 OAuthTestServer::port() const
{
    QMutexLocker lock(&d->mutex);
    return d->port;
}

// The path follows the port directly, so it must begin with a slash.
QUrl OAuthTestServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path));
}

// Holds the mutex to the end of the enclosing block. State's own methods assume the lock is taken,
// and a second lock in the same call would block.
#define LOCKED QMutexLocker lock(&d->mutex)

// Applies from the next request on; an empty secret turns the check of the secret off.
void OAuthTestServer::setClient(const QString &clientId, const QString &clientSecret)
{
    LOCKED;
    d->clientId = clientId;
    d->clientSecret = clientSecret;
}
void OAuthTestServer::setBrowserUser(const QString &user)
{
    LOCKED;
    d->browserUser = user;
}
void OAuthTestServer::denyNext()
{
    LOCKED;
    d->denyNext = true;
}
void OAuthTestServer::setAccessTokenLength(int characters)
{
    LOCKED;
    d->accessLength = characters;
}
// Applies to tokens issued from now on. A negative value issues tokens that have already expired.
void OAuthTestServer::setAccessTokenLifetime(int seconds)
{
    LOCKED;
    d->lifetime = seconds;
}
void OAuthTestServer::setRotateRefreshTokens(bool rotate)
{
    LOCKED;
    d->rotate = rotate;
}
// Read at every poll, so it also changes the pace for codes already given out.
void OAuthTestServer::setDeviceInterval(int seconds)
{
    LOCKED;
    d->interval = seconds;
}

// Applies to device codes issued later; those already given out keep their deadline.
void OAuthTestServer::setDeviceLifetime(qint64 seconds)
{
    LOCKED;
    d->deviceLifetime = seconds;
}
// Lasts until it is called with an empty body, which brings back the normal answers.
void OAuthTestServer::setTokenOverride(const QByteArray &body, int status)
{
    LOCKED;
    d->overrideBody = body;
    d->overrideStatus = status;
}
void OAuthTestServer::setTokenDelay(int milliseconds)
{
    LOCKED;
    d->tokenDelay = milliseconds;
}
// Token requests are still processed and recorded; only their answers wait. The other endpoints
// reply as usual.
void OAuthTestServer::holdTokenAnswers()
{
    LOCKED;
    d->holdTokens = true;
}
// Returns before the answers are out, because sending is queued to the server's thread, which owns
// the sockets.
void OAuthTestServer::releaseTokenAnswers()
{
    {
        LOCKED;
        // Cleared before the release is queued. A request handled earlier has put its answer in
        // the list by the time the queued call runs, and a later one is not held, so none is left
        // behind.
        d->holdTokens = false;
    }
    auto *listener = static_cast<Listener *>(m_listener);
    QMetaObject::invokeMethod(listener, [listener] { listener->releaseHeld(); });
}

QString OAuthTestServer::pendingUserCode() const
{
    LOCKED;
    // Searched from the newest, so an older login still waiting does not get in the way. An
    // expired code is still Pending and can be returned.
    for (auto it = d->devices.crbegin(); it != d->devices.crend(); ++it) {
        if (it->state == State::Device::Pending)
            return it->userCode;
    }
    return {};
}

// Plays the user who types the code. False when the code is unknown or already decided. The
// deadline is not looked at here: the next poll reports an expired code even if it was approved.
bool OAuthTestServer::approveDevice(const QString &userCode, const QString &user)
{
    LOCKED;
    for (State::Device &dev : d->devices) {
        if (dev.userCode == userCode && dev.state == State::Device::Pending) {
            dev.state = State::Device::Approved;
            dev.user = user;
            return true;
        }
    }
    return false;
}

// As approveDevice(), for a refusal: the client learns of it with its next poll, as access_denied.
bool OAuthTestServer::denyDevice(const QString &userCode)
{
    LOCKED;
    for (State::Device &dev : d->devices) {
        if (dev.userCode == userCode && dev.state == State::Device::Pending) {
            dev.state = State::Device::Denied;
            return true;
        }
    }
    return false;
}

// Ends what the user's tokens allow: a refresh gets invalid_grant and introspection says inactive.
// Codes and device logins not yet exchanged are left alone and can still yield new tokens.
void OAuthTestServer::revokeUser(const QString &user)
{
    LOCKED;
    for (auto it = d->refreshTokens.begin(); it != d->refreshTokens.end();) {
        if (it.value() == user)
            it = d->refreshTokens.erase(it);
        else
            ++it;
    }
    for (auto &a : d->accessTokens) {
        if (a.user == user)
            a.active = false;
    }
}

// Refresh tokens are untouched, so a client can recover by refreshing.
void OAuthTestServer::expireAccessTokens()
{
    LOCKED;
    for (auto &a : d->accessTokens)
        a.active = false;
}

QList<OAuthTestServer::Request> OAuthTestServer::requests() const
{
    LOCKED;
    return d->requests;
}

// An empty grantType counts every request to the path, whatever its outcome.
int OAuthTestServer::count(const QByteArray &path, const QString &grantType) const
{
    LOCKED;
    int n = 0;
    for (const Request &r : std::as_const(d->requests)) {
        if (r.path == path &&
            (grantType.isEmpty() || r.form.value(QStringLiteral("grant_type")) == grantType))
            ++n;
    }
    return n;
}

// Includes any padding; empty until a token has been issued.
QString OAuthTestServer::lastAccessToken() const
{
    LOCKED;
    return d->lastAccess;
}

// A refresh without rotation issues no new one, so this stays the token of the last login.
QString OAuthTestServer::lastRefreshToken() const
{
    LOCKED;
    return d->lastRefresh;
}
