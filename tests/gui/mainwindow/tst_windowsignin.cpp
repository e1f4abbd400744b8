// The main window with an account that signs in with OAuth2, against Dovecot and the loopback
// authorization server: the fields show a placeholder for the token, "Clean now!" refreshes
// and cleans with XOAUTH2, and a sign-in that is no longer valid offers a new one, which the
// test carries out as the browser, through "Account settings".
#include "accountsteps.h"
#include "dovecotfixture.h"
#include "oauthtestserver.h"
#include "secretsteps.h"
#include "windowstore.h"

#include "filter/runguard.h"

#include "gui/accountsettingsdialog.h"
#include "oauth/accountsignin.h"
#include "oauth/browsersignin.h"
#include "oauth/tokensession.h"
#include "oauth/tokenstore.h"
#include "settings/accounts.h"
#include "settings/certificates.h"
#include "settings/options.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

namespace {

QByteArray fetch(const QUrl &url)
{
    QNetworkAccessManager net;
    QNetworkRequest r(url);
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = net.get(r);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray location = reply->rawHeader("Location");
    delete reply;
    return location;
}

// The browser: the authorization address, then the redirect to the program's listener.
void playBrowser(const QUrl &authorization)
{
    const QByteArray back = fetch(authorization);
    if (!back.isEmpty())
        fetch(QUrl::fromEncoded(back));
}

} // namespace

class TestWindowSignIn : public QObject
{
    Q_OBJECT
private slots:
    void tokenAccountCleansAndSignsInAgain();
    void signInAddressErrorIsMadeSafe();
    void duringSlowRefresh_data();
    void duringSlowRefresh();
};

void TestWindowSignIn::tokenAccountCleansAndSignsInAgain()
{
    OAuthTestServer auth;
    QVERIFY(auth.listen());
    DovecotFixture::Options options;
    options.oauth2IntrospectionUrl = auth.introspectionUrl().toEncoded();
    DovecotFixture dovecot(options);
    QVERIFY(dovecot.addUser("alice", "unused"));
    QVERIFY(dovecot.addMessage("alice", "From: S <s@spam.example>\r\nSubject: buy\r\n\r\nx\r\n"));
    QVERIFY(dovecot.addMessage("alice", "From: F <f@friend.org>\r\nSubject: hi\r\n\r\ny\r\n"));
    QString error;
    QVERIFY2(dovecot.start(&error), qPrintable(error));
    const QString host = QStringLiteral("127.0.0.1:%1").arg(dovecot.port());

    WindowStore f;
    TokenStore::setSecretServiceEnabled(false);
    f.writeSpamers("spam.example\r\n");
    Certificates::setTrustedFingerprint(host, dovecot.certificateSha256());
    MainWindow *w = f.start();
    w->setOpenBrowser([](const QUrl &u) {
        QTimer::singleShot(0, [u] { playBrowser(u); });
        return true;
    });
    saveAccountNow("Mail", {host, "alice", {}}, w->machineKey());
    AccountSignIn s;
    s.method = SignInMethod::OAuth2;
    s.authorizeUrl = auth.authorizeUrl().toString();
    s.tokenUrl = auth.tokenUrl().toString();
    s.clientId = QStringLiteral("quellmail-test-client");
    s.scope = QStringLiteral("mail");
    AccountSignIns::save("Mail", s);
    {
        // The first sign-in, as "Account settings" makes it.
        BrowserSignIn first(AccountSignIns::endpoints(s), [](const QUrl &u) {
            QTimer::singleShot(0, [u] { playBrowser(u); });
            return true;
        });
        QEventLoop loop;
        connect(&first, &BrowserSignIn::finished, &loop, [&](const OAuthTokens &t) {
            saveTokenNow("Mail", t.refreshToken, w->machineKey());
            loop.quit();
        });
        connect(&first, &BrowserSignIn::failed, &loop, &QEventLoop::quit);
        first.start();
        loop.exec();
    }
    QVERIFY(w->reloadSpammerList());
    ui(w).accountNameEdit()->setText("Mail");
    w->loadAccount("Mail");
    QCOMPARE(ui(w).passwordEdit()->text(), QString());
    QCOMPARE(ui(w).passwordEdit()->placeholderText(), QString("(signed in with OAuth2)"));

    ui(w).cleanNowButton()->click();
    QVERIFY(waitForRunEnd(w));
    QTRY_COMPARE(dovecot.messages("alice").size(), 1);
    QVERIFY(f.answers.askedOf(DialogAnswerer::Kind::Confirm).isEmpty());

    // Revoked: the click offers to sign in again; the test says yes, signs in as the browser,
    // and saves in "Account settings"; the next click cleans again.
    auth.revokeUser("alice");
    QVERIFY(dovecot.addMessage("alice", "From: S <s@spam.example>\r\nSubject: more\r\n\r\nz\r\n"));
    f.answers.confirms << true;
    QTimer saver;
    connect(&saver, &QTimer::timeout, this, [&] {
        auto *d = qobject_cast<AccountSettingsDialog *>(QApplication::activeModalWidget());
        if (!d)
            return;
        const QLabel *status = d->findChild<QLabel *>("signInStatus");
        if (status && status->text().startsWith("Signed in. Save"))
            d->findChild<QDialogButtonBox *>("buttons")->button(QDialogButtonBox::Save)->click();
    });
    saver.start(50);
    ui(w).cleanNowButton()->click();
    QVERIFY(waitForRunEnd(w));
    saver.stop();
    const auto asked = f.answers.askedOf(DialogAnswerer::Kind::Confirm);
    QCOMPARE(asked.size(), 1);
    QVERIFY2(asked.first().text.contains("sign in again") &&
                 asked.first().text.contains("Sign in now?"),
             qPrintable(asked.first().text));
    QCOMPARE(dovecot.messages("alice").size(), 2);
    OAuthError e;
    QCOMPARE(QString::fromLatin1(loadTokenNow("Mail", w->machineKey(), &e)),
             auth.lastRefreshToken());

    ui(w).cleanNowButton()->click();
    QVERIFY(waitForRunEnd(w));
    QTRY_COMPARE(dovecot.messages("alice").size(), 1);
}

// A sign-in address in the settings is text the program did not write: the error that names it
// reaches the status line and the box through the display sanitiser.
void TestWindowSignIn::signInAddressErrorIsMadeSafe()
{
    WindowStore f;
    TokenStore::setSecretServiceEnabled(false);
    MainWindow *w = f.start();
    saveAccountNow("Mail", {"127.0.0.1:1", "alice", {}}, w->machineKey());
    AccountSignIn s;
    s.method = SignInMethod::OAuth2;
    s.authorizeUrl = QStringLiteral("https://auth.example/authorize");
    s.tokenUrl = QStringLiteral("https://auth.example/token");
    s.deviceUrl = QString::fromUtf8("http://evil.example/\xe2\x80\xae\xc2\x9b[31m");
    s.clientId = QStringLiteral("quellmail-test-client");
    AccountSignIns::save("Mail", s);
    saveTokenNow("Mail", "refresh", w->machineKey());
    ui(w).accountNameEdit()->setText("Mail");
    w->loadAccount("Mail");
    ui(w).cleanNowButton()->click();
    QVERIFY(waitForRunEnd(w));
    const auto warned = f.answers.askedOf(DialogAnswerer::Kind::Warning);
    QCOMPARE(warned.size(), 1);
    for (const QString &shown : {warned.first().text, w->statusText()}) {
        QVERIFY2(shown.contains("http://evil.example/??[31m is not https"), qPrintable(shown));
        QVERIFY(!shown.contains(QChar(0x202e)));
        QVERIFY(!shown.contains(QChar(0x9b)));
    }
}

void TestWindowSignIn::duringSlowRefresh_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::newRow("a second Clean now!") << "clean";
    QTest::newRow("Stop, then Uninstall") << "stop";
    QTest::newRow("Exit") << "exit";
}

// A provider whose answer to the token refresh is still on its way (held until the test lets it
// go; it has rotated the refresh token by then). A second "Clean now!" meanwhile is refused on
// the status line: one refresh goes out, nobody is asked to sign in again, and the one run
// cleans. Stop ends the run at the refresh's answer without a session, the new refresh token
// kept; Uninstall meanwhile is refused, and after the run it leaves nothing re-created. Exit
// waits for the run's end.
void TestWindowSignIn::duringSlowRefresh()
{
    QFETCH(QString, meanwhile);
    OAuthTestServer auth;
    QVERIFY(auth.listen());
    DovecotFixture::Options options;
    options.oauth2IntrospectionUrl = auth.introspectionUrl().toEncoded();
    DovecotFixture dovecot(options);
    QVERIFY(dovecot.addUser("alice", "unused"));
    QVERIFY(dovecot.addMessage("alice", "From: S <s@spam.example>\r\nSubject: buy\r\n\r\nx\r\n"));
    QVERIFY(dovecot.addMessage("alice", "From: F <f@friend.org>\r\nSubject: hi\r\n\r\ny\r\n"));
    QString error;
    QVERIFY2(dovecot.start(&error), qPrintable(error));
    const QString host = QStringLiteral("127.0.0.1:%1").arg(dovecot.port());

    WindowStore f;
    TokenStore::setSecretServiceEnabled(false);
    f.writeSpamers("spam.example\r\n");
    Certificates::setTrustedFingerprint(host, dovecot.certificateSha256());
    MainWindow *w = f.start();
    saveAccountNow("Mail", {host, "alice", {}}, w->machineKey());
    AccountSignIn s;
    s.method = SignInMethod::OAuth2;
    s.authorizeUrl = auth.authorizeUrl().toString();
    s.tokenUrl = auth.tokenUrl().toString();
    s.clientId = QStringLiteral("quellmail-test-client");
    s.scope = QStringLiteral("mail");
    AccountSignIns::save("Mail", s);
    {
        BrowserSignIn first(AccountSignIns::endpoints(s), [](const QUrl &u) {
            QTimer::singleShot(0, [u] { playBrowser(u); });
            return true;
        });
        QEventLoop loop;
        connect(&first, &BrowserSignIn::finished, &loop, [&](const OAuthTokens &t) {
            saveTokenNow("Mail", t.refreshToken, w->machineKey());
            loop.quit();
        });
        connect(&first, &BrowserSignIn::failed, &loop, &QEventLoop::quit);
        first.start();
        loop.exec();
    }
    QVERIFY(w->reloadSpammerList());
    ui(w).accountNameEdit()->setText("Mail");
    w->loadAccount("Mail");
    const int refreshesBefore = auth.count("/token", "refresh_token");
    int quits = 0;
    w->setQuitProgram([&quits] { ++quits; });

    auth.holdTokenAnswers();
    ui(w).cleanNowButton()->click();
    QTRY_COMPARE(auth.count("/token", "refresh_token") - refreshesBefore, 1);
    QVERIFY(w->runInProgress());
    if (meanwhile == "clean") {
        ui(w).cleanNowButton()->click();
        // The second click came while the refresh was on its way, and was refused.
        QCOMPARE(w->statusText(), QStringLiteral("A cleaning is already running."));
    } else if (meanwhile == "stop") {
        ui(w).stopAction()->trigger();
        QTRY_COMPARE(w->statusText(), QStringLiteral("Stopped."));
        f.answers.confirms << true;
        ui(w).uninstallAction()->trigger();
        QCOMPARE(w->statusText(), QStringLiteral("A cleaning is already running."));
        QVERIFY(Options::programKeyExists());
    } else {
        ui(w).exitAction()->trigger();
        QCOMPARE(quits, 0);
    }
    auth.releaseTokenAnswers();
    QVERIFY(waitForRunEnd(w));
    QTRY_VERIFY(!RunGuard::shared().anyRunning());
    QCOMPARE(auth.count("/token", "refresh_token") - refreshesBefore, 1);
    QVERIFY(f.answers.askedOf(DialogAnswerer::Kind::Confirm).isEmpty());
    // Signed in still: the refresh token the provider rotated to is the one kept.
    OAuthError e;
    QCOMPARE(QString::fromLatin1(loadTokenNow("Mail", w->machineKey(), &e)),
             auth.lastRefreshToken());
    if (meanwhile == "stop") {
        QCOMPARE(dovecot.messages("alice").size(), 2);
        QVERIFY(!TokenRefresh::inFlight("Mail"));
        f.answers.confirms << true;
        ui(w).uninstallAction()->trigger();
        QVERIFY(!Options::programKeyExists());
        QTest::qWait(50);
        QVERIFY(!Options::programKeyExists());
        QVERIFY(!Accounts::accountExists("Mail"));
        return;
    }
    QCOMPARE(dovecot.messages("alice").size(), 1);
    QCOMPARE(w->statusText(), QStringLiteral("Done. 1 msgs deleted."));
    QCOMPARE(quits, meanwhile == "exit" ? 1 : 0);
}

QTEST_MAIN(TestWindowSignIn)
#include "tst_windowsignin.moc"
