// Token sessions end to end on the loopback: the authorization server, a real Dovecot that
// checks the tokens there, and the program's POP3 client: XOAUTH2 and OAUTHBEARER, a refresh
// before each session, a revoked sign-in.
#include "accountsteps.h"
#include "dovecotfixture.h"
#include "oauthtestserver.h"
#include "secretsteps.h"
#include "storefixture.h"

#include "oauth/accountsignin.h"
#include "oauth/tokensession.h"
#include "oauth/tokenstore.h"
#include "pop3client.h"
#include "settings/accounts.h"
#include "settings/options.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <QUrlQuery>

namespace {

const QString kKey = QStringLiteral("0A1B2C3D");

// The browser leg of a sign-in, played by the test: returns the refresh token.
QByteArray signInOnce(OAuthTestServer &auth)
{
    QNetworkAccessManager net;
    const auto get = [&net](const QUrl &url) {
        QNetworkRequest r(url);
        r.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply *reply = net.get(r);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        reply->deleteLater();
        return reply->rawHeader("Location");
    };
    // A code flow without the program (its own flow is tested in tst_oauth): the server's code
    // for a known verifier, exchanged by hand.
    const QString verifier = QStringLiteral("v").repeated(43);
    const QByteArray challenge =
        QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    QUrl authorize = auth.authorizeUrl();
    authorize.setQuery("response_type=code&client_id=quellmail-test-client&redirect_uri="
                       "http%3A%2F%2F127.0.0.1%3A9%2F&code_challenge=" +
                       QString::fromLatin1(challenge) + "&code_challenge_method=S256");
    const QUrlQuery back(QUrl::fromEncoded(get(authorize)));
    QNetworkRequest post(auth.tokenUrl());
    post.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    QNetworkReply *reply = net.post(
        post, "grant_type=authorization_code&client_id=quellmail-test-client&redirect_uri=" +
                  QUrl::toPercentEncoding("http://127.0.0.1:9/") +
                  "&code_verifier=" + verifier.toLatin1() + "&code=" +
                  QUrl::toPercentEncoding(back.queryItemValue("code", QUrl::FullyDecoded)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    reply->deleteLater();
    return auth.lastRefreshToken().toLatin1();
}

// The refresh task for the account, waited for as a run waits for it: true with the token, or
// false with the error.
bool prepareTokenSession(const QString &account, const QString &key, SessionToken *token,
                         OAuthError *error)
{
    int answers = 0;
    TokenRefresh::join(account, key, nullptr, [&](const SessionToken &t, const OAuthError &e) {
        ++answers;
        *token = t;
        *error = e;
    });
    if (answers != 0)
        return false; // never inside the call
    if (!QTest::qWaitFor([&] { return answers > 0; }, 40000) || answers != 1)
        return false;
    return !error->isError();
}

} // namespace

class TestOAuthSession : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup() { m_store.reset(); }
    void session_data();
    void session();
    void revoked();
    void tokenRefusedByServer();
    void oneRefreshPerAccount();
    void lateAnswerKeepsTheNewToken_data();
    void lateAnswerKeepsTheNewToken();

private:
    void storeAccount(const QByteArray &mechanism);
    bool login(Pop3Client &client, const SessionToken &token);

    OAuthTestServer m_auth;
    std::unique_ptr<DovecotFixture> m_dovecot;
    std::unique_ptr<StoreFixture> m_store;
};

void TestOAuthSession::initTestCase()
{
    QVERIFY(m_auth.listen());
    // Real tokens run to KBs; Dovecot takes them through its introspection.
    m_auth.setAccessTokenLength(3000);
    m_auth.setRotateRefreshTokens(true);
    DovecotFixture::Options options;
    options.oauth2IntrospectionUrl = m_auth.introspectionUrl().toEncoded();
    m_dovecot = std::make_unique<DovecotFixture>(options);
    QVERIFY(m_dovecot->addUser("alice", "not the token"));
    QVERIFY(m_dovecot->addMessage("alice", "From: a@b.example\r\nSubject: one\r\n\r\nx\r\n"));
    QVERIFY(m_dovecot->addMessage("alice", "From: c@d.example\r\nSubject: two\r\n\r\ny\r\n"));
    QString error;
    QVERIFY2(m_dovecot->start(&error), qPrintable(error));
}

void TestOAuthSession::init()
{
    m_store = std::make_unique<StoreFixture>();
    TokenStore::setSecretServiceEnabled(false);
    m_auth.releaseTokenAnswers();
}

void TestOAuthSession::storeAccount(const QByteArray &mechanism)
{
    saveAccountNow("Mail", {QStringLiteral("127.0.0.1:%1").arg(m_dovecot->port()), "alice", {}},
                   kKey);
    AccountSignIn s;
    s.method = SignInMethod::OAuth2;
    s.authorizeUrl = m_auth.authorizeUrl().toString();
    s.tokenUrl = m_auth.tokenUrl().toString();
    s.clientId = QStringLiteral("quellmail-test-client");
    s.scope = QStringLiteral("mail");
    s.mechanism = mechanism;
    AccountSignIns::save("Mail", s);
    saveTokenNow("Mail", signInOnce(m_auth), kKey);
}

bool TestOAuthSession::login(Pop3Client &client, const SessionToken &token)
{
    client.Host = QStringLiteral("127.0.0.1:%1").arg(m_dovecot->port());
    client.UserId = QStringLiteral("alice");
    client.AccessToken = token.accessToken;
    client.SaslMechanism = token.mechanism;
    TlsTrust trust;
    trust.caFile = m_dovecot->certificatePath();
    client.setTrust(trust);
    client.Connect();
    if (client.Failed)
        return false;
    try {
        return client.Login();
    } catch (const Pop3Error &) {
        return false;
    }
}

void TestOAuthSession::session_data()
{
    QTest::addColumn<QByteArray>("mechanism");
    QTest::newRow("xoauth2") << QByteArray("XOAUTH2");
    QTest::newRow("oauthbearer") << QByteArray("OAUTHBEARER");
}

// Two sessions in a row, each after a refresh: each has a new access token, the rotated
// refresh token is stored, and the mailbox opens over STLS with the token.
void TestOAuthSession::session()
{
    QFETCH(QByteArray, mechanism);
    storeAccount(mechanism);
    for (int round = 0; round < 2; ++round) {
        const int refreshes = m_auth.count("/token", "refresh_token");
        SessionToken token;
        OAuthError error;
        QVERIFY2(prepareTokenSession("Mail", kKey, &token, &error), qPrintable(error.text()));
        QCOMPARE(m_auth.count("/token", "refresh_token"), refreshes + 1);
        QCOMPARE(QString::fromLatin1(token.accessToken), m_auth.lastAccessToken());
        QCOMPARE(token.mechanism, mechanism);
        // The rotated refresh token replaced the old one.
        QCOMPARE(QString::fromLatin1(loadTokenNow("Mail", kKey, &error)),
                 m_auth.lastRefreshToken());

        Pop3Client client;
        QVERIFY2(login(client, token),
                 qPrintable(client.lastError().message + " " + client.lastError().serverText));
        QVERIFY(client.encrypted());
        client.CountNewMessages();
        QCOMPARE(client.MsgCount, quint16(2));
        client.Quit();
    }
}

// A revoked sign-in: the refresh is refused, the error says to sign in again, and no session
// starts.
void TestOAuthSession::revoked()
{
    storeAccount("XOAUTH2");
    m_auth.revokeUser("alice");
    SessionToken token;
    OAuthError error;
    QVERIFY(!prepareTokenSession("Mail", kKey, &token, &error));
    QCOMPARE(error.code, OAuthError::Code::SignInAgain);
    QVERIFY2(error.message.contains("\"Mail\"") && error.message.contains("sign in again"),
             qPrintable(error.message));
    QVERIFY(token.accessToken.isEmpty());
}

// A token the server no longer takes (revoked after the refresh): Dovecot's challenge is
// answered, and the refusal names the token's status; the connection then closes unused.
void TestOAuthSession::tokenRefusedByServer()
{
    storeAccount("XOAUTH2");
    SessionToken token;
    OAuthError error;
    QVERIFY(prepareTokenSession("Mail", kKey, &token, &error));
    m_auth.expireAccessTokens();
    Pop3Client client;
    QVERIFY(!login(client, token));
    QVERIFY2(client.lastError().serverText.contains("token status: 401"),
             client.lastError().serverText.constData());
    QVERIFY(!client.lastError().serverText.contains(token.accessToken));
    QVERIFY(!client.Connected());
    QCOMPARE(m_dovecot->messages("alice").size(), 2);
}

// Callers that ask while a refresh is on its way (a second "Clean now!", the account dialog's
// check, the CLI) join it: one refresh token goes out once, every caller gets the one answer,
// and the rotated refresh token is stored once. A later caller starts a new refresh.
void TestOAuthSession::oneRefreshPerAccount()
{
    storeAccount("XOAUTH2");
    const int before = m_auth.count("/token", "refresh_token");
    m_auth.holdTokenAnswers();
    QList<SessionToken> got;
    const auto collect = [&got](const SessionToken &t, const OAuthError &e) {
        QVERIFY2(!e.isError(), qPrintable(e.text()));
        got << t;
    };
    TokenRefresh::join("Mail", kKey, nullptr, collect);
    QVERIFY(TokenRefresh::inFlight("Mail"));
    QTRY_COMPARE(m_auth.count("/token", "refresh_token"), before + 1);
    TokenRefresh::join("Mail", kKey, nullptr, collect);
    QObject context;
    TokenRefresh::join("Mail", kKey, &context, collect);
    QCOMPARE(TokenRefresh::inFlightCount(), 1);
    m_auth.releaseTokenAnswers();
    QTRY_COMPARE(got.size(), 3);
    QCOMPARE(m_auth.count("/token", "refresh_token"), before + 1);
    for (const SessionToken &t : got)
        QCOMPARE(QString::fromLatin1(t.accessToken), m_auth.lastAccessToken());
    QVERIFY(!TokenRefresh::inFlight("Mail"));
    OAuthError error;
    QCOMPARE(QString::fromLatin1(loadTokenNow("Mail", kKey, &error)), m_auth.lastRefreshToken());

    SessionToken next;
    QVERIFY2(prepareTokenSession("Mail", kKey, &next, &error), qPrintable(error.text()));
    QCOMPARE(m_auth.count("/token", "refresh_token"), before + 2);
    QVERIFY(next.accessToken != got.first().accessToken);
}

void TestOAuthSession::lateAnswerKeepsTheNewToken_data()
{
    QTest::addColumn<bool>("uninstall");
    QTest::newRow("Stop or quit: the caller is gone") << false;
    QTest::newRow("Uninstall meanwhile") << true;
}

// The provider answers after its caller is gone (Stop, the window closing) or after the
// program's settings are gone (Uninstall). The provider has rotated the refresh token by then:
// without the caller it is still kept, so the account stays signed in; after Uninstall nothing
// is written and no settings come back.
void TestOAuthSession::lateAnswerKeepsTheNewToken()
{
    QFETCH(bool, uninstall);
    storeAccount("XOAUTH2");
    const QString sentToken = m_auth.lastRefreshToken();
    const int before = m_auth.count("/token", "refresh_token");
    m_auth.holdTokenAnswers();
    int answers = 0;
    {
        QObject caller;
        TokenRefresh::join("Mail", kKey, &caller,
                           [&answers](const SessionToken &, const OAuthError &) { ++answers; });
        QTRY_COMPARE(m_auth.count("/token", "refresh_token"), before + 1);
    }
    if (uninstall) {
        QCOMPARE(uninstallNow(), QString());
        QVERIFY(!Accounts::accountExists("Mail"));
    }
    m_auth.releaseTokenAnswers();
    QTRY_VERIFY(!TokenRefresh::inFlight("Mail"));
    QTest::qWait(0);
    QCOMPARE(answers, 0);
    QVERIFY(m_auth.lastRefreshToken() != sentToken);
    if (uninstall) {
        QVERIFY(!Accounts::accountExists("Mail"));
        QVERIFY(!RegistryKey().keyExists(Options::kProgramKey));
        QFile settings(RegistryKey::storeFilePath());
        if (settings.open(QIODevice::ReadOnly))
            QVERIFY(!settings.readAll().contains("Mail"));
        return;
    }
    OAuthError error;
    QCOMPARE(QString::fromLatin1(loadTokenNow("Mail", kKey, &error)), m_auth.lastRefreshToken());
    SessionToken next;
    QVERIFY2(prepareTokenSession("Mail", kKey, &next, &error), qPrintable(error.text()));
}

QTEST_GUILESS_MAIN(TestOAuthSession)
#include "tst_oauthsession.moc"
