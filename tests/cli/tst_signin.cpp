// quellmail-cli login: the device grant from the terminal against the loopback authorization
// server, the stored sign-in, and what `accounts` shows. The built program on a private store.
#include "accountsteps.h"
#include "closedport.h"
#include "dovecotfixture.h"
#include "oauthtestserver.h"
#include "secretsteps.h"
#include "sizedmessage.h"
#include "storefixture.h"

#include "oauth/accountsignin.h"
#include "oauth/tokenstore.h"
#include "platform/machinekey.h"
#include "settings/accounts.h"
#include "settings/certificates.h"
#include "settings/store.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

// quellmail-cli with the test's store and without a session bus, so the token store is the
// enciphered one on every machine.
struct Cli
{
    // One Cli serves one run of the program: the tests declare a new one for each start, since the
    // output below builds up and is not cleared.
    QProcess process;
    // out grows in waitForOutput() and again in finish(); err is filled by finish() alone. That is
    // why a test that fails while the program still runs reads standard error from the process
    // itself.
    QByteArray out, err;

    // Starts the program without waiting for it, so a test can act as the user while a login is
    // pending. The child inherits the tester's environment except for the variables changed here;
    // XDG_CONFIG_HOME points it at the settings of the test's own store.
    void start(const QString &configHome, const QStringList &args)
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
        e.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        // D-Bus can also find or launch a session bus through the X display, so removing the bus
        // address alone would not be enough.
        e.remove(QStringLiteral("DISPLAY"));
        process.setProcessEnvironment(e);
        process.start(QStringLiteral(QUELLMAIL_CLI), args);
        // Closes the child's standard input: a prompt reading from it meets end of file instead of
        // waiting for an answer that no test gives.
        process.closeWriteChannel();
    }
    // Reads stdout until it matches.
    QRegularExpressionMatch waitForOutput(const QRegularExpression &re, int ms = 10000)
    {
        // The expression is matched against everything read so far, not only the newest piece, so
        // a line that arrives in two reads still matches. The short waits of 200 ms let the loop
        // look at the clock; with the default limit it gives up soon after 10000 ms.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            out += process.readAllStandardOutput();
            const auto m = re.match(QString::fromUtf8(out));
            if (m.hasMatch())
                return m;
            process.waitForReadyRead(200);
        }
        // An empty match: hasMatch() is false, which the callers check before they use a capture.
        return {};
    }
    // Waits for the end and returns the exit code, or -1 for a run that had to be killed or that a
    // signal ended. The tests expect codes from 0 to 8, so -1 cannot pass for one of them. It must
    // come before any check of err, which is empty until then.
    int finish(int ms = 20000)
    {
        if (!process.waitForFinished(ms)) {
            // A hung program is killed and reaped here, so that it does not outlive the test and
            // keep using the store.
            process.kill();
            process.waitForFinished();
            return -1;
        }
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
        // exitCode() means something only after a normal exit, hence the look at exitStatus()
        // first.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
};

} // namespace

// Each test function, and each data row of it, gets its own settings store, while the
// authorization server lives as long as the class. What the server counts or is told to answer
// therefore carries over from one test to the next: counts are compared as differences, and an
// override is taken back by the test that sets it.
class TestCliSignIn : public QObject
{
    Q_OBJECT
private slots:
    void init();
    // Qt Test calls this after each test and data row, also after a failed one, so no account or
    // token reaches the next.
    void cleanup() { m_store.reset(); }
    void deviceLogin_data();
    void deviceLogin();
    void loginStoppedByCtrlC();
    void loginNeedsAnOAuthAccount();
    void loginSetsTheClientId();
    void providerFailingMeansTryLater();
    void passwordKeyringUnreadable_data();
    void passwordKeyringUnreadable();
    void cleanWithToken();
    void check();
    void tlsRememberedByEveryCommand_data();
    void tlsRememberedByEveryCommand();
    void signInAddressErrorIsMadeSafe_data();
    void signInAddressErrorIsMadeSafe();

private:
    // Saves an account that signs in with OAuth2 at m_auth but holds no token yet; a test gets one
    // by running login or by storing one itself.
    void saveTokenAccount(const QString &name);

    std::unique_ptr<StoreFixture> m_store;
    OAuthTestServer m_auth;
};

// Runs before each test and data row. The store is made anew here, so a test can rely on finding
// no accounts, tokens or remembered hosts in it.
void TestCliSignIn::init()
{
    // A port of 0 means that the server is not listening yet, so this happens once. The interval
    // is set before the first client can ask for it and is kept short, because a device login
    // learns of the user's approval only at its next poll.
    if (!m_auth.port()) {
        m_auth.setDeviceInterval(1);
        QVERIFY(m_auth.listen());
    }
    m_store = std::make_unique<StoreFixture>();
}

void TestCliSignIn::saveTokenAccount(const QString &name)
{
    // The password stays empty, as the account signs in with a token. Nothing in these tests
    // serves mail on port 1: tests that stop before the mail session leave the host as it is, and
    // cleanWithToken() saves the account again with Dovecot's address.
    saveAccountNow(name, {QStringLiteral("127.0.0.1:1"), QStringLiteral("alice"), {}},
                   machineKeyText());
    // The sign-in is stored apart from the account under the same name. Its three addresses lead
    // to the loopback server, so that no request leaves the machine.
    AccountSignIn s;
    s.method = SignInMethod::OAuth2;
    s.authorizeUrl = m_auth.authorizeUrl().toString();
    s.tokenUrl = m_auth.tokenUrl().toString();
    s.deviceUrl = m_auth.deviceUrl().toString();
    s.scope = QStringLiteral("mail offline_access");
    s.clientId = QStringLiteral("quellmail-test-client");
    AccountSignIns::save(name, s);
}

void TestCliSignIn::deviceLogin_data()
{
    // Both rows take the same path up to the user's answer. A refusal ends with 4, the code that
    // check() expects for a wrong password as well.
    QTest::addColumn<bool>("approve");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("approved") << true << 0;
    QTest::newRow("denied") << false << 4;
}

// The CLI prints the address and the code and waits; the user signs in elsewhere; the refresh
// token is stored (enciphered, no bus here) and never printed.
void TestCliSignIn::deviceLogin()
{
    QFETCH(bool, approve);
    QFETCH(int, exitCode);
    saveTokenAccount(QStringLiteral("Mail"));
    Cli cli;
    cli.start(m_store->configHome(), {"login", "--account", "Mail"});
    // The first capture is the address to open, the second the code to enter, such as ABCD-EFGH.
    // Both are then compared with what the server handed out, so a wrong address or a garbled code
    // fails here and not at the approval.
    const auto m = cli.waitForOutput(
        QRegularExpression("open (http://\\S+)\\nand enter the code ([A-Z]{4}-[A-Z]{4})"));
    QVERIFY2(m.hasMatch(), cli.out + cli.process.readAllStandardError());
    QCOMPARE(m.captured(1), m_auth.url("/device/verify").toString());
    QCOMPARE(m.captured(2), m_auth.pendingUserCode());
    // The CLI keeps waiting while the user has not finished.
    QTest::qWait(1500);
    // The wait before this is longer than one poll interval of 1 second, so the program has been
    // told at least once that the answer is pending and must not have taken that for a failure.
    QCOMPARE(cli.process.state(), QProcess::Running);
    if (approve)
        QVERIFY(m_auth.approveDevice(m.captured(2), QStringLiteral("alice")));
    else
        QVERIFY(m_auth.denyDevice(m.captured(2)));
    QCOMPARE(cli.finish(), exitCode);
    // The token was written by another process; the test's own view of the settings has to be read
    // again from disk before loadTokenNow() can find it.
    m_store->reopenFromDisk();
    OAuthError error;
    const QByteArray stored = loadTokenNow(QStringLiteral("Mail"), machineKeyText(), &error);
    if (approve) {
        QVERIFY2(cli.out.contains("Signed in. The sign-in is kept in the settings (enciphered)."),
                 cli.out);
        // The stored token must be the last one the server issued, which also shows that it can be
        // deciphered with this machine's key.
        QCOMPARE(QString::fromLatin1(stored), m_auth.lastRefreshToken());
        // Both streams are searched, since a token in an error message would end up in a terminal
        // log just as one in the normal output would.
        QVERIFY(!(cli.out + cli.err).contains(stored));
        QVERIFY(!(cli.out + cli.err).contains(m_auth.lastAccessToken().toLatin1()));
    } else {
        QVERIFY2(cli.err.contains("The sign-in was refused."), cli.err);
        // A refused sign-in leaves no token behind, not even a partial one.
        QVERIFY(stored.isEmpty());
    }
}

// Ctrl-C while the login waits for the user: it ends at once from the event loop, exit 5, and
// nothing is stored.
void TestCliSignIn::loginStoppedByCtrlC()
{
    saveTokenAccount(QStringLiteral("Mail"));
    Cli cli;
    cli.start(m_store->configHome(), {"login", "--account", "Mail"});
    const auto m = cli.waitForOutput(QRegularExpression("and enter the code ([A-Z]{4}-[A-Z]{4})"));
    QVERIFY2(m.hasMatch(), cli.out + cli.process.readAllStandardError());
    // This check also protects the signal below: processId() is 0 for a process that has ended,
    // and kill() with 0 would send SIGINT to the test's own process group.
    QCOMPARE(cli.process.state(), QProcess::Running);
    QCOMPARE(::kill(pid_t(cli.process.processId()), SIGINT), 0);
    // finish() gives -1 for a process that died of a signal, so 5 proves that the program caught
    // SIGINT and left by its normal way out.
    QCOMPARE(cli.finish(), 5);
    QVERIFY2(!cli.out.contains("Signed in."), cli.out);
    // The user's later approval finds nobody waiting.
    QVERIFY(m_auth.approveDevice(m.captured(1), QStringLiteral("alice")));
    // The approval came after the program had ended. Both the token and the record of where it is
    // kept are looked up, so a place noted without a token would fail too.
    m_store->reopenFromDisk();
    OAuthError error;
    QVERIFY(loadTokenNow(QStringLiteral("Mail"), machineKeyText(), &error).isEmpty());
    QCOMPARE(TokenStore::place(QStringLiteral("Mail")), TokenStore::Place::None);
}

// login refuses an account that uses a password, and a name that is not stored, with the usage
// code 2 and a text that tells the two apart. The accounts listing then shows both kinds of
// account side by side.
void TestCliSignIn::loginNeedsAnOAuthAccount()
{
    saveAccountNow(QStringLiteral("Plain"),
                   {QStringLiteral("mail.example"), QStringLiteral("u"), QStringLiteral("pw")},
                   machineKeyText());
    saveTokenAccount(QStringLiteral("Token"));
    Cli cli;
    cli.start(m_store->configHome(), {"login", "--account", "Plain"});
    QCOMPARE(cli.finish(), 2);
    QVERIFY2(cli.err.contains("signs in with a password"), cli.err);
    Cli none;
    none.start(m_store->configHome(), {"login", "--account", "Nobody"});
    QCOMPARE(none.finish(), 2);
    QVERIFY(none.err.contains("no stored account \"Nobody\""));
    Cli accounts;
    accounts.start(m_store->configHome(), {"accounts"});
    QCOMPARE(accounts.finish(), 0);
    // The whole output is compared, byte for byte, so the order of the lines and the tabs between
    // fields count as well. The password account has five fields, the last one for the certificate
    // state; the token account, for which no login was run, ends after its fourth.
    QCOMPARE(accounts.out,
             QByteArray("Plain\tmail.example\tpassword\tsettings (enciphered)\t(default)\n"
                        "Token\t127.0.0.1:1\tOAuth2\tnot signed in\n"));
}

// An "Other" account without a client id gets one from --client-id (and its secret); the
// sign-in then goes through, and both are kept with the account.
void TestCliSignIn::loginSetsTheClientId()
{
    saveTokenAccount(QStringLiteral("Mail"));
    // Loaded, changed and saved again, so that only the client id goes missing and the server
    // addresses and the scope stay as saveTokenAccount() wrote them.
    AccountSignIn s = AccountSignIns::load(QStringLiteral("Mail"));
    s.clientId.clear();
    AccountSignIns::save(QStringLiteral("Mail"), s);
    Cli without;
    without.start(m_store->configHome(), {"login", "--account", "Mail"});
    QCOMPARE(without.finish(), 2);
    QVERIFY2(without.err.contains("No OAuth2 client id"), without.err);
    // A client secret without an id is refused as a usage error too. The third run below starts
    // from the unchanged account and passes both.
    Cli secretAlone;
    secretAlone.start(m_store->configHome(),
                      {"login", "--account", "Mail", "--client-secret", "s3"});
    QCOMPARE(secretAlone.finish(), 2);

    Cli cli;
    cli.start(m_store->configHome(), {"login", "--account", "Mail", "--client-id",
                                      "quellmail-test-client", "--client-secret", "s3"});
    const auto m = cli.waitForOutput(QRegularExpression("enter the code ([A-Z]{4}-[A-Z]{4})"));
    QVERIFY2(m.hasMatch(), cli.out + cli.process.readAllStandardError());
    QVERIFY(m_auth.approveDevice(m.captured(1), QStringLiteral("alice")));
    QCOMPARE(cli.finish(), 0);
    m_store->reopenFromDisk();
    // Read back after the run: the values given on the command line now belong to the account, so
    // a later login needs neither option.
    s = AccountSignIns::load(QStringLiteral("Mail"));
    QCOMPARE(s.clientId, QString("quellmail-test-client"));
    QCOMPARE(s.clientSecret, QString("s3"));
    OAuthError error;
    QCOMPARE(QString::fromLatin1(loadTokenNow(QStringLiteral("Mail"), machineKeyText(), &error)),
             m_auth.lastRefreshToken());
}

// A sign-in server that fails (HTTP 503) is "try again later" with the connection failure's
// exit code, not a refused login; the stored sign-in is kept.
void TestCliSignIn::providerFailingMeansTryLater()
{
    saveTokenAccount(QStringLiteral("Mail"));
    // The token has to lie in the enciphered settings, because the program runs without a session
    // bus and could not read it from the Secret Service. The switch is global to the test process
    // and is turned back on right after the save.
    TokenStore::setSecretServiceEnabled(false);
    saveTokenNow(QStringLiteral("Mail"), "rt.stored", machineKeyText());
    TokenStore::setSecretServiceEnabled(true);
    // Set before the program starts, since the first thing list needs is a fresh access token from
    // this server.
    m_auth.setTokenOverride("<html>Service Unavailable</html>", 503);
    Cli cli;
    cli.start(m_store->configHome(), {"list", "--account", "Mail"});
    const int code = cli.finish();
    // Taken back before any check: a failing QCOMPARE returns from the function at once, and the
    // shared server would go on answering 503 to the tests that follow.
    m_auth.setTokenOverride({}, 200);
    QCOMPARE(code, 3);
    QVERIFY2(cli.err.contains("try again later") && cli.err.contains("HTTP 503"), cli.err);
    // Advice to sign in again would make the user throw away a sign-in that still works, so its
    // absence is checked as well as the right text.
    QVERIFY(!cli.err.contains("sign in again"));
    m_store->reopenFromDisk();
    OAuthError error;
    QCOMPARE(loadTokenNow(QStringLiteral("Mail"), machineKeyText(), &error),
             QByteArray("rt.stored"));
}

void TestCliSignIn::passwordKeyringUnreadable_data()
{
    // Three commands that need the password for different work; each row has to end the same way.
    QTest::addColumn<QStringList>("args");
    QTest::newRow("list") << QStringList{"list", "--account", "Kept"};
    QTest::newRow("check") << QStringList{"check", "--account", "Kept"};
    QTest::newRow("clean") << QStringList{"clean", "--account", "Kept"};
}

// A password kept in the Secret Service while none answers (no session bus here): its own
// message and exit code, not a usage error; `accounts` says where the password is.
void TestCliSignIn::passwordKeyringUnreadable()
{
    QFETCH(QStringList, args);
    saveAccountNow(QStringLiteral("Kept"), {QStringLiteral("127.0.0.1:1"), QStringLiteral("u"), {}},
                   machineKeyText());
    {
        // The account is saved first, then marked as one whose password is in the Secret Service,
        // where none was put. The block ends the key's lifetime before the program starts to read
        // the same settings.
        RegistryKey key;
        QVERIFY(key.openKey(Accounts::accountKeyPath(QStringLiteral("Kept")), false));
        key.writeString(Accounts::kPasswordStore, Accounts::kSecretService);
    }
    Cli cli;
    cli.start(m_store->configHome(), args);
    // 8 is set apart from the usage code 2 and from 4 for a refused login, so a script can tell a
    // locked keyring from a wrong password.
    QCOMPARE(cli.finish(), 8);
    QVERIFY2(cli.err.contains("Secret Service) could not be read") && cli.err.contains("\"Kept\""),
             cli.err);
    Cli accounts;
    accounts.start(m_store->configHome(), {"accounts"});
    QCOMPARE(accounts.finish(), 0);
    QCOMPARE(accounts.out, QByteArray("Kept\t127.0.0.1:1\tpassword\tSecret Service\t(default)\n"));
}

// Signed in from the terminal, a token account is cleaned like any other: refreshed before the
// session, XOAUTH2 against Dovecot, the spam deleted. Revoked, the run says what to run.
void TestCliSignIn::cleanWithToken()
{
    // Dovecot checks an access token by asking the authorization server's introspection address,
    // so both servers must agree on the user alice for a session to open.
    DovecotFixture::Options options;
    options.oauth2IntrospectionUrl = m_auth.introspectionUrl().toEncoded();
    DovecotFixture dovecot(options);
    QVERIFY(dovecot.addUser("alice", "unused password"));
    QVERIFY(
        dovecot.addMessage("alice", "From: Spam <s@spam.example>\r\nSubject: buy\r\n\r\nx\r\n"));
    QVERIFY(dovecot.addMessage("alice", "From: Friend <f@friend.org>\r\nSubject: hi\r\n\r\ny\r\n"));
    QString error;
    QVERIFY2(dovecot.start(&error), qPrintable(error));
    saveTokenAccount(QStringLiteral("Mail"));
    const QString host = QStringLiteral("127.0.0.1:%1").arg(dovecot.port());
    // Dovecot's port is known only after its start, so the account is saved a second time with the
    // real host. The sign-in saved under the same name before stays and is used by the login
    // below.
    saveAccountNow(QStringLiteral("Mail"), {host, QStringLiteral("alice"), {}}, machineKeyText());
    // The certificate is trusted through its stored fingerprint, looked up by the host text; the
    // text must therefore be the same one the account holds.
    Certificates::setTrustedFingerprint(host, dovecot.certificateSha256());
    QTemporaryDir work;
    QFile list(work.filePath("Spamers.txt"));
    QVERIFY(list.open(QIODevice::WriteOnly));
    list.write("spam.example\r\n");
    list.close();

    Cli login;
    login.start(m_store->configHome(), {"login", "--account", "Mail"});
    const auto m = login.waitForOutput(QRegularExpression("enter the code ([A-Z]{4}-[A-Z]{4})"));
    QVERIFY(m.hasMatch());
    QVERIFY(m_auth.approveDevice(m.captured(1), QStringLiteral("alice")));
    QCOMPARE(login.finish(), 0);

    // Counted after the login and compared as a difference, because the server also remembers the
    // requests of earlier tests.
    const int refreshes = m_auth.count("/token", "refresh_token");
    Cli clean;
    clean.start(m_store->configHome(), {"clean", "--account", "Mail", "--list", list.fileName()});
    QCOMPARE(clean.finish(), 0);
    QVERIFY2(clean.out.contains("Done. 1 msgs deleted."), clean.out + clean.err);
    // Exactly one refresh per run: none would mean that an old access token was used, more than
    // one that refresh tokens are spent needlessly.
    QCOMPARE(m_auth.count("/token", "refresh_token"), refreshes + 1);
    QCOMPARE(dovecot.messages("alice").size(), 1);
    QVERIFY(dovecot.messages("alice").first().contains("friend.org"));
    // The tokens are fetched from the server after the run, so these are the ones this very run
    // received and could have printed.
    for (const QByteArray &secret :
         {m_auth.lastAccessToken().toLatin1(), m_auth.lastRefreshToken().toLatin1()})
        QVERIFY(!(clean.out + clean.err).contains(secret));

    // check signs in the same way, and says how.
    Cli checked;
    checked.start(m_store->configHome(), {"check", "--account", "Mail"});
    QCOMPARE(checked.finish(), 0);
    QVERIFY2(checked.out.contains("Login: logged in as alice (XOAUTH2)"),
             checked.out + checked.err);
    QVERIFY(checked.out.contains("SASL mechanisms: PLAIN LOGIN XOAUTH2 OAUTHBEARER"));
    QVERIFY(!checked.out.contains(m_auth.lastAccessToken().toLatin1()));

    // list takes the same stored sign-in.
    Cli listed;
    listed.start(m_store->configHome(), {"list", "--account", "Mail"});
    QCOMPARE(listed.finish(), 0);
    QVERIFY2(listed.out.contains("Friend <f@friend.org>"), listed.out + listed.err);

    // size too: a message at the limit goes (its copy first), the smaller one stays.
    QVERIFY(dovecot.addMessage("alice", sizedMessage("From: Big <b@big.example>\r\n"
                                                     "Subject: large\r\n\r\n",
                                                     3 * 1024)));
    // The limit is in KB: 3 stands for 3 x 1024 = 3072 bytes, exactly the size of the message just
    // added, while the friend's message is far below it.
    Cli sized;
    sized.start(m_store->configHome(), {"size", "--account", "Mail", "--limit", "3"});
    QCOMPARE(sized.finish(), 0);
    QVERIFY2(sized.out.contains("1 msgs deleted"), sized.out + sized.err);
    QCOMPARE(dovecot.messages("alice").size(), 1);
    QVERIFY(dovecot.messages("alice").first().contains("friend.org"));
    QVERIFY(!(sized.out + sized.err).contains(m_auth.lastAccessToken().toLatin1()));

    // From here on the stored refresh token is worthless. The new spam message gives clean
    // something to delete, so the two messages counted at the end show that the run stopped before
    // touching the mailbox.
    m_auth.revokeUser(QStringLiteral("alice"));
    QVERIFY(
        dovecot.addMessage("alice", "From: Spam <s@spam.example>\r\nSubject: more\r\n\r\nz\r\n"));
    Cli refused;
    refused.start(m_store->configHome(), {"clean", "--account", "Mail", "--list", list.fileName()});
    QCOMPARE(refused.finish(), 4);
    // The text names the command to run with the account filled in, so it can be copied as it
    // stands.
    QVERIFY2(refused.err.contains("sign in again") &&
                 refused.err.contains("Run: quellmail-cli login --account Mail"),
             refused.err);
    QCOMPARE(dovecot.messages("alice").size(), 2);
}

// quellmail-cli check: the whole way with a login, a certificate not trusted (its fingerprint
// and how to trust it), a closed port; exit codes as documented.
void TestCliSignIn::check()
{
    // Dovecot delays its answer to a failed login by default; with the delay off, the wrong
    // password below is answered at once.
    DovecotFixture dovecot(DovecotFixture::Options{"auth_failure_delay = 0", 20000, {}, {}});
    QVERIFY(dovecot.addUser("bob", "bob pw"));
    QVERIFY(dovecot.addMessage("bob", "Subject: a\r\n\r\nx\r\n"));
    QString error;
    QVERIFY2(dovecot.start(&error), qPrintable(error));
    QTemporaryDir dir;
    QFile pw(dir.filePath("pw"));
    QVERIFY(pw.open(QIODevice::WriteOnly));
    pw.write("bob pw\n");
    pw.close();
    // The pop3s scheme asks for TLS from the first byte, so this address goes with Dovecot's TLS
    // port and not with the plain one that offers STLS.
    const QString tls = QStringLiteral("pop3s://127.0.0.1:%1").arg(dovecot.tlsPort());
    const QString sha = QString::fromLatin1(dovecot.certificateSha256Hex());

    Cli untrusted;
    // No user is given: the run has to stop at the certificate, with the code for a failed
    // connection. check reports its steps on standard output, so that is where the failure and the
    // fingerprint are looked for.
    untrusted.start(m_store->configHome(), {"check", "--host", tls});
    QCOMPARE(untrusted.finish(), 3);
    QVERIFY2(untrusted.out.contains("TLS: FAILED") &&
                 untrusted.out.contains("--trust-fingerprint " + sha.toLatin1()),
             untrusted.out);

    Cli whole;
    // The fingerprint printed by the run before is what makes this one pass, which proves that the
    // advice given there works.
    whole.start(m_store->configHome(), {"check", "--host", tls, "--trust-fingerprint", sha,
                                        "--user", "bob", "--password-file", pw.fileName()});
    QCOMPARE(whole.finish(), 0);
    QVERIFY2(whole.out.contains("Login: logged in as bob (PLAIN)") &&
                 whole.out.contains("Messages: 1 message(s)"),
             whole.out + whole.err);
    QVERIFY(!whole.out.contains("bob pw"));

    Cli wrong;
    QFile bad(dir.filePath("bad"));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("nope\n");
    bad.close();
    wrong.start(m_store->configHome(), {"check", "--host", tls, "--trust-fingerprint", sha,
                                        "--user", "bob", "--password-file", bad.fileName()});
    // The connection and the certificate are good here, so only the login fails and the code
    // changes from 3 to 4.
    QCOMPARE(wrong.finish(), 4);
    QVERIFY(wrong.out.contains("Login: FAILED"));

    ClosedPort closed;
    Cli none;
    none.start(m_store->configHome(), {"check", "--host", closed.hostText()});
    QCOMPARE(none.finish(), 3);
    QVERIFY2(none.out.contains("TCP connect: FAILED"), none.out);
}

void TestCliSignIn::tlsRememberedByEveryCommand_data()
{
    // Each row is a command with the words it cannot do without. The limit of 100000 KB keeps size
    // from deleting the small message.
    QTest::addColumn<QStringList>("command");
    QTest::newRow("list") << QStringList{"list"};
    QTest::newRow("size") << QStringList{"size", "--limit", "100000"};
    QTest::newRow("check") << QStringList{"check"};
    QTest::newRow("explain") << QStringList{"explain", "1"};
}

// Every command that reached the host over STLS remembers it, as clean does: a later session
// to that host without STLS (a man in the middle taking it out of CAPA) is then refused before
// the password goes out.
void TestCliSignIn::tlsRememberedByEveryCommand()
{
    QFETCH(QStringList, command);
    DovecotFixture dovecot(DovecotFixture::Options{"auth_failure_delay = 0", 20000, {}, {}});
    QVERIFY(dovecot.addUser("bob", "bob pw"));
    QVERIFY(dovecot.addMessage("bob", "Subject: a\r\n\r\nx\r\n"));
    QString error;
    QVERIFY2(dovecot.start(&error), qPrintable(error));
    QTemporaryDir dir;
    QFile pw(dir.filePath("pw"));
    QVERIFY(pw.open(QIODevice::WriteOnly));
    pw.write("bob pw\n");
    pw.close();
    QFile list(dir.filePath("Spamers.txt"));
    QVERIFY(list.open(QIODevice::WriteOnly));
    list.write("nothing.example\r\n");
    list.close();
    const QString host = QStringLiteral("127.0.0.1:%1").arg(dovecot.port());
    // Checked beforehand, so that the last check can only be met by what the program itself stored
    // during this run.
    QVERIFY(!Certificates::spokeTls(host));
    QStringList args = command;
    args << "--host" << host << "--user"
         << "bob"
         << "--password-file" << pw.fileName() << "--trust-fingerprint"
         << QString::fromLatin1(dovecot.certificateSha256Hex());
    // explain judges a message against a list and takes the option; list, size and check would
    // refuse it as unknown.
    if (command.first() == "explain")
        args << "--list" << list.fileName();
    Cli cli;
    cli.start(m_store->configHome(), args);
    QCOMPARE(cli.finish(), 0);
    // The note that the host spoke TLS was written by the program, so the test reads the settings
    // again before it looks.
    m_store->reopenFromDisk();
    QVERIFY2(Certificates::spokeTls(host), cli.out + cli.err);
}

// A sign-in address in the settings is text the program did not write: the error that names it
// reaches the terminal through the display sanitiser, before and during a session.
void TestCliSignIn::signInAddressErrorIsMadeSafe_data()
{
    QTest::addColumn<QStringList>("args");
    // login uses the address itself, while list only comes across it among the account's sign-in
    // settings; the same message must come out of both.
    QTest::newRow("login") << QStringList{"login", "--account", "Mail"};
    QTest::newRow("list") << QStringList{"list", "--account", "Mail"};
}

void TestCliSignIn::signInAddressErrorIsMadeSafe()
{
    QFETCH(QStringList, args);
    saveTokenAccount(QStringLiteral("Mail"));
    AccountSignIn s = AccountSignIns::load(QStringLiteral("Mail"));
    s.deviceUrl = QString::fromUtf8("http://evil.example/\xe2\x80\xae\xc2\x9b[31m");
    AccountSignIns::save(QStringLiteral("Mail"), s);
    // list needs a stored sign-in to work with. It is put into the enciphered settings, as the
    // program has no session bus.
    TokenStore::setSecretServiceEnabled(false);
    saveTokenNow(QStringLiteral("Mail"), "refresh", machineKeyText());
    TokenStore::setSecretServiceEnabled(true);
    Cli cli;
    cli.start(m_store->configHome(), args);
    // 2 is the code for wrong settings or usage: the address is refused for not being https, and
    // not after a failed attempt to reach it, which would give 3.
    QCOMPARE(cli.finish(), 2);
    QVERIFY2(cli.err.contains("http://evil.example/??[31m is not https"), cli.err);
    // The raw bytes are looked for as well, since the expected text could appear in one place and
    // the unfiltered address in another.
    QVERIFY(!cli.err.contains("\xe2\x80\xae"));
    QVERIFY(!cli.err.contains("\xc2\x9b"));
}

QTEST_GUILESS_MAIN(TestCliSignIn)
#include "tst_signin.moc"
