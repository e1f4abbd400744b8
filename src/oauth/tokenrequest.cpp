/*
 * Posts forms to an OAuth2 provider and turns what comes back into a JSON answer, tokens or an
 * OAuthError. post() starts one exchange at a time; the network handlers and the timer all end it
 * through done(), where the first to arrive clears m_reply and emits finished(), and the others
 * find nothing left to end. An error answer in JSON counts as delivered at that stage:
 * readTokens() judges its status and contents afterwards. refreshTokens() joins the two steps for
 * a stored refresh token, after OAuthEndpoints::problem() has found nothing against the addresses.
 */
#include "oauth/tokenrequest.h"
#include "text/displaytext.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <memory>

namespace {

bool isLoopback(const QUrl &url)
{
    const QString h = url.host();
    return h == QLatin1String("127.0.0.1") || h == QLatin1String("localhost") ||
           h == QLatin1String("::1");
}

// The provider's words belong in server, the one argument that is sanitized here; message is taken
// as it is.
OAuthError fail(OAuthError::Code code, const QString &message, const QString &server = {})
{
    OAuthError e;
    e.code = code;
    e.message = message;
    e.serverText = DisplayText::sanitized(server);
    return e;
}

} // namespace

QString OAuthEndpoints::problem() const
{
    if (clientId.isEmpty())
        return QStringLiteral("No OAuth2 client id is set for this provider. Register one and "
                              "enter it in the account settings (see the README).");
    // Only these two addresses are required; an empty device address is passed over in the next
    // loop.
    for (const QUrl &u : {authorizeUrl, tokenUrl}) {
        if (!u.isValid() || u.host().isEmpty())
            return QStringLiteral("The provider's sign-in addresses are missing.");
    }
    for (const QUrl &u : {authorizeUrl, tokenUrl, deviceUrl}) {
        if (u.isEmpty())
            continue;
        // Plain http to localhost passes, plain http to any other host is refused. The query and
        // the user info are left out of the message, since they could hold credentials.
        if (u.scheme() != QLatin1String("https") &&
            !(u.scheme() == QLatin1String("http") && isLoopback(u)))
            return QStringLiteral("The sign-in address %1 is not https.")
                .arg(u.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveUserInfo));
    }
    return {};
}

QString OAuthError::text() const
{
    if (serverText.isEmpty())
        return message;
    return message + QStringLiteral(" (") + serverText + QLatin1Char(')');
}

TokenRequest::TokenRequest(QObject *parent)
    : QObject(parent), m_net(new QNetworkAccessManager(this)), m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] {
        done(0, {},
             fail(OAuthError::Code::Timeout,
                  QStringLiteral("The sign-in server did not answer within %1 seconds: try "
                                 "again later.")
                      .arg(m_timeoutMs / 1000)));
    });
}

TokenRequest::~TokenRequest()
{
    // Ends a running exchange without emitting finished().
    abort();
}

void TokenRequest::setTimeout(int milliseconds)
{
    m_timeoutMs = milliseconds;
}

QByteArray TokenRequest::encodeForm(const QList<QPair<QString, QString>> &form)
{
    QByteArray out;
    for (const auto &item : form) {
        if (!out.isEmpty())
            out += '&';
        // Encoding both halves keeps a '&' or '=' inside a value from splitting the form: scope "a
        // b" and client_id "x&y" become scope=a%20b&client_id=x%26y.
        out += QUrl::toPercentEncoding(item.first) + '=' + QUrl::toPercentEncoding(item.second);
    }
    return out;
}

void TokenRequest::post(const QUrl &url, const QList<QPair<QString, QString>> &form)
{
    // An exchange still running is dropped, and no finished() comes for it.
    abort();
    m_body.clear();
    m_secrets.clear();
    for (const auto &item : form) {
        static const QStringList secretFields{
            QStringLiteral("refresh_token"), QStringLiteral("client_secret"),
            QStringLiteral("code"), QStringLiteral("code_verifier"), QStringLiteral("device_code")};
        // Kept for the finished handler, which removes these values from the provider's error
        // texts.
        if (secretFields.contains(item.first))
            m_secrets.append(item.second.toUtf8());
    }
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArray("application/x-www-form-urlencoded"));
    request.setRawHeader("Accept", "application/json");
    // A token endpoint that redirects is not followed: the form holds secrets.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    m_reply = m_net->post(request, encodeForm(form));
    m_timer->start(m_timeoutMs);
    QNetworkReply *reply = m_reply;
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        m_body += reply->readAll();
        if (m_body.size() > kMaxAnswerBytes)
            done(0, {},
                 fail(OAuthError::Code::BadReply,
                      QStringLiteral("The sign-in server's answer is too large.")));
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        if (reply != m_reply)
            return;
        m_body += reply->readAll();
        // Stays 0 when no HTTP answer came at all; the branches below tell a network failure by
        // that.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        QJsonParseError parse;
        const QJsonDocument doc = QJsonDocument::fromJson(m_body, &parse);
        // The status is not judged here, because OAuth2 refusals are JSON too: HTTP 400 with
        // "invalid_grant" goes out as an answer without an error, and readTokens() makes
        // SignInAgain of it during a refresh.
        if (doc.isObject() && status != 0) {
            // A provider may quote the request in its error: the secrets never go further.
            QJsonObject answer = doc.object();
            // These are the two fields readTokens() copies into serverText.
            for (const QString &field :
                 {QStringLiteral("error"), QStringLiteral("error_description")}) {
                if (answer.value(field).isString())
                    answer.insert(field,
                                  DisplayText::scrubbed(answer.value(field).toString(), m_secrets));
            }
            done(status, answer, {});
            return;
        }
        if (reply->error() != QNetworkReply::NoError && status == 0) {
            done(0, {},
                 fail(OAuthError::Code::Network,
                      QStringLiteral("The sign-in server could not be reached."),
                      reply->errorString()));
            return;
        }
        if (status >= 500 || status == 429) {
            done(status, {},
                 fail(OAuthError::Code::TryLater,
                      QStringLiteral("The sign-in server is not available now (HTTP %1): try "
                                     "again later.")
                          .arg(status)));
            return;
        }
        // What is left had a status but no JSON object, for example a 404 page in HTML or a
        // redirect that was not followed.
        done(status, {},
             fail(OAuthError::Code::BadReply,
                  QStringLiteral("The sign-in server's answer could not be read (HTTP %1).")
                      .arg(status)));
    });
}

void TokenRequest::abort()
{
    m_timer->stop();
    if (QNetworkReply *r = m_reply) {
        // Cleared and disconnected before r->abort(), which emits the reply's finished() at once
        // and would otherwise run the handler in post() for an exchange already given up.
        // deleteLater() is needed because this may run inside one of the reply's own signals.
        m_reply = nullptr;
        r->disconnect(this);
        r->abort();
        r->deleteLater();
    }
}

void TokenRequest::done(int status, const QJsonObject &answer, const OAuthError &error)
{
    if (!m_reply)
        return;
    // Before the signal, so that a slot may call post() straight away; afterwards it would cut off
    // that new exchange.
    abort();
    emit finished(status, answer, error);
}

OAuthTokens TokenRequest::readTokens(int httpStatus, const QJsonObject &answer, bool refreshing,
                                     OAuthError *error)
{
    OAuthTokens t;
    *error = {};
    const QString code = answer.value(QStringLiteral("error")).toString();
    // An error code makes the answer a failure even under a 2xx status. The tokens returned with
    // an error are empty on each path.
    if (!code.isEmpty() || httpStatus < 200 || httpStatus >= 300) {
        const QString description = answer.value(QStringLiteral("error_description")).toString();
        const QString server =
            description.isEmpty() ? code : code + QStringLiteral(": ") + description;
        // The order matters: a 503 that carries "invalid_grant" is still TryLater, so a failing
        // server does not send the user to a new sign-in. Outside a refresh "invalid_grant" ends
        // as Denied, since there is no earlier sign-in to renew.
        if (httpStatus >= 500 || httpStatus == 429 ||
            code == QLatin1String("temporarily_unavailable") ||
            code == QLatin1String("server_error"))
            *error = fail(OAuthError::Code::TryLater,
                          QStringLiteral("The sign-in server is not available now (HTTP %1): "
                                         "try again later.")
                              .arg(httpStatus),
                          server);
        else if (refreshing && code == QLatin1String("invalid_grant"))
            *error = fail(OAuthError::Code::SignInAgain,
                          QStringLiteral("The sign-in is no longer valid (revoked or expired): "
                                         "sign in again."),
                          server);
        else if (code == QLatin1String("invalid_client") ||
                 code == QLatin1String("unauthorized_client"))
            *error =
                fail(OAuthError::Code::Setup,
                     QStringLiteral("The sign-in server does not accept the client id."), server);
        else
            *error = fail(
                OAuthError::Code::Denied,
                QStringLiteral("The sign-in server refused the request (HTTP %1).").arg(httpStatus),
                server);
        return t;
    }
    const QJsonValue access = answer.value(QStringLiteral("access_token"));
    const QString type = answer.value(QStringLiteral("token_type")).toString();
    // A missing token_type fails as well; "Bearer" and "bearer" both pass.
    if (!access.isString() || access.toString().isEmpty() ||
        type.compare(QLatin1String("bearer"), Qt::CaseInsensitive) != 0) {
        *error = fail(OAuthError::Code::BadReply,
                      QStringLiteral("The sign-in server's answer holds no bearer token."));
        return t;
    }
    // A token goes into one SASL line: nothing that could break it.
    static const QRegularExpression printable(QStringLiteral("^[\\x21-\\x7e]+$"));
    const QString refresh = answer.value(QStringLiteral("refresh_token")).toString();
    // A missing refresh token reads as empty and is allowed; one that is present must match like
    // the access token.
    if (!printable.match(access.toString()).hasMatch() ||
        (!refresh.isEmpty() && !printable.match(refresh).hasMatch())) {
        *error = fail(OAuthError::Code::BadReply,
                      QStringLiteral("The sign-in server's token holds characters a token "
                                     "cannot hold."));
        return t;
    }
    // Latin-1 loses nothing here, as the pattern let only ASCII through.
    t.accessToken = access.toString().toLatin1();
    t.refreshToken = refresh.toLatin1();
    // Microsoft sends the lifetime as a number, some servers as text.
    const QJsonValue expires = answer.value(QStringLiteral("expires_in"));
    // Text that is no number and a missing field both give 0, which leaves expiresAt at 0. With
    // "3600" at epoch second 1000000, expiresAt becomes 1003600.
    const qint64 seconds =
        expires.isString() ? expires.toString().toLongLong() : qint64(expires.toDouble());
    if (seconds > 0)
        t.expiresAt = QDateTime::currentSecsSinceEpoch() + seconds;
    return t;
}

void refreshTokens(TokenRequest *request, const OAuthEndpoints &endpoints,
                   const QByteArray &refreshToken,
                   const std::function<void(const OAuthTokens &, const OAuthError &)> &done)
{
    OAuthError refused;
    const QString problem = endpoints.problem();
    if (!problem.isEmpty())
        refused = fail(OAuthError::Code::Setup, problem);
    else if (refreshToken.isEmpty())
        refused = fail(OAuthError::Code::SignInAgain,
                       QStringLiteral("This account has not been signed in yet: sign in."));
    if (refused.isError()) {
        // Queued, so that done runs after this function has returned, as it does for an answer
        // from the network. It is dropped if request is destroyed first.
        QMetaObject::invokeMethod(
            request, [done, refused] { done({}, refused); }, Qt::QueuedConnection);
        return;
    }
    QList<QPair<QString, QString>> form{
        {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
        {QStringLiteral("refresh_token"), QString::fromLatin1(refreshToken)},
        {QStringLiteral("client_id"), endpoints.clientId}};
    if (!endpoints.clientSecret.isEmpty())
        form.append({QStringLiteral("client_secret"), endpoints.clientSecret});
    if (!endpoints.scope.isEmpty())
        form.append({QStringLiteral("scope"), endpoints.scope});
    // One answer per refresh: a request used again for another post answers that one only.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once =
        QObject::connect(request, &TokenRequest::finished, request,
                         [done, once](int status, const QJsonObject &answer, const OAuthError &e) {
                             // Disconnected before done runs, so done may start the next refresh
                             // on the same request without this handler answering again.
                             QObject::disconnect(*once);
                             OAuthError error = e;
                             OAuthTokens tokens;
                             // An exchange that failed has no answer to read; its error goes on
                             // unchanged.
                             if (!e.isError())
                                 tokens = TokenRequest::readTokens(status, answer, true, &error);
                             done(tokens, error);
                         });
    request->post(endpoints.tokenUrl, form);
}
