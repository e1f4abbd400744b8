// "Account settings" offscreen: the provider presets fill the form, "Sign in…" runs the
// browser sign-in (the test plays the browser), Save stores the account with its sign-in, and
// "Test connection" logs in with the token at a real Dovecot.
#include "accountsteps.h"
#include "dovecotfixture.h"
#include "oauthtestserver.h"
#include "scriptedanswerer.h"
#include "secretsteps.h"
#include "storefixture.h"

#include "gui/accountsettingsdialog.h"
#include "oauth/accountsignin.h"
#include "oauth/providers.h"
#include "oauth/tokenstore.h"
#include "settings/accounts.h"
#include "settings/certificates.h"
#include "settings/store.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

// The same key goes to the dialogs and to the direct load and save helpers, so the tests can read
// back what a dialog stored.
const QString kKey = QStringLiteral("0A1B2C3D");

// One GET without following redirects; the Location header.
QByteArray fetch(const QUrl &url, int *status = nullptr)
{
    // The request needs a running event loop, and so does the dialog, whose listener may be the
    // one that has to answer. The nested loop below serves both until the reply is finished.
    QNetworkAccessManager net;
    QNetworkRequest r(url);
    // Qt 6 follows redirects by default. That would go on to the program's listener at once and
    // lose the Location header that the tests want to look at.
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = net.get(r);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    // Stays 0 when no HTTP answer came at all, because the attribute is then an invalid variant.
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Copied out before the reply is deleted; empty when the answer was no redirect.
    const QByteArray location = reply->rawHeader("Location");
    // exec() has returned, so the reply is no longer inside its own signal and can be deleted
    // directly.
    delete reply;
    return location;
}

// Null when no child of type T has that object name; a renamed control shows up that way.
template <typename T> T *child(QWidget *w, const char *name)
{
    return w->findChild<T *>(QString::fromLatin1(name));
}

// Picks an entry by its shown text, which sets off the dialog's reaction as a user's choice would.
// Choosing the entry that is already current emits no change. A missing entry marks the test as
// failed, but QVERIFY2 returns from this helper only, so the caller carries on.
void choose(QComboBox *box, const QString &text)
{
    const int i = box->findText(text);
    QVERIFY2(i >= 0, qPrintable(text));
    box->setCurrentIndex(i);
}

} // namespace

// Every test fills the dialog through its named child controls and reads the result from the
// labels, the signals and the store. For a sign-in the dialog hands an address to the opener
// function it was built with; the test then fetches that address and passes the redirect on to the
// dialog's listener. init() and cleanup() give each test a store of its own.
class TestAccountSettings : public QObject
{
    Q_OBJECT
private slots:
    void init();
    // Qt Test calls this after a failed test too, so no store is carried into the next one.
    void cleanup() { m_store.reset(); }
    void presetsFillTheForm_data();
    void presetsFillTheForm();
    void signInSaveAndTest();
    void otherProviderKeptOnSave();
    void saysWhereThePasswordIsKept();
    void signInWithoutABrowser();
    void signInErrorGoesWithTheProvider();

private:
    // Held by pointer so that it can be built and torn down around each test.
    std::unique_ptr<StoreFixture> m_store;
};

void TestAccountSettings::init()
{
    m_store = std::make_unique<StoreFixture>();
    // Tokens then stay in the test's own settings, and the results do not depend on a keyring
    // running in the session.
    TokenStore::setSecretServiceEnabled(false);
}

void TestAccountSettings::presetsFillTheForm_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QStringList>("methods");
    // True when the first method offered is OAuth2: the sign-in button is then shown in place of
    // the password field. For Yahoo the first method is "app password", so it is the other way
    // round.
    QTest::addColumn<bool>("signIn");
    QTest::newRow("outlook") << "Outlook.com / Hotmail"
                             << "pop3s://outlook.office365.com:995" << QStringList{"OAuth2"}
                             << true;
    QTest::newRow("gmail") << "Gmail"
                           << "pop3s://pop.gmail.com:995" << QStringList{"OAuth2", "app password"}
                           << true;
    QTest::newRow("yahoo") << "Yahoo Mail"
                           << "pop3s://pop.mail.yahoo.com:995"
                           << QStringList{"app password", "password"} << false;
}

void TestAccountSettings::presetsFillTheForm()
{
    QFETCH(QString, provider);
    QFETCH(QString, host);
    QFETCH(QStringList, methods);
    QFETCH(bool, signIn);
    AccountSettingsDialog dialog(kKey, [](const QUrl &) { return true; });
    // An empty host leaves nothing of the user's to protect, so the first preset fills the field.
    dialog.loadAccount("New", {}, {}, {});
    // isVisible() is false for every child of a window that is not shown, so the visibility checks
    // below need this.
    dialog.show();
    choose(child<QComboBox>(&dialog, "providerBox"), provider);
    QCOMPARE(child<QLineEdit>(&dialog, "hostEdit")->text(), host);
    QComboBox *method = child<QComboBox>(&dialog, "signInMethodBox");
    QStringList shown;
    for (int i = 0; i < method->count(); ++i)
        shown << method->itemText(i);
    // The order counts too, since the first method is the one the form starts with.
    QCOMPARE(shown, methods);
    QCOMPARE(child<QPushButton>(&dialog, "signInButton")->isVisible(), signIn);
    QCOMPARE(child<QLineEdit>(&dialog, "passwordEdit")->isVisible(), !signIn);
    // A host the user typed stays when the provider changes, unless the user says to replace
    // it.
    ScriptedAnswerer answers;
    // The answerer takes the dialog's questions in place of a user. With no answer scripted the
    // question counts as refused, so the typed host stays.
    child<QLineEdit>(&dialog, "hostEdit")->setText("pop3s://mine.example");
    choose(child<QComboBox>(&dialog, "providerBox"), "Fastmail");
    QCOMPARE(child<QLineEdit>(&dialog, "hostEdit")->text(), QString("pop3s://mine.example"));
    QCOMPARE(answers.asked.size(), 1);
    const QString fastmail = Providers::find(QStringLiteral("fastmail"))->host;
    QCOMPARE(
        answers.asked.first().text,
        QStringLiteral("Replace the host \"pop3s://mine.example\" with Fastmail's host \"%1\"?")
            .arg(fastmail));
    // The yes is for the first switch, which replaces the typed host with this row's host. That is
    // a preset's host, so the second switch to Fastmail puts in its own without needing another
    // yes.
    answers.confirms = {true};
    choose(child<QComboBox>(&dialog, "providerBox"), provider);
    choose(child<QComboBox>(&dialog, "providerBox"), "Fastmail");
    QCOMPARE(child<QLineEdit>(&dialog, "hostEdit")->text(), fastmail);
    // Another preset's host is replaced without a question.
    answers.asked.clear();
    // The row's host is typed while Fastmail is selected. It still counts as a preset's host, so
    // the comparison is with all presets and not just the selected one.
    child<QLineEdit>(&dialog, "hostEdit")->setText(host);
    choose(child<QComboBox>(&dialog, "providerBox"), "Yahoo Mail");
    QCOMPARE(child<QLineEdit>(&dialog, "hostEdit")->text(),
             QStringLiteral("pop3s://pop.mail.yahoo.com:995"));
    QVERIFY(answers.asked.isEmpty());
}

// A sign-in the provider refused says so; after a switch of provider the account's own state
// shows again, not the old provider's error.
void TestAccountSettings::signInErrorGoesWithTheProvider()
{
    // Declared before the dialog, so the server outlives it.
    OAuthTestServer auth;
    QVERIFY(auth.listen());
    QUrl opened;
    // Plays the browser: it notes the address and reports success. The reference stays good
    // because opened is declared before the dialog and so destroyed after it.
    AccountSettingsDialog dialog(kKey, [&](const QUrl &u) {
        opened = u;
        return true;
    });
    ScriptedAnswerer answers; // the typed host stays at the switch below
    // Only the sign-in runs in this test; the mail host is never asked for a connection.
    dialog.loadAccount("Home mail", "pop3s://127.0.0.1:1", "alice", {});
    dialog.show();
    choose(child<QComboBox>(&dialog, "providerBox"), "Other");
    choose(child<QComboBox>(&dialog, "signInMethodBox"), "OAuth2");
    // "Other" has no addresses of its own, so the form's fields lead the sign-in to the local test
    // server.
    child<QLineEdit>(&dialog, "authorizeUrlEdit")->setText(auth.authorizeUrl().toString());
    child<QLineEdit>(&dialog, "tokenUrlEdit")->setText(auth.tokenUrl().toString());
    child<QLineEdit>(&dialog, "scopeEdit")->setText("mail");
    child<QLineEdit>(&dialog, "clientIdEdit")->setText("quellmail-test-client");
    auto *status = child<QLabel>(&dialog, "signInStatus");
    QCOMPARE(status->text(), QStringLiteral("Not signed in."));
    // Must come before the click, so that the coming authorization request is the one refused.
    auth.denyNext();
    QSignalSpy signedIn(&dialog, &AccountSettingsDialog::signInFinished);
    QTest::mouseClick(child<QPushButton>(&dialog, "signInButton"), Qt::LeftButton);
    QTRY_VERIFY(opened.isValid());
    // A refusal arrives by redirect as well: this fetch gets the address of the program's
    // listener, and the next one delivers it there.
    const QByteArray redirect = fetch(opened);
    QVERIFY(redirect.startsWith("http://127.0.0.1:"));
    // The header is already percent-encoded, and fromEncoded() takes it as such.
    fetch(QUrl::fromEncoded(redirect));
    QTRY_COMPARE(signedIn.size(), 1);
    QCOMPARE(signedIn.at(0).at(0).toBool(), false);
    // The wording of the refusal is left open; the test needs only that it replaced the neutral
    // text.
    const QString refused = status->text();
    QVERIFY(refused != QStringLiteral("Not signed in."));
    choose(child<QComboBox>(&dialog, "providerBox"), "Gmail");
    QCOMPARE(status->text(), QStringLiteral("Not signed in."));
}

// The whole path in the order a user takes it: a Save that is refused, the sign-in, the connection
// test, the Save that works, and a second dialog that reads the result. Each step needs the one
// before it.
void TestAccountSettings::signInSaveAndTest()
{
    OAuthTestServer auth;
    QVERIFY(auth.listen());
    DovecotFixture::Options options;
    // Dovecot asks the test server whether a token is valid, so it accepts just what the sign-in
    // below obtains.
    options.oauth2IntrospectionUrl = auth.introspectionUrl().toEncoded();
    DovecotFixture dovecot(options);
    // The login is made with the token; the password only completes the user entry.
    QVERIFY(dovecot.addUser("alice", "unused"));
    // This one message is what the report later counts as "1 message(s)".
    QVERIFY(dovecot.addMessage("alice", "Subject: a\r\n\r\nx\r\n"));
    QString error;
    QVERIFY2(dovecot.start(&error), qPrintable(error));
    const QString host = QStringLiteral("127.0.0.1:%1").arg(dovecot.port());
    Certificates::setTrustedFingerprint(host, dovecot.certificateSha256());

    QUrl opened;
    AccountSettingsDialog dialog(kKey, [&](const QUrl &u) {
        opened = u;
        return true;
    });
    dialog.loadAccount("Mail", host, "alice", {});
    dialog.show();
    choose(child<QComboBox>(&dialog, "providerBox"), "Other");
    choose(child<QComboBox>(&dialog, "signInMethodBox"), "OAuth2");
    child<QLineEdit>(&dialog, "authorizeUrlEdit")->setText(auth.authorizeUrl().toString());
    child<QLineEdit>(&dialog, "tokenUrlEdit")->setText(auth.tokenUrl().toString());
    child<QLineEdit>(&dialog, "scopeEdit")->setText("mail");
    child<QLineEdit>(&dialog, "clientIdEdit")->setText("quellmail-test-client");

    // Save before signing in says what is missing and stores nothing.
    child<QDialogButtonBox>(&dialog, "buttons")->button(QDialogButtonBox::Save)->click();
    // No waiting here: the missing sign-in is found while the click is handled, before anything is
    // written.
    QVERIFY(child<QLabel>(&dialog, "problemLabel")->text().contains("Sign in first"));
    QVERIFY(!Accounts::accountExists("Mail"));

    QSignalSpy signedIn(&dialog, &AccountSettingsDialog::signInFinished);
    QTest::mouseClick(child<QPushButton>(&dialog, "signInButton"), Qt::LeftButton);
    // The opener has already run when the click returns.
    QVERIFY(opened.isValid());
    // The browser: the authorization address, then its redirect to the program's listener.
    const QByteArray redirect = fetch(opened);
    QVERIFY(redirect.startsWith("http://127.0.0.1:"));
    int status = 0;
    fetch(QUrl::fromEncoded(redirect), &status);
    // The listener answers the browser with a page of its own, not with another redirect.
    QCOMPARE(status, 200);
    // The code still has to be exchanged for tokens after the redirect, so the result comes later
    // than the page.
    QTRY_COMPARE(signedIn.size(), 1);
    QCOMPARE(signedIn.at(0).at(0).toBool(), true);

    // The account is not stored yet, so the check has to work with the host, user and token that
    // the form holds.
    QSignalSpy checked(&dialog, &AccountSettingsDialog::checkFinished);
    QTest::mouseClick(child<QPushButton>(&dialog, "testConnectionButton"), Qt::LeftButton);
    // A real login to a server can take longer than the macro's usual five seconds.
    QTRY_COMPARE_WITH_TIMEOUT(checked.size(), 1, 60000);
    const QString report = child<QPlainTextEdit>(&dialog, "checkOutput")->toPlainText();
    QVERIFY2(report.contains("logged in as alice (XOAUTH2)") && report.contains("1 message(s)"),
             qPrintable(report));
    // The report is text the user may copy elsewhere, so the access token must not appear in it.
    QVERIFY(!report.contains(auth.lastAccessToken()));
    // Reached over STLS: remembered, as after a clean.
    QVERIFY(Certificates::spokeTls(host));

    QSignalSpy saved(&dialog, &AccountSettingsDialog::accountSaved);
    child<QDialogButtonBox>(&dialog, "buttons")->button(QDialogButtonBox::Save)->click();
    // With the Secret Service switched off the save is complete when click() returns; compare the
    // keyring test, which has to wait.
    QCOMPARE(saved.size(), 1);
    // Everything from here on is read from the file and not from what the dialog left in memory.
    m_store->reopenFromDisk();
    const AccountData data = loadAccountNow("Mail", kKey);
    QCOMPARE(data.host, host);
    QCOMPARE(data.user, QString("alice"));
    // An OAuth2 account has its token as the secret and keeps no password.
    QCOMPARE(data.password, QString());
    const AccountSignIn s = AccountSignIns::load("Mail");
    QCOMPARE(s.method, SignInMethod::OAuth2);
    QCOMPARE(s.tokenUrl, auth.tokenUrl().toString());
    OAuthError e;
    // The refresh token is what is stored, since new access tokens can be got with it.
    QCOMPARE(QString::fromLatin1(loadTokenNow("Mail", kKey, &e)), auth.lastRefreshToken());

    // Opened again, the form shows the stored sign-in.
    AccountSettingsDialog again(kKey, nullptr);
    // Only host and user are handed over; the dialog finds the provider, the method and the
    // signed-in state by the account's name.
    again.loadAccount("Mail", data.host, data.user, {});
    QCOMPARE(child<QComboBox>(&again, "providerBox")->currentText(), QString("Other"));
    QCOMPARE(child<QComboBox>(&again, "signInMethodBox")->currentText(), QString("OAuth2"));
    QVERIFY(child<QLabel>(&again, "signInStatus")->text().startsWith("Signed in"));
}

// The "Other" provider's device-authorization address and mechanism are in the form: set by
// hand in the settings, they survive an unchanged Save, and the form changes them.
void TestAccountSettings::otherProviderKeptOnSave()
{
    saveAccountNow("Mail", {"pop3s://pop.example.org", "alice", ""}, kKey);
    // These are written past the form, as a user would by editing the settings. OAUTHBEARER
    // differs from the XOAUTH2 chosen later, so a value lost on the way would show.
    AccountSignIn byHand;
    byHand.method = SignInMethod::OAuth2;
    byHand.authorizeUrl = "https://id.example.org/authorize";
    byHand.tokenUrl = "https://id.example.org/token";
    byHand.deviceUrl = "https://id.example.org/device";
    byHand.scope = "pop";
    byHand.clientId = "cid";
    byHand.mechanism = "OAUTHBEARER";
    AccountSignIns::save("Mail", byHand);
    // With a token stored the account counts as signed in, and Save is not stopped by "Sign in
    // first".
    saveTokenNow("Mail", "rt.kept", kKey);

    {
        // The block ends this dialog's life before the store is reopened underneath it.
        AccountSettingsDialog dialog(kKey, nullptr);
        dialog.loadAccount("Mail", "pop3s://pop.example.org", "alice", {});
        dialog.show();
        QLineEdit *device = child<QLineEdit>(&dialog, "deviceUrlEdit");
        QComboBox *mechanism = child<QComboBox>(&dialog, "mechanismBox");
        // Both pointers are tested for null first, because the lines below read through them.
        QVERIFY(device && device->isVisible());
        QVERIFY(mechanism && mechanism->isVisible());
        QCOMPARE(device->text(), QString("https://id.example.org/device"));
        QCOMPARE(mechanism->currentText(), QString("OAUTHBEARER"));
        QSignalSpy saved(&dialog, &AccountSettingsDialog::accountSaved);
        // Nothing was edited, so this Save must write back exactly what was loaded.
        child<QDialogButtonBox>(&dialog, "buttons")->button(QDialogButtonBox::Save)->click();
        QCOMPARE(saved.size(), 1);
    }
    m_store->reopenFromDisk();
    AccountSignIn s = AccountSignIns::load("Mail");
    QCOMPARE(s.deviceUrl, byHand.deviceUrl);
    QCOMPARE(AccountSignIns::mechanism(s), QByteArray("OAUTHBEARER"));

    // This dialog is never shown: Save works on the contents of the fields, visible or not.
    AccountSettingsDialog dialog(kKey, nullptr);
    dialog.loadAccount("Mail", "pop3s://pop.example.org", "alice", {});
    child<QLineEdit>(&dialog, "deviceUrlEdit")->setText("https://id.example.org/device2");
    choose(child<QComboBox>(&dialog, "mechanismBox"), "XOAUTH2");
    child<QDialogButtonBox>(&dialog, "buttons")->button(QDialogButtonBox::Save)->click();
    s = AccountSignIns::load("Mail");
    QCOMPARE(s.deviceUrl, QString("https://id.example.org/device2"));
    QCOMPARE(AccountSignIns::mechanism(s), QByteArray("XOAUTH2"));
    // endpoints() has to give the edited address too, since it turns the stored texts into the
    // URLs for a sign-in.
    QCOMPARE(AccountSignIns::endpoints(s).deviceUrl, QUrl("https://id.example.org/device2"));
}

// The form says where the stored password is: enciphered in the settings, or the Secret
// Service (the settings then hold only the marker).
void TestAccountSettings::saysWhereThePasswordIsKept()
{
    // No keeper is installed in this test, so the password is stored enciphered in the settings.
    saveAccountNow("Plain", {"pop.example.org", "alice", "pw"}, kKey);
    AccountSettingsDialog dialog(kKey, nullptr);
    dialog.loadAccount("Plain", "pop.example.org", "alice", "pw");
    dialog.show();
    QLabel *place = child<QLabel>(&dialog, "passwordPlaceLabel");
    QVERIFY(place && place->isVisible());
    QVERIFY2(place->text().contains("enciphered in the settings"), qPrintable(place->text()));
    {
        // Puts the account by hand into the state a moved password leaves: an empty password and
        // the marker. The label can then be tested without a keyring. The block closes the key
        // before the dialog reads the account again.
        RegistryKey key;
        QVERIFY(key.openKey(Accounts::accountKeyPath("Plain"), false));
        key.writeStrings({{Accounts::kPassword, {}}, {Accounts::kPasswordStore, "Secret Service"}});
    }
    // The same dialog loads again, so the label has to follow each load and not just the first
    // one.
    dialog.loadAccount("Plain", "pop.example.org", "alice", "pw");
    QVERIFY2(place->text().contains("Secret Service"), qPrintable(place->text()));
    // A new account has no stored password yet.
    dialog.loadAccount("Fresh", "pop.example.org", "bob", {});
    // The label must disappear here, or it would go on showing the previous account's text.
    QVERIFY(!place->isVisible());
}

// No browser could be opened: the sign-in says so, shows the address to open by hand and the
// terminal's way, and still takes the redirect when the address is opened elsewhere.
void TestAccountSettings::signInWithoutABrowser()
{
    OAuthTestServer auth;
    QVERIFY(auth.listen());
    // Returning false tells the dialog that no browser could be opened.
    AccountSettingsDialog dialog(kKey, [](const QUrl &) { return false; });
    // The blank in the name matters: the command shown below has to put the name in quotes.
    dialog.loadAccount("Home mail", "pop3s://127.0.0.1:1", "alice", {});
    dialog.show();
    choose(child<QComboBox>(&dialog, "providerBox"), "Other");
    choose(child<QComboBox>(&dialog, "signInMethodBox"), "OAuth2");
    child<QLineEdit>(&dialog, "authorizeUrlEdit")->setText(auth.authorizeUrl().toString());
    child<QLineEdit>(&dialog, "tokenUrlEdit")->setText(auth.tokenUrl().toString());
    child<QLineEdit>(&dialog, "scopeEdit")->setText("mail");
    child<QLineEdit>(&dialog, "clientIdEdit")->setText("quellmail-test-client");
    auto *address = child<QLineEdit>(&dialog, "signInAddress");
    QVERIFY(address);
    // The field appears only when it is needed, so it must start hidden.
    QVERIFY(!address->isVisible());

    QSignalSpy signedIn(&dialog, &AccountSettingsDialog::signInFinished);
    QTest::mouseClick(child<QPushButton>(&dialog, "signInButton"), Qt::LeftButton);
    QTRY_VERIFY(address->isVisible());
    QCOMPARE(child<QLabel>(&dialog, "signInStatus")->text(),
             QStringLiteral("No web browser could be opened."));
    auto *help = child<QLabel>(&dialog, "signInHelp");
    QVERIFY(help->isVisible());
    QVERIFY2(help->text().startsWith("Open this address in a browser on this computer"),
             qPrintable(help->text()));
    // The command stands on a line of its own at the end, ready to be copied.
    QVERIFY2(help->text().endsWith("\nquellmail-cli login --account \"Home mail\""),
             qPrintable(help->text()));
    // The whole address is selected for copying, with the cursor at the start, so a long address
    // shows its beginning and not its end.
    QCOMPARE(address->selectedText(), address->text());
    QCOMPARE(address->cursorPosition(), 0);
    QVERIFY(address->isReadOnly());
    // The tool tip gives the full address when the field is too narrow for it.
    QCOMPARE(address->toolTip(), address->text());
    const QUrl url = QUrl::fromEncoded(address->text().toLatin1());
    // Only the start is compared, because the sign-in adds its query to the authorization address.
    QVERIFY(url.toString().startsWith(auth.authorizeUrl().toString()));
    QVERIFY(signedIn.isEmpty()); // still waiting

    // Opened by hand: the redirect reaches the listener as from a browser the program opened.
    const QByteArray redirect = fetch(url);
    QVERIFY(redirect.startsWith("http://127.0.0.1:"));
    int code = 0;
    fetch(QUrl::fromEncoded(redirect), &code);
    QCOMPARE(code, 200);
    QTRY_COMPARE(signedIn.size(), 1);
    QCOMPARE(signedIn.at(0).at(0).toBool(), true);
    // The address has served its purpose after the sign-in, so the field and its help go away
    // again.
    QVERIFY(!address->isVisible());
    QVERIFY(!help->isVisible());
}

// Supplies main() with a QApplication. The .moc file is included below because the Q_OBJECT class
// is defined in this source file.
QTEST_MAIN(TestAccountSettings)
#include "tst_accountsettings.moc"
