/*
 * Signs in through the device grant as a chain of callbacks on one TokenRequest. start() posts for
 * a device code; the handler of that answer hands out the address and the user code, then puts a
 * second handler in its place for the token polls. From there the poll timer, poll() and the
 * second handler take turns until an answer settles the matter or the expiry timer fires. All ends
 * meet in finish(), whose m_done flag is not set back, so an object serves one sign-in.
 */
#include "oauth/devicesignin.h"

#include "oauth/tokenrequest.h"
#include "text/displaytext.h"

#include <QJsonObject>
#include <QTimer>

namespace {

OAuthError error(OAuthError::Code code, const QString &message, const QString &server = {})
{
    OAuthError e;
    e.code = code;
    e.message = message;
    e.serverText = DisplayText::sanitized(server);
    return e;
}

// A provider's interval or lifetime, as a number or as text, at most `most` seconds: a wild
// value must neither overflow the timers' milliseconds nor keep the CLI waiting for days.
int seconds(const QJsonValue &v, int fallback, int most)
{
    // Text that is no number and a missing value both come out as 0, and zero or less gives the
    // fallback. With a fallback of 5 and a limit of 300, "7" gives 7, 0 gives 5 and 900 gives 300.
    const qint64 s = v.isString() ? v.toString().toLongLong() : qint64(v.toDouble());
    return s > 0 ? int(qMin<qint64>(s, most)) : fallback;
}

// Device codes live 15 to 30 minutes at the big providers; polls come every few seconds.
constexpr int kLongestLifetime = 3600;
constexpr int kLongestInterval = 300;

} // namespace

DeviceSignIn::DeviceSignIn(const OAuthEndpoints &endpoints, QObject *parent)
    : QObject(parent), m_endpoints(endpoints), m_request(new TokenRequest(this)),
      m_pollTimer(new QTimer(this)), m_expiry(new QTimer(this))
{
    // Single shot, so the next poll is timed only after the last one was answered; a slow server
    // does not get a second poll meanwhile.
    m_pollTimer->setSingleShot(true);
    m_expiry->setSingleShot(true);
    connect(m_pollTimer, &QTimer::timeout, this, &DeviceSignIn::poll);
    connect(m_expiry, &QTimer::timeout, this, [this] {
        finish(nullptr, error(OAuthError::Code::Expired,
                              QStringLiteral("The code ran out before the sign-in was "
                                             "finished: run the sign-in again.")));
    });
}

DeviceSignIn::~DeviceSignIn() = default;

void DeviceSignIn::start()
{
    QString problem = m_endpoints.problem();
    if (problem.isEmpty() && m_endpoints.deviceUrl.isEmpty())
        problem = QStringLiteral("This provider offers no sign-in from a terminal.");
    if (!problem.isEmpty()) {
        const OAuthError e = error(OAuthError::Code::Setup, problem);
        // Reported from the event loop, so that failed() does not come while the caller is still
        // inside start().
        QTimer::singleShot(0, this, [this, e] { finish(nullptr, e); });
        return;
    }
    disconnect(m_request, nullptr, this, nullptr);
    connect(
        m_request, &TokenRequest::finished, this,
        [this](int status, const QJsonObject &answer, const OAuthError &e) {
            if (e.isError()) {
                finish(nullptr, e);
                return;
            }
            m_deviceCode = answer.value(QStringLiteral("device_code")).toString();
            const QString userCode = answer.value(QStringLiteral("user_code")).toString();
            // RFC 8628 says verification_uri; Google sends verification_url.
            QString address = answer.value(QStringLiteral("verification_uri")).toString();
            if (address.isEmpty())
                address = answer.value(QStringLiteral("verification_url")).toString();
            const QUrl url(address, QUrl::StrictMode);
            // Refusals are sorted out before the fields are checked, so the user gets the
            // provider's own error and not a complaint about an unreadable answer. readTokens() is
            // called here just for the error it makes of the answer.
            if (status < 200 || status >= 300 || answer.contains(QStringLiteral("error"))) {
                OAuthError refused;
                TokenRequest::readTokens(status, answer, false, &refused);
                finish(nullptr, refused);
                return;
            }
            if (m_deviceCode.isEmpty() || userCode.isEmpty() || !url.isValid() ||
                (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
                finish(nullptr, error(OAuthError::Code::BadReply,
                                      QStringLiteral("The sign-in server's device answer could not "
                                                     "be read.")));
                return;
            }
            // Without these fields the code is taken to live 600 seconds, with polls 5 seconds
            // apart. The limits also keep the products with 1000 inside an int: 3600 seconds are
            // 3600000 ms.
            const int expires =
                seconds(answer.value(QStringLiteral("expires_in")), 600, kLongestLifetime);
            m_intervalMs =
                seconds(answer.value(QStringLiteral("interval")), 5, kLongestInterval) * 1000;
            // The same request object carries the polls, so the handler of the device answer has
            // to go first; left connected, it would read token answers as device answers.
            disconnect(m_request, nullptr, this, nullptr);
            connect(
                m_request, &TokenRequest::finished, this,
                [this](int status, const QJsonObject &answer, const OAuthError &e) {
                    if (e.isError()) {
                        finish(nullptr, e);
                        return;
                    }
                    // The error code is looked at before the HTTP status, since "not yet" comes as
                    // an error answer, usually with status 400.
                    const QString code = answer.value(QStringLiteral("error")).toString();
                    if (code == QLatin1String("authorization_pending")) {
                        m_pollTimer->start(m_intervalMs);
                        return;
                    }
                    if (code == QLatin1String("slow_down")) {
                        // The longer interval stays for the polls that follow: 5000 ms becomes
                        // 10000, then 15000, up to 300000.
                        m_intervalMs = qMin(m_intervalMs + 5000, kLongestInterval * 1000);
                        m_pollTimer->start(m_intervalMs);
                        return;
                    }
                    if (code == QLatin1String("expired_token")) {
                        finish(nullptr, error(OAuthError::Code::Expired,
                                              QStringLiteral("The code ran out before the "
                                                             "sign-in was finished: run the "
                                                             "sign-in again.")));
                        return;
                    }
                    if (code == QLatin1String("access_denied")) {
                        finish(nullptr, error(OAuthError::Code::Denied,
                                              QStringLiteral("The sign-in was refused."), code));
                        return;
                    }
                    OAuthError refused;
                    const OAuthTokens t = TokenRequest::readTokens(status, answer, false, &refused);
                    // An access token alone does not count as a sign-in here: once it runs out,
                    // refreshTokens() would have nothing to send.
                    if (!refused.isError() && t.refreshToken.isEmpty())
                        refused = error(OAuthError::Code::BadReply,
                                        QStringLiteral("The sign-in server gave no "
                                                       "refresh token (is offline "
                                                       "access in the scope?)."));
                    finish(refused.isError() ? nullptr : &t, refused);
                });
            m_expiry->start(expires * 1000);
            emit codeReady(url, userCode, expires);
            m_pollTimer->start(m_intervalMs);
        });
    QList<QPair<QString, QString>> form{{QStringLiteral("client_id"), m_endpoints.clientId},
                                        {QStringLiteral("scope"), m_endpoints.scope}};
    if (!m_endpoints.clientSecret.isEmpty())
        form.append({QStringLiteral("client_secret"), m_endpoints.clientSecret});
    m_request->post(m_endpoints.deviceUrl, form);
}

void DeviceSignIn::poll()
{
    QList<QPair<QString, QString>> form{
        {QStringLiteral("grant_type"),
         QStringLiteral("urn:ietf:params:oauth:grant-type:device_code")},
        {QStringLiteral("device_code"), m_deviceCode},
        {QStringLiteral("client_id"), m_endpoints.clientId}};
    if (!m_endpoints.clientSecret.isEmpty())
        form.append({QStringLiteral("client_secret"), m_endpoints.clientSecret});
    m_request->post(m_endpoints.tokenUrl, form);
}

// Ends through finish(), so failed() is emitted before this returns; after an earlier end it does
// nothing.
void DeviceSignIn::cancel()
{
    finish(nullptr,
           error(OAuthError::Code::Cancelled, QStringLiteral("The sign-in was cancelled.")));
}

void DeviceSignIn::finish(const OAuthTokens *tokens, const OAuthError &e)
{
    if (m_done)
        return;
    // Set before the signal goes out: a slot that calls cancel() in reply gets no second signal.
    m_done = true;
    m_pollTimer->stop();
    m_expiry->stop();
    // Drops a poll still under way, for example when the expiry timer fires before the server has
    // answered.
    m_request->abort();
    if (tokens)
        emit finished(*tokens);
    else
        emit failed(e);
}
