// Sign-in with OAuth2 against the loopback authorization server: the browser grant (the test
// plays the browser), the device grant, refresh, broken answers; the provider table; the
// enciphered refresh-token store.
#include "accountsteps.h"
#include "envoverride.h"
#include "oauthtestserver.h"
#include "secretsteps.h"
#include "storefixture.h"

#include "oauth/accountsignin.h"
#include "oauth/browsersignin.h"
#include "oauth/devicesignin.h"
#include "oauth/providers.h"
#include "oauth/tokenrequest.h"
#include "oauth/tokenstore.h"
#include "pop3/pop3types.h"
#include "settings/accounts.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

// Plays every part around the sign-in code within one process: a loopback authorization server, a
// browser made of plain GET requests, and a user who approves or denies. The flow tests start a
// sign-in, take the address or user code it hands out, act on it, then spin the event loop until
// tokens or an error arrive. The later tests feed refreshes with broken or hostile answers, and
// write accounts and tokens through the settings store and read them back. Error codes travel as
// test data columns, which is why their type is declared to the meta-type system here.
Q_DECLARE_METATYPE(OAuthError::Code)

namespace {

const QString kClient = QStringLiteral("quellmail-test-client");
// The key for the account's enciphered values. A token must be loaded with the same key it was
// saved with, so the save and load calls share this one.
const QString kKey = QStringLiteral("0A1B2C3D");

// The client secret stays unset here. A test that needs one sets it on the returned copy, as the
// scrubbing test does.
OAuthEndpoints endpointsOf(const OAuthTestServer &server)
{
    OAuthEndpoints e;
    e.authorizeUrl = server.authorizeUrl();
    e.tokenUrl = server.tokenUrl();
    e.deviceUrl = server.deviceUrl();
    e.scope = QStringLiteral("mail offline_access");
    e.clientId = kClient;
    return e;
}

// A status of 0 means that no HTTP answer came at all: the reply then has no status attribute, and
// an invalid variant converts to 0.
struct Http
{
    int status = 0;
    QByteArray location;
    QByteArray body;
};

// One GET without following redirects, as the first step of a browser.
Http get(const QUrl &url)
{
    QNetworkAccessManager net;
    QNetworkRequest request(url);
    // Keeps a 302 visible to the caller. playBrowser() reads its Location and makes the second
    // request itself, so a test can look at or change each step.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = net.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // This nested loop also runs the sign-in under test, whose listener lives in the same thread.
    // A flow can therefore emit its finished or failed signal while get() is still waiting, so
    // callers connect to those signals before they visit an address.
    loop.exec();
    Http h{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
           reply->rawHeader("Location"), reply->readAll()};
    delete reply;
    return h;
}

// The browser: the authorization address, then its redirect to the listener.
Http playBrowser(const QUrl &authorization)
{
    const Http consent = get(authorization);
    // Anything but a redirect is handed back as it stands, so the caller's check on the status
    // shows the authorization server's own answer.
    if (consent.status != 302)
        return consent;
    // The Location header holds bytes that are already percent-encoded. Parsing them as such keeps
    // a code with "/", "+" or "=" as the server wrote it.
    return get(QUrl::fromEncoded(consent.location));
}

// Has three states: finished with tokens, not finished with an error, and not finished without an
// error, which means that the wait ran out.
struct Outcome
{
    bool finished = false;
    OAuthTokens tokens;
    OAuthError error;
};

// Call it before the flow can end: a signal emitted earlier is missed and the wait runs its full
// length. The loop is the context object of both connections, so they go with it and the lambdas
// can't touch this frame's locals after the return.
template <typename Flow> Outcome waitFor(Flow *flow, int ms = 10000)
{
    Outcome o;
    QEventLoop loop;
    QObject::connect(flow, &Flow::finished, &loop, [&](const OAuthTokens &t) {
        o.finished = true;
        o.tokens = t;
        loop.quit();
    });
    QObject::connect(flow, &Flow::failed, &loop, [&](const OAuthError &e) {
        o.error = e;
        loop.quit();
    });
    // Running out of time leaves the result untouched. A test that expects approval then still
    // sees error code None, but fails on the finished flag, so it has to compare both.
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return o;
}

// The refresh task's request, waited for as a caller's continuation would be answered: never
// inside the call, exactly once.
OAuthTokens refreshNow(const OAuthEndpoints &endpoints, const QByteArray &refreshToken,
                       OAuthError *error, int timeoutMs = TokenRequest::kDefaultTimeoutMs)
{
    // Request, counter and tokens share this frame, and the callback refers to them by reference.
    // The function must not return early while an answer could still reach the callback and the
    // request is alive.
    TokenRequest request;
    request.setTimeout(timeoutMs);
    int answers = 0;
    OAuthTokens tokens;
    refreshTokens(&request, endpoints, refreshToken,
                  [&](const OAuthTokens &t, const OAuthError &e) {
                      ++answers;
                      tokens = t;
                      *error = e;
                  });
    // A wrong number of answers is an error no refresh gives.
    if (answers != 0) {
        error->code = OAuthError::Code::Cancelled;
        error->message = QStringLiteral("answered inside the call");
        return {};
    }
    // Waits 10 seconds longer than the request's own limit, so that the request's Timeout answer
    // comes first and is what the test sees. With a limit of 1000 ms the wait here ends after
    // 11000 ms at the latest.
    if (!QTest::qWaitFor([&] { return answers > 0; }, timeoutMs + 10000))
        error->message = QStringLiteral("no answer");
    // One more pass through the event loop lets a second answer that is already queued arrive
    // before the count is checked.
    QTest::qWait(0);
    // Catches none as well as two or more. The code becomes Cancelled, which no caller expects, so
    // a wrong count fails the test even where an error was due.
    if (answers != 1) {
        error->code = OAuthError::Code::Cancelled;
        error->message = QStringLiteral("answered %1 times").arg(answers);
    }
    return tokens;
}

} // namespace

// Qt Test runs the private slots in the order declared here and calls a test once for each row of
// the slot with the same name and "_data". Switches such as TokenStore's are static and outlive a
// test, so a test that turns one off has to turn it on again for those that follow.
class TestOAuth : public QObject
{
    Q_OBJECT
private slots:
    void presets_data();
    void presets();
    void clientIdFromSettings();
    void endpointProblems_data();
    void endpointProblems();

    void browserSignIn();
    void browserAnswers_data();
    void browserAnswers();
    void listenerLoopbackOnly();

    void deviceSignIn_data();
    void deviceSignIn();
    void deviceLifetime_data();
    void deviceLifetime();

    void refresh();
    void brokenTokenAnswers_data();
    void brokenTokenAnswers();
    void secretsScrubbedFromProviderText();

    void accountSignInRoundTrip();
    void enciphered();
    void noSecretService();
};

// A row without a mechanism stands for a provider that offers no OAuth2 here. The test turns that
// into a rule: OAuth2 is among a preset's methods exactly when its mechanism is set.
void TestOAuth::presets_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("mechanism");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("tokenHost");
    QTest::newRow("outlook") << "outlook"
                             << "pop3s://outlook.office365.com:995" << QByteArray("XOAUTH2")
                             << "https://outlook.office.com/POP.AccessAsUser.All offline_access"
                             << "login.microsoftonline.com";
    QTest::newRow("microsoft365") << "microsoft365"
                                  << "pop3s://outlook.office365.com:995" << QByteArray("XOAUTH2")
                                  << "https://outlook.office.com/POP.AccessAsUser.All "
                                     "offline_access"
                                  << "login.microsoftonline.com";
    QTest::newRow("gmail") << "gmail"
                           << "pop3s://pop.gmail.com:995" << QByteArray("XOAUTH2")
                           << "https://mail.google.com/"
                           << "oauth2.googleapis.com";
    QTest::newRow("yahoo") << "yahoo"
                           << "pop3s://pop.mail.yahoo.com:995" << QByteArray() << ""
                           << "";
    QTest::newRow("gmx") << "gmx"
                         << "pop3s://pop.gmx.net:995" << QByteArray() << ""
                         << "";
    QTest::newRow("fastmail") << "fastmail"
                              << "pop3s://pop.fastmail.com:995" << QByteArray() << ""
                              << "";
}

// Every preset names a server the host syntax takes, and a host finds its preset back.
void TestOAuth::presets()
{
    QFETCH(QString, id);
    QFETCH(QString, host);
    QFETCH(QByteArray, mechanism);
    QFETCH(QString, scope);
    QFETCH(QString, tokenHost);
    const ProviderPreset *p = Providers::find(id);
    QVERIFY(p);
    QCOMPARE(p->host, host);
    QCOMPARE(p->mechanism, mechanism);
    QCOMPARE(p->scope, scope);
    QCOMPARE(p->tokenUrl.host(), tokenHost);
    QCOMPARE(p->methods.contains(SignInMethod::OAuth2), !mechanism.isEmpty());
    QVERIFY(!p->loginHint.isEmpty());
    HostSpec spec;
    QString error;
    QVERIFY2(HostSpec::parse(p->host, &spec, &error), qPrintable(error));
    QCOMPARE(spec.port, quint16(995));
    QCOMPARE(spec.security, HostSpec::Security::ImplicitTls);
    // The host is looked up in capitals to show that the search ignores case, as host names do.
    const ProviderPreset *back = Providers::forHost(spec.host.toUpper());
    QVERIFY(back);
    // Compares hosts, not ids: "outlook" and "microsoft365" share one host, so a lookup by host
    // can return only one of them and the id may differ.
    QCOMPARE(back->host, p->host);
    if (!mechanism.isEmpty())
        QCOMPARE(p->tokenUrl.scheme(), QString("https"));
    // The catch-all entry has to stay at the end of the list, so a new preset goes in before it.
    QCOMPARE(Providers::presets().last().id, QString("other"));
}

void TestOAuth::clientIdFromSettings()
{
    StoreFixture store;
    const ProviderPreset *gmail = Providers::find("gmail");
    QVERIFY(gmail);
    // Nothing built in (the default build), nothing set: sign-in says what is missing.
    QCOMPARE(Providers::endpoints(*gmail).clientId, gmail->builtInClientId);
    if (gmail->builtInClientId.isEmpty())
        QVERIFY(Providers::endpoints(*gmail).problem().contains("client id"));
    // The blanks around the id are deliberate: " 123.apps.example " has to come back as
    // "123.apps.example", as text pasted with stray spaces would. From here on the set value
    // counts, whether or not the build has an id of its own.
    Providers::setClient(*gmail, " 123.apps.example ", "not-confidential");
    const OAuthEndpoints e = Providers::endpoints(*gmail);
    QCOMPARE(e.clientId, QString("123.apps.example"));
    QCOMPARE(e.clientSecret, QString("not-confidential"));
    QCOMPARE(e.problem(), QString());
    // Microsoft has no secret; its id is its own value.
    const ProviderPreset *outlook = Providers::find("outlook");
    Providers::setClient(*outlook, "ms-id");
    QCOMPARE(Providers::endpoints(*outlook).clientId, QString("ms-id"));
    QCOMPARE(Providers::endpoints(*outlook).clientSecret, QString());
    // Read again after the other provider's id was set: each provider keeps its own client.
    QCOMPARE(Providers::endpoints(*gmail).clientId, QString("123.apps.example"));
}

// Plain http is usable only towards the loopback address; the same scheme with a remote host is
// refused, since the token would cross the network in clear.
void TestOAuth::endpointProblems_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<bool>("usable");
    QTest::newRow("https") << "https://login.example/token"
                           << "id" << true;
    QTest::newRow("loopback http") << "http://127.0.0.1:8080/token"
                                   << "id" << true;
    QTest::newRow("remote http") << "http://login.example/token"
                                 << "id" << false;
    QTest::newRow("no client id") << "https://login.example/token"
                                  << "" << false;
    QTest::newRow("no address") << ""
                                << "id" << false;
}

void TestOAuth::endpointProblems()
{
    QFETCH(QString, token);
    QFETCH(QString, clientId);
    QFETCH(bool, usable);
    OAuthEndpoints e;
    // The authorization address is good in each row, so the verdict depends on the token address
    // and the client id alone.
    e.authorizeUrl = QUrl("https://login.example/authorize");
    e.tokenUrl = QUrl(token);
    e.clientId = clientId;
    QCOMPARE(e.problem().isEmpty(), usable);
    // Nothing goes out for endpoints that cannot be used.
    if (!usable) {
        OAuthError error;
        // Even a refusal made before any network traffic has to come from the event loop, and
        // once. An answer inside the call would show up as Cancelled instead of Setup.
        refreshNow(e, "rt", &error);
        QCOMPARE(error.code, OAuthError::Code::Setup);
    }
}

// The whole browser leg: the opener gets an address with PKCE and state, the listener on
// 127.0.0.1 takes the one redirect and closes, and the code (with "/", "+" and "=") is
// exchanged once for tokens.
void TestOAuth::browserSignIn()
{
    OAuthTestServer server;
    QVERIFY(server.listen());
    QUrl opened;
    // The opener only notes the address and reports success. The visit is made later by the test,
    // which can first look at the query and at the waiting listener.
    BrowserSignIn signIn(endpointsOf(server), [&](const QUrl &u) {
        opened = u;
        return true;
    });
    signIn.start();
    QVERIFY(signIn.isListening());
    const QUrlQuery q(opened);
    QCOMPARE(q.queryItemValue("code_challenge_method"), QString("S256"));
    // The S256 challenge is a SHA-256 digest of 32 bytes in base64url without padding: 256 bits at
    // 6 bits a character make 43 characters.
    QCOMPARE(q.queryItemValue("code_challenge").size(), 43);
    QVERIFY(q.queryItemValue("state").size() >= 16);
    // The redirect address travels percent-encoded inside the query. It must be fully decoded
    // before it can be parsed as an address with a host and a port.
    const QUrl redirect(q.queryItemValue("redirect_uri", QUrl::FullyDecoded));
    QCOMPARE(redirect.host(), QString("127.0.0.1"));
    QCOMPARE(redirect.port(), int(signIn.listenerPort()));
    QCOMPARE(q.queryItemValue("scope", QUrl::FullyDecoded), QString("mail offline_access"));

    // Connected before the visit because the exchange may end while playBrowser() is still waiting
    // for its page.
    QEventLoop loop;
    Outcome o;
    connect(&signIn, &BrowserSignIn::finished, &loop, [&](const OAuthTokens &t) {
        o.finished = true;
        o.tokens = t;
        loop.quit();
    });
    connect(&signIn, &BrowserSignIn::failed, &loop, [&](const OAuthError &e) {
        o.error = e;
        loop.quit();
    });
    const Http page = playBrowser(opened);
    QCOMPARE(page.status, 200);
    QVERIFY(page.body.contains("signed in"));
    // Enter the loop only if no signal has come yet. A quit() before exec() has no effect, so
    // waiting after the signal would never end.
    if (!o.finished && !o.error.isError())
        loop.exec();
    QVERIFY2(o.finished, qPrintable(o.error.text()));
    QCOMPARE(QString::fromLatin1(o.tokens.accessToken), server.lastAccessToken());
    QCOMPARE(QString::fromLatin1(o.tokens.refreshToken), server.lastRefreshToken());
    QVERIFY(o.tokens.expiresAt > QDateTime::currentSecsSinceEpoch());
    // A count of one shows that the code was exchanged once, with no repeat behind the scenes.
    QCOMPARE(server.count("/token", "authorization_code"), 1);

    // The listener took its one request and is gone.
    QVERIFY(!signIn.isListening());
    QTcpSocket again;
    again.connectToHost(QHostAddress::LocalHost, redirect.port());
    QVERIFY(!again.waitForConnected(2000));
}

// An answer is either a word for a route, "denied" or "verifier", or the path and query sent
// straight to the listener. STATE in a path is a placeholder for the state of the running sign-in.
void TestOAuth::browserAnswers_data()
{
    QTest::addColumn<QString>("answer"); // what comes to the listener instead
    QTest::addColumn<OAuthError::Code>("code");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("page"); // what the browser is told
    QTest::newRow("denied") << "denied" << OAuthError::Code::Denied
                            << "access_denied: The user said no."
                            << "refused";
    // Query text is form-encoded, so "+" is a blank and "%21" an exclamation mark:
    // "The+user+said+no%21" must be shown as "The user said no!".
    QTest::newRow("denied, form-encoded text")
        << "/?state=STATE&error=access_denied&error_description=The+user+said+no%21"
        << OAuthError::Code::Denied << "access_denied: The user said no!"
        << "refused";
    QTest::newRow("wrong state") << "/?code=abc&state=forged" << OAuthError::Code::BadRedirect << ""
                                 << "does not belong";
    QTest::newRow("no state") << "/?code=abc" << OAuthError::Code::BadRedirect << ""
                              << "does not belong";
    QTest::newRow("no code") << "/?state=STATE" << OAuthError::Code::BadRedirect << ""
                             << "no sign-in code";
    QTest::newRow("bad verifier") << "verifier" << OAuthError::Code::Denied << "invalid_grant"
                                  << "did not succeed";
}

// A redirect that is not ours, a refusal in the browser, a refused exchange: each ends the
// sign-in with its reason and no tokens; the listener is closed either way, and the browser
// gets an error page (never "signed in"), also when the sign-in is deleted as soon as it
// fails, as the window does.
void TestOAuth::browserAnswers()
{
    QFETCH(QString, answer);
    QFETCH(OAuthError::Code, code);
    QFETCH(QString, shown);
    QFETCH(QString, page);
    OAuthTestServer server;
    QVERIFY(server.listen());
    QUrl opened;
    // Lives on the heap because the failure handler deletes it, and in a QPointer because that
    // turns null on deletion, which the test waits for near its end.
    QPointer<BrowserSignIn> signIn = new BrowserSignIn(endpointsOf(server), [&](const QUrl &u) {
        opened = u;
        return true;
    });
    signIn->start();
    const quint16 port = signIn->listenerPort();
    // A list instead of a single error, so that a second failure of the same sign-in would change
    // the count.
    QList<OAuthError> failed;
    int finished = 0;
    connect(signIn, &BrowserSignIn::failed, this, [&](const OAuthError &e) {
        failed << e;
        // The signal is still being emitted by this object, so it may only be deleted once control
        // is back in the event loop.
        signIn->deleteLater();
    });
    connect(signIn, &BrowserSignIn::finished, this, [&] { ++finished; });
    const QString state = QUrlQuery(opened).queryItemValue("state");
    Http browser;
    if (answer == "denied") {
        server.denyNext();
        browser = playBrowser(opened);
    } else if (answer == "verifier") {
        // The address as a browser would get it, with another challenge: the exchange's
        // verifier then does not match.
        QUrlQuery q(opened);
        q.removeQueryItem("code_challenge");
        // The server ties its code to this challenge, made from a fresh verifier, while the
        // sign-in later sends the verifier it kept. The two can't match, so the exchange is
        // refused although code and state are right.
        q.addQueryItem("code_challenge", codeChallengeS256(makeCodeVerifier()));
        QUrl forged = opened;
        forged.setQuery(q);
        browser = playBrowser(forged);
    } else {
        QString path = answer;
        // With the real state filled in, the redirect passes the state check and reaches the
        // reason its row is about. Rows with a forged state or none have no placeholder and go out
        // unchanged.
        path.replace("STATE", state);
        // The port is filled in first and the path last. In the other order the "%21" of a path
        // could be taken for a place marker by the next arg().
        browser = get(QUrl::fromEncoded(
            QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path).toLatin1()));
    }
    // Holds for the refused exchange too, so the listener can't answer the browser before the
    // token endpoint has spoken.
    QCOMPARE(browser.status, 400);
    QVERIFY2(browser.body.contains(page.toUtf8()), browser.body.constData());
    QVERIFY(!browser.body.contains("signed in"));
    QTRY_COMPARE(failed.size(), 1);
    QCOMPARE(finished, 0);
    const OAuthError e = failed.at(0);
    QCOMPARE(e.code, code);
    QVERIFY2(e.serverText.contains(shown), qPrintable(e.serverText));
    QTRY_VERIFY(signIn.isNull());
    QTcpSocket again;
    again.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!again.waitForConnected(2000));
}

// The redirect listener is reachable from this machine only: a connection to the port at any
// of the machine's other addresses is refused (a listener on every address would take it, as
// the control listener shows).
void TestOAuth::listenerLoopbackOnly()
{
    QList<QHostAddress> outside;
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        if (!a.isLoopback() && !a.isLinkLocal() &&
            (a.protocol() == QAbstractSocket::IPv4Protocol ||
             a.protocol() == QAbstractSocket::IPv6Protocol))
            outside << a;
    }
    if (outside.isEmpty())
        QSKIP("this machine has no address besides loopback");
    OAuthTestServer server;
    QVERIFY(server.listen());
    BrowserSignIn signIn(endpointsOf(server), [](const QUrl &) { return true; });
    signIn.start();
    QVERIFY(signIn.isListening());
    // The control listener proves that an address can be reached from here at all. Without it, a
    // refused probe could as well come from a firewall or a dead interface.
    QTcpServer everyAddress;
    QVERIFY(everyAddress.listen(QHostAddress::Any, 0));
    for (const QHostAddress &a : std::as_const(outside)) {
        QTcpSocket control;
        control.connectToHost(a, everyAddress.serverPort());
        // Succeeds although nobody accepts the connection: the system completes it for a listening
        // socket by itself.
        QVERIFY2(control.waitForConnected(5000), qPrintable(a.toString()));
        QTcpSocket probe;
        probe.connectToHost(a, signIn.listenerPort());
        QVERIFY2(!probe.waitForConnected(5000), qPrintable(a.toString()));
    }
    // The refused probes must not have used up the listener. The local connection comes last,
    // because only after it may the listener count its visit as made.
    QVERIFY(signIn.isListening());
    QTcpSocket local;
    local.connectToHost(QHostAddress::LocalHost, signIn.listenerPort());
    QVERIFY(local.waitForConnected(5000));
}

void TestOAuth::deviceSignIn_data()
{
    QTest::addColumn<QString>("decision");
    QTest::addColumn<OAuthError::Code>("code");
    QTest::newRow("approved") << "approve" << OAuthError::Code::None;
    QTest::newRow("denied") << "deny" << OAuthError::Code::Denied;
}

void TestOAuth::deviceSignIn()
{
    QFETCH(QString, decision);
    QFETCH(OAuthError::Code, code);
    OAuthTestServer server;
    // Polling once a second lets two polls fit into the 5-second wait below.
    server.setDeviceInterval(1);
    QVERIFY(server.listen());
    DeviceSignIn signIn(endpointsOf(server));
    QString userCode;
    QUrl address;
    connect(&signIn, &DeviceSignIn::codeReady, this,
            [&](const QUrl &url, const QString &c, int expires) {
                address = url;
                userCode = c;
                // A failed comparison in here leaves only the lambda, but Qt Test still records
                // the failure for the running test.
                QCOMPARE(expires, 600);
            });
    signIn.start();
    QTRY_VERIFY(!userCode.isEmpty());
    QCOMPARE(userCode, server.pendingUserCode());
    QCOMPARE(address.path(), QString("/device/verify"));
    // The user takes a moment: the client polls meanwhile, at the interval, never too fast.
    QTRY_VERIFY_WITH_TIMEOUT(server.count("/token") >= 2, 5000);
    // The decision falls after at least two polls, so the client has already had to carry on after
    // an answer that the user is still undecided.
    if (decision == "approve")
        QVERIFY(server.approveDevice(userCode, "alice"));
    else
        QVERIFY(server.denyDevice(userCode));
    // The client learns of the decision at its next poll, so the outcome can't have arrived yet
    // when the wait begins.
    const Outcome o = waitFor(&signIn);
    QCOMPARE(o.error.code, code);
    QCOMPARE(o.finished, code == OAuthError::Code::None);
    if (o.finished)
        QCOMPARE(QString::fromLatin1(o.tokens.refreshToken), server.lastRefreshToken());
    for (const auto &r : server.requests())
        QVERIFY(r.form.value("error") != "slow_down");
}

void TestOAuth::deviceLifetime_data()
{
    QTest::addColumn<qint64>("answered");
    QTest::addColumn<int>("kept");
    // Within the hour, so it is passed on unchanged. The next row's 3000000 seconds are 3000000000
    // ms, more than the 2147483647 an int holds, and are cut to 3600.
    QTest::newRow("a provider's usual 15 minutes") << qint64(900) << 900;
    // Seconds that would overflow the timer's milliseconds: the wait would never run out.
    QTest::newRow("days past an int of milliseconds") << qint64(3000000) << 3600;
    // Too large for 32 bits even as seconds: squeezed into an int it would turn into the plausible
    // but wrong 705032704. It has to be limited before it is narrowed.
    QTest::newRow("past 32 bits") << qint64(5000000000) << 3600;
    // A lifetime of zero is replaced by ten minutes; taken literally, the code would run out as
    // soon as it is shown.
    QTest::newRow("none") << qint64(0) << 600;
}

// The code's lifetime, as told to the user, is what the sign-in waits for; a wild answer is
// held to an hour instead of a wait that never ends.
void TestOAuth::deviceLifetime()
{
    QFETCH(qint64, answered);
    QFETCH(int, kept);
    OAuthTestServer server;
    server.setDeviceLifetime(answered);
    QVERIFY(server.listen());
    DeviceSignIn signIn(endpointsOf(server));
    // No lifetime is negative, so -1 means that the code has not been announced yet.
    int told = -1;
    connect(&signIn, &DeviceSignIn::codeReady, this,
            [&](const QUrl &, const QString &, int expires) { told = expires; });
    signIn.start();
    QTRY_VERIFY(told != -1);
    QCOMPARE(told, kept);
}

// A refresh before a session brings a new access token; a revoked sign-in says to sign in
// again, without a token in its text.
void TestOAuth::refresh()
{
    OAuthTestServer server;
    QVERIFY(server.listen());
    QUrl opened;
    BrowserSignIn signIn(endpointsOf(server), [&](const QUrl &u) {
        opened = u;
        return true;
    });
    signIn.start();
    // Listening before the browser's visit: the exchange may end while the visit still waits.
    Outcome first;
    connect(&signIn, &BrowserSignIn::finished, this, [&](const OAuthTokens &t) {
        first.finished = true;
        first.tokens = t;
    });
    connect(&signIn, &BrowserSignIn::failed, this, [&](const OAuthError &e) { first.error = e; });
    playBrowser(opened);
    QTRY_VERIFY_WITH_TIMEOUT(first.finished || first.error.isError(), 10000);
    QVERIFY2(first.finished, qPrintable(first.error.text()));

    OAuthError error;
    const OAuthTokens renewed = refreshNow(endpointsOf(server), first.tokens.refreshToken, &error);
    QVERIFY2(!error.isError(), qPrintable(error.text()));
    QVERIFY(!renewed.accessToken.isEmpty());
    QVERIFY(renewed.accessToken != first.tokens.accessToken);
    QCOMPARE(server.count("/token", "refresh_token"), 1);

    // Revokes the user the browser visit signed in, so the same refresh token that worked a moment
    // ago is now refused.
    server.revokeUser("alice");
    // The error object is used again: refreshNow() overwrites it with the new answer, so nothing
    // of the first call is left in it.
    const OAuthTokens none = refreshNow(endpointsOf(server), first.tokens.refreshToken, &error);
    QCOMPARE(error.code, OAuthError::Code::SignInAgain);
    QVERIFY(error.message.contains("sign in again"));
    QVERIFY(none.accessToken.isEmpty());
    QVERIFY(!error.text().contains(QString::fromLatin1(first.tokens.refreshToken)));
}

void TestOAuth::brokenTokenAnswers_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<OAuthError::Code>("code");
    QTest::newRow("not json") << QByteArray("<html>oops</html>") << 200 << 0
                              << OAuthError::Code::BadReply;
    // The text stops in the middle of a name, after a complete access token. The token must not be
    // picked out of a reply that doesn't parse.
    QTest::newRow("cut off") << QByteArray(R"({"access_token":"abc","tok)") << 200 << 0
                             << OAuthError::Code::BadReply;
    QTest::newRow("no token") << QByteArray(R"({"token_type":"Bearer"})") << 200 << 0
                              << OAuthError::Code::BadReply;
    QTest::newRow("not bearer") << QByteArray(R"({"access_token":"a","token_type":"mac"})") << 200
                                << 0 << OAuthError::Code::BadReply;
    // In a raw string "\r\n" are JSON escapes, so the parsed token holds a real line break. In a
    // line protocol such as POP3 the rest, "DELE 1", could be read as a command of its own.
    QTest::newRow("line break in token")
        << QByteArray(R"({"access_token":"a\r\nDELE 1","token_type":"Bearer"})") << 200 << 0
        << OAuthError::Code::BadReply;
    // Well-formed JSON with a token of 400000 characters, so its size is the only ground for
    // refusing it.
    QTest::newRow("huge") << QByteArray(R"({"access_token":")") + QByteArray(400000, 'a') + "\"}"
                          << 200 << 0 << OAuthError::Code::BadReply;
    // A good answer that comes after 3000 ms, while the test gives the request 1000 ms.
    QTest::newRow("late") << QByteArray(R"({"access_token":"a","token_type":"Bearer"})") << 200
                          << 3000 << OAuthError::Code::Timeout;
    // An empty object is valid JSON without a token. The status 500 has to win over the missing
    // token, or this would be BadReply and not TryLater.
    QTest::newRow("server error") << QByteArray("{}") << 500 << 0 << OAuthError::Code::TryLater;
    QTest::newRow("unavailable, html")
        << QByteArray("<html>503</html>") << 503 << 0 << OAuthError::Code::TryLater;
    // The reverse case: status 400 alone would not say "later", so the error name in the body
    // decides.
    QTest::newRow("temporarily unavailable") << QByteArray(R"({"error":"temporarily_unavailable"})")
                                             << 400 << 0 << OAuthError::Code::TryLater;
    QTest::newRow("refused client")
        << QByteArray(R"({"error":"invalid_client","error_description":"no\u0007bell"})") << 401
        << 0 << OAuthError::Code::Setup;
}

// Whatever comes back, the refresh ends with a clear error and no token.
void TestOAuth::brokenTokenAnswers()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(int, delayMs);
    QFETCH(OAuthError::Code, code);
    OAuthTestServer server;
    QVERIFY(server.listen());
    server.setTokenOverride(body, status);
    server.setTokenDelay(delayMs);
    OAuthError error;
    QElapsedTimer clock;
    clock.start();
    const OAuthTokens t = refreshNow(endpointsOf(server), "rt.any", &error, 1000);
    QCOMPARE(error.code, code);
    QVERIFY(t.accessToken.isEmpty());
    QVERIFY(!error.message.isEmpty());
    // Below the 3000 ms of the late row, so it shows that the request ended by its own limit and
    // did not sit out the delay.
    QVERIFY(clock.elapsed() < 2500);
    for (QChar c : error.text())
        QVERIFY(c.category() != QChar::Other_Control);
    if (code == OAuthError::Code::TryLater || code == OAuthError::Code::Timeout)
        QVERIFY2(error.text().contains("try again later"), qPrintable(error.text()));
}

// A provider that quotes the request in its error (the refresh token, the client secret, raw
// or encoded) has them scrubbed before anything is shown, also in a long text that is cut.
void TestOAuth::secretsScrubbedFromProviderText()
{
    OAuthTestServer server;
    QVERIFY(server.listen());
    // The "/", "+" and "=" change under percent-encoding, so the encoded form differs from the raw
    // one and needs its own scrubbing.
    const QByteArray refresh = "1//0gRefresh+Token/with=odd" + QByteArray(40, 'r');
    const QByteArray secret = "GOCSPX-client secret";
    // The token appears raw, percent-encoded and in base64, then once more behind 300 dots. That
    // last copy lies where a long text may be cut, and half a token no longer matches a search for
    // the whole one, so scrubbing has to come before cutting.
    const QByteArray description =
        "bad grant " + refresh + " encoded " + QUrl::toPercentEncoding(refresh) + " secret " +
        secret + " base64 " + refresh.toBase64() + " " + QByteArray(300, '.') + refresh;
    QJsonObject answer{{"error", "invalid_request"},
                       {"error_description", QString::fromLatin1(description)}};
    server.setTokenOverride(QJsonDocument(answer).toJson(QJsonDocument::Compact), 400);
    OAuthEndpoints e = endpointsOf(server);
    e.clientSecret = QString::fromLatin1(secret);
    OAuthError error;
    refreshNow(e, refresh, &error, 5000);
    QCOMPARE(error.code, OAuthError::Code::Denied);
    const QString shown = error.text();
    QVERIFY2(shown.contains("bad grant (hidden) encoded (hidden) secret (hidden) base64 (hidden)"),
             qPrintable(shown));
    // Looks for the first and last 12 characters instead of whole secrets, so that a fragment left
    // by a cut is found too.
    for (const QByteArray &piece : {refresh.left(12), refresh.right(12), secret.left(12),
                                    QUrl::toPercentEncoding(refresh).left(12)})
        QVERIFY2(!shown.contains(QString::fromLatin1(piece)), qPrintable(shown));
}

void TestOAuth::accountSignInRoundTrip()
{
    StoreFixture store;
    saveAccountNow("Work", {"pop3s://outlook.office365.com", "me@example.com", ""}, kKey);
    // An account saved before sign-in methods signs in with its password.
    QCOMPARE(AccountSignIns::load("Work").method, SignInMethod::Password);
    QCOMPARE(AccountSignIns::describe(AccountSignIns::load("Work")), QString("password"));
    AccountSignIn s;
    s.provider = "outlook";
    s.method = SignInMethod::OAuth2;
    AccountSignIns::save("Work", s);
    // Drops what is held in memory, so the load that follows shows what was really written.
    store.reopenFromDisk();
    const AccountSignIn back = AccountSignIns::load("Work");
    QCOMPARE(back.provider, QString("outlook"));
    QCOMPARE(back.method, SignInMethod::OAuth2);
    // The sign-in was saved without a mechanism; this one comes from the "outlook" preset.
    QCOMPARE(AccountSignIns::mechanism(back), QByteArray("XOAUTH2"));
    QCOMPARE(AccountSignIns::describe(back), QString("OAuth2 (Outlook.com / Hotmail)"));
    // The account as Part of the list keeps its three values.
    QCOMPARE(loadAccountNow("Work", kKey).user, QString("me@example.com"));

    // A sign-in without a provider brings its own addresses, client id and mechanism. The
    // mechanism is given in small letters and has to come back in capitals.
    AccountSignIn other;
    other.method = SignInMethod::OAuth2;
    other.tokenUrl = "http://127.0.0.1:1/token";
    other.authorizeUrl = "http://127.0.0.1:1/authorize";
    other.clientId = "cid";
    other.mechanism = "oauthbearer";
    AccountSignIns::save("Home", other);
    const AccountSignIn home = AccountSignIns::load("Home");
    QCOMPARE(AccountSignIns::mechanism(home), QByteArray("OAUTHBEARER"));
    QCOMPARE(AccountSignIns::endpoints(home).tokenUrl, QUrl("http://127.0.0.1:1/token"));
    // Plain http passes because the host is the loopback address, the same rule as in
    // endpointProblems().
    QCOMPARE(AccountSignIns::endpoints(home).problem(), QString());
}

// Without a Secret Service the refresh token is kept like a password: enciphered in the
// account's key, never in clear, and read back exactly.
void TestOAuth::enciphered()
{
    StoreFixture store;
    TokenStore::setSecretServiceEnabled(false);
    saveAccountNow("Work", {"pop3s://pop.gmail.com", "me", ""}, kKey);
    const QByteArray token = "1//0g-refresh_token.with/odd+chars=" + QByteArray(600, 'x');
    QCOMPARE(saveTokenNow("Work", token, kKey), TokenStore::Place::Settings);
    QCOMPARE(TokenStore::place("Work"), TokenStore::Place::Settings);
    QFile file(store.storeFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray onDisk = file.readAll();
    // Finding the value's name proves that the token was written to this file. Without that, the
    // next check would also pass on a file that holds no token.
    QVERIFY(onDisk.contains("Refresh%20Token"));
    QVERIFY(!onDisk.contains("refresh_token.with"));
    store.reopenFromDisk();
    OAuthError error;
    QCOMPARE(loadTokenNow("Work", kKey, &error), token);
    QVERIFY(!error.isError());
    TokenStore::remove("Work");
    QCOMPARE(TokenStore::place("Work"), TokenStore::Place::None);
    QCOMPARE(loadTokenNow("Work", kKey, &error), QByteArray());
    TokenStore::setSecretServiceEnabled(true);
}

// No session bus at all (a cron job, a server): the store falls back on its own.
void TestOAuth::noSecretService()
{
    StoreFixture store;
    EnvOverride env;
    env.unset("DBUS_SESSION_BUS_ADDRESS");
    // Without a bus address the D-Bus library may try to find or start a bus through the X
    // display, so both variables have to go.
    env.unset("DISPLAY");
    QString why;
    QVERIFY(!secretServiceAvailable(&why));
    QVERIFY(!why.isEmpty());
    saveAccountNow("Work", {"pop3s://pop.gmail.com", "me", ""}, kKey);
    // The switch is not touched here: save() has to notice by itself that no service answers and
    // choose the settings.
    QCOMPARE(saveTokenNow("Work", "rt.no-bus", kKey), TokenStore::Place::Settings);
    OAuthError error;
    QCOMPARE(loadTokenNow("Work", kKey, &error), QByteArray("rt.no-bus"));
}

// Uses a QCoreApplication, so the tests run without a display but still have the event loop that
// the sockets and timers need.
QTEST_GUILESS_MAIN(TestOAuth)
#include "tst_oauth.moc"
