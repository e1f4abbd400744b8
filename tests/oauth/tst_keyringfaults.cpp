// The secret store when the keyring answers late, or not at all: a keyring daemon that D-Bus
// started on demand and that first asks the user for a keyring password. The keyring is the
// in-memory stand-in behind SecretStore's job seam (fakekeyring.h); everything else is real.
#include "accountsteps.h"
#include "fakekeyring.h"
#include "secretsteps.h"
#include "storefixture.h"

#include "oauth/passwordkeeper.h"
#include "oauth/secretstore.h"
#include "oauth/tokenstore.h"
#include "settings/accounts.h"
#include "settings/options.h"
#include "settings/passwordtext.h"
#include "settings/store.h"

#include <QScopeGuard>
#include <QTest>

#include <memory>

namespace {
const QString kKey = QStringLiteral("0A1B2C3D");
const QString kEntry = QStringLiteral("Quellmail/Work");
constexpr int kShortTimeoutMs = 50;
} // namespace

class TestKeyringFaults : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void lateWrite_data();
    void lateWrite();
    void lateRead();
    void removalLooksInBothStores();
    void answerAfterCallerIsGone();
    void answersComeLater_data();
    void answersComeLater();
    void removalsAnswerLater_data();
    void removalsAnswerLater();
    void passwordsMoveLater_data();
    void passwordsMoveLater();
};

void TestKeyringFaults::init()
{
    TokenStore::setSecretServiceEnabled(true);
}

void TestKeyringFaults::lateWrite_data()
{
    QTest::addColumn<bool>("keyringNamedMeanwhile");
    QTest::newRow("settings still name the fallback: undone") << false;
    QTest::newRow("a later save named the keyring: kept") << true;
}

// Save gives up on the keyring after the time-out and keeps the token in the settings; the
// write lands afterwards. It is undone while the settings name their own copy, kept when they
// name the keyring by then, and the store never holds on to a wait that is gone.
void TestKeyringFaults::lateWrite()
{
    QFETCH(bool, keyringNamedMeanwhile);
    StoreFixture store;
    FakeKeyring ring;
    SecretStore::instance().setTimeout(kShortTimeoutMs);
    saveAccountNow("Work", {"pop3s://pop.example.com", "me", ""}, kKey);
    ring.hold = true;
    QCOMPARE(saveTokenNow("Work", "rt.late", kKey), TokenStore::Place::Settings);
    QCOMPARE(TokenStore::place("Work"), TokenStore::Place::Settings);
    QCOMPARE(SecretStore::instance().pendingJobs(), 1);
    QVERIFY(ring.entries.isEmpty());
    if (keyringNamedMeanwhile) {
        RegistryKey key;
        QVERIFY(key.openKey(Accounts::accountKeyPath("Work"), false));
        key.writeString(TokenStore::kStoreValue,
                        TokenStore::placeName(TokenStore::Place::SecretService));
    }

    ring.hold = false;
    ring.release();
    QTRY_COMPARE(SecretStore::instance().pendingJobs(), 0);
    QCOMPARE(ring.entries.contains(kEntry), keyringNamedMeanwhile);
    OAuthError error;
    QCOMPARE(loadTokenNow("Work", kKey, &error), QByteArray("rt.late"));
    QVERIFY2(!error.isError(), qPrintable(error.text()));
}

// A read that times out is a store error (not "sign in again"); its late answer changes
// nothing and crashes nothing, and the next read gets the token.
void TestKeyringFaults::lateRead()
{
    StoreFixture store;
    FakeKeyring ring;
    SecretStore::instance().setTimeout(kShortTimeoutMs);
    saveAccountNow("Work", {"pop3s://pop.example.com", "me", ""}, kKey);
    QCOMPARE(saveTokenNow("Work", "rt.kept", kKey), TokenStore::Place::SecretService);
    QCOMPARE(ring.entries.value(kEntry), QByteArray("rt.kept"));

    ring.hold = true;
    OAuthError error;
    QCOMPARE(loadTokenNow("Work", kKey, &error), QByteArray());
    QCOMPARE(error.code, OAuthError::Code::Store);
    QVERIFY(error.text().contains("did not answer"));
    ring.hold = false;
    ring.release();
    QTRY_COMPARE(SecretStore::instance().pendingJobs(), 0);
    QCOMPARE(TokenStore::place("Work"), TokenStore::Place::SecretService);
    QCOMPARE(loadTokenNow("Work", kKey, &error), QByteArray("rt.kept"));
    QVERIFY(!error.isError());
}

// A keyring copy the settings do not name (left by a late write of an earlier run) goes too
// when the sign-in is forgotten or the account deleted.
void TestKeyringFaults::removalLooksInBothStores()
{
    StoreFixture store;
    FakeKeyring ring;
    saveAccountNow("Work", {"pop3s://pop.example.com", "me", ""}, kKey);
    TokenStore::setSecretServiceEnabled(false);
    QCOMPARE(saveTokenNow("Work", "rt.settings", kKey), TokenStore::Place::Settings);
    TokenStore::setSecretServiceEnabled(true);

    ring.entries.insert(kEntry, "rt.stale");
    TokenStore::remove("Work");
    QTRY_VERIFY(!ring.entries.contains(kEntry));
    QCOMPARE(TokenStore::place("Work"), TokenStore::Place::None);

    ring.entries.insert(kEntry, "rt.stale");
    QCOMPARE(deleteAccountNow("Work"), QString());
    QVERIFY(!Accounts::accountExists("Work"));
    QTRY_VERIFY(!ring.entries.contains(kEntry));
}

// A caller that is gone by the time the keyring answers is not called back.
void TestKeyringFaults::answerAfterCallerIsGone()
{
    FakeKeyring ring;
    ring.hold = true;
    ring.entries.insert(kEntry, "secret");
    int calls = 0;
    auto *caller = new QObject;
    SecretStore::instance().start(SecretJob::Kind::Read, "Quellmail", "Work", {}, caller,
                                  [&calls](const SecretStore::Result &) { ++calls; });
    QCOMPARE(ring.held(), 1);
    delete caller;
    ring.release();
    QTRY_COMPARE(SecretStore::instance().pendingJobs(), 0);
    QCOMPARE(calls, 0);

    // An answer that comes at once still comes after start() returned.
    ring.hold = false;
    bool inside = true;
    bool answeredInside = false;
    SecretStore::instance().start(SecretJob::Kind::Read, "Quellmail", "Work", {}, nullptr,
                                  [&](const SecretStore::Result &r) {
                                      answeredInside = inside;
                                      QCOMPARE(r.data, QByteArray("secret"));
                                      ++calls;
                                  });
    inside = false;
    QTRY_COMPARE(calls, 1);
    QVERIFY(!answeredInside);
}

void TestKeyringFaults::answersComeLater_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::newRow("nothing") << "";
    QTest::newRow("the caller is gone") << "caller gone";
    QTest::newRow("the account is deleted") << "account deleted";
}

// Save and load answer from the event loop once the keyring has: never inside the call. A save
// whose caller is gone before the keyring answers leaves no copy the settings do not name; a
// save for an account deleted meanwhile writes nothing and takes its copy back.
void TestKeyringFaults::answersComeLater()
{
    QFETCH(QString, meanwhile);
    StoreFixture store;
    FakeKeyring ring;
    saveAccountNow("Work", {"pop3s://pop.example.com", "me", ""}, kKey);
    // Where the caller that goes away leaves it, the settings keep the token.
    const bool inSettings = meanwhile == "caller gone";
    TokenStore::setSecretServiceEnabled(!inSettings);
    QCOMPARE(saveTokenNow("Work", "rt.old", kKey),
             inSettings ? TokenStore::Place::Settings : TokenStore::Place::SecretService);
    TokenStore::setSecretServiceEnabled(true);
    ring.hold = true;
    auto caller = std::make_unique<QObject>();
    int saves = 0;
    TokenStore::Place savedIn = TokenStore::Place::None;
    OAuthError saveError;
    TokenStore::save("Work", "rt.new", kKey, caller.get(),
                     [&](TokenStore::Place where, const OAuthError &e) {
                         ++saves;
                         savedIn = where;
                         saveError = e;
                     });
    QCOMPARE(saves, 0);
    QCOMPARE(ring.held(), 1);
    if (meanwhile == "caller gone") {
        caller.reset();
    } else if (meanwhile == "account deleted") {
        RegistryKey().deleteKey(Accounts::accountKeyPath("Work"));
    }
    ring.hold = false;
    ring.release();
    QTRY_COMPARE(SecretStore::instance().pendingJobs(), 0);
    QTest::qWait(0);
    QTRY_COMPARE(SecretStore::instance().pendingJobs(), 0);
    OAuthError error;
    if (meanwhile.isEmpty()) {
        QCOMPARE(saves, 1);
        QCOMPARE(savedIn, TokenStore::Place::SecretService);
        QVERIFY(!saveError.isError());
        QCOMPARE(ring.entries.value(kEntry), QByteArray("rt.new"));
        QByteArray loaded;
        int loads = 0;
        TokenStore::load("Work", kKey, nullptr, [&](const QByteArray &t, const OAuthError &e) {
            ++loads;
            loaded = t;
            error = e;
        });
        QCOMPARE(loads, 0);
        QTRY_COMPARE(loads, 1);
        QCOMPARE(loaded, QByteArray("rt.new"));
        QVERIFY2(!error.isError(), qPrintable(error.text()));
    } else if (meanwhile == "caller gone") {
        QCOMPARE(saves, 0);
        QVERIFY(!ring.entries.contains(kEntry));
        QCOMPARE(TokenStore::place("Work"), TokenStore::Place::Settings);
        QCOMPARE(loadTokenNow("Work", kKey, &error), QByteArray("rt.old"));
        QCOMPARE(ring.calls.last().kind, SecretJob::Kind::Delete);
    } else {
        QCOMPARE(saves, 1);
        QCOMPARE(savedIn, TokenStore::Place::None);
        QCOMPARE(saveError.code, OAuthError::Code::Store);
        QVERIFY(!Accounts::accountExists("Work"));
        QVERIFY(!ring.entries.contains(kEntry));
    }
}

void TestKeyringFaults::removalsAnswerLater_data()
{
    QTest::addColumn<bool>("uninstall");
    QTest::addColumn<bool>("broken");
    QTest::addColumn<QString>("error");
    QTest::newRow("Delete account") << false << false << "";
    QTest::newRow("Delete account, keyring refuses")
        << false << true
        << "The account's sign-in could not be removed from the desktop's secret store (Secret "
           "Service); is the keyring unlocked? The account is kept.";
    QTest::newRow("Uninstall") << true << false << "";
    QTest::newRow("Uninstall, keyring refuses")
        << true << true
        << "A password could not be removed from the desktop's secret store (Secret Service); "
           "is the keyring unlocked? The settings are kept.";
}

// Delete account and Uninstall remove the account's password and token from the keyring before
// the settings, answering once the keyring has (never inside the call when it is asked). A
// keyring that does not give them up keeps the account, or the whole settings, as they were.
void TestKeyringFaults::removalsAnswerLater()
{
    QFETCH(bool, uninstall);
    QFETCH(bool, broken);
    QFETCH(QString, error);
    StoreFixture store;
    FakeKeyring ring;
    static SecretServicePasswords keeper;
    Accounts::setPasswordKeeper(&keeper);
    const auto noKeeper = qScopeGuard([] { Accounts::setPasswordKeeper(nullptr); });
    saveAccountNow("Work", {"pop3s://pop.example.com", "me", "pw"}, kKey);
    QCOMPARE(Accounts::passwordPlace("Work"), Accounts::PasswordPlace::SecretService);
    QCOMPARE(saveTokenNow("Work", "rt.work", kKey), TokenStore::Place::SecretService);
    QCOMPARE(ring.entries.size(), 2);

    ring.hold = true;
    ring.broken = broken;
    int answers = 0;
    QString said;
    const auto done = [&](const QString &e) {
        ++answers;
        said = e;
    };
    if (uninstall)
        TokenStore::uninstall(nullptr, done);
    else
        TokenStore::deleteAccount("Work", nullptr, done);
    QCOMPARE(answers, 0);
    QCOMPARE(ring.held(), 1);
    while (ring.held() > 0) {
        ring.release();
        QTest::qWait(0);
        QTRY_VERIFY(answers > 0 || ring.held() > 0 || SecretStore::instance().pendingJobs() == 0);
    }
    QTRY_COMPARE(answers, 1);
    QCOMPARE(said, error);
    if (broken) {
        QVERIFY(Accounts::accountExists("Work"));
        QVERIFY(Options::programKeyExists());
        QCOMPARE(Accounts::passwordPlace("Work"), Accounts::PasswordPlace::SecretService);
        QCOMPARE(TokenStore::place("Work"), TokenStore::Place::SecretService);
        QCOMPARE(ring.entries.size(), 2);
        return;
    }
    QVERIFY(!Accounts::accountExists("Work"));
    QCOMPARE(Options::programKeyExists(), !uninstall);
    QVERIFY(ring.entries.isEmpty());
}

void TestKeyringFaults::passwordsMoveLater_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::newRow("nothing") << "";
    QTest::newRow("the account is saved again") << "changed";
    QTest::newRow("the account is deleted") << "deleted";
    QTest::newRow("the keyring refuses") << "refused";
}

// The passwords still enciphered in the settings move into the keyring at the start one answer
// at a time, from the event loop: each account's marker is set once the keyring has its copy.
// An account changed or deleted before the answer keeps what the settings have now, and its
// copy leaves the keyring again; a refusal ends the move with the rest where it was.
void TestKeyringFaults::passwordsMoveLater()
{
    QFETCH(QString, meanwhile);
    StoreFixture store;
    FakeKeyring ring;
    saveAccountNow("A", {"pop.example.org", "a", "pa"}, kKey);
    saveAccountNow("B", {"pop.example.org", "b", "pb"}, kKey);
    static SecretServicePasswords keeper;
    Accounts::setPasswordKeeper(&keeper);
    const auto noKeeper = qScopeGuard([] { Accounts::setPasswordKeeper(nullptr); });
    ring.hold = true;
    ring.broken = meanwhile == "refused";
    int moves = 0;
    int moved = -1;
    Accounts::movePasswordsToKeeper(kKey, [&](int n) {
        ++moves;
        moved = n;
    });
    QVERIFY(Accounts::passwordsMoving());
    QCOMPARE(ring.held(), 1);
    bool waited = false;
    QObject waiter;
    Accounts::whenPasswordsMoved(&waiter, [&] { waited = true; });
    QCOMPARE(Accounts::passwordPlace("A"), Accounts::PasswordPlace::Settings);
    if (meanwhile == "changed") {
        Accounts::setPasswordKeeper(nullptr);
        saveAccountNow("A", {"pop.example.org", "a", "pa2"}, kKey);
        Accounts::setPasswordKeeper(&keeper);
    } else if (meanwhile == "deleted") {
        RegistryKey().deleteKey(Accounts::accountKeyPath("A"));
    }
    ring.hold = false;
    ring.release();
    QTRY_COMPARE(moves, 1);
    QTRY_COMPARE(SecretStore::instance().pendingJobs(), 0);
    QVERIFY(!Accounts::passwordsMoving());
    QVERIFY(waited);
    if (meanwhile == "refused") {
        QCOMPARE(moved, 0);
        QCOMPARE(Accounts::passwordPlace("A"), Accounts::PasswordPlace::Settings);
        QCOMPARE(Accounts::passwordPlace("B"), Accounts::PasswordPlace::Settings);
        // Only the first was asked for.
        QCOMPARE(ring.calls.size(), 1);
        return;
    }
    QCOMPARE(Accounts::passwordPlace("B"), Accounts::PasswordPlace::SecretService);
    QCOMPARE(ring.entries.value("Quellmail Password/B"), QByteArray("pb"));
    if (meanwhile.isEmpty()) {
        QCOMPARE(moved, 2);
        QCOMPARE(Accounts::passwordPlace("A"), Accounts::PasswordPlace::SecretService);
        QCOMPARE(ring.entries.value("Quellmail Password/A"), QByteArray("pa"));
        return;
    }
    QCOMPARE(moved, 1);
    QVERIFY(!ring.entries.contains("Quellmail Password/A"));
    if (meanwhile == "deleted") {
        QVERIFY(!Accounts::accountExists("A"));
        return;
    }
    QCOMPARE(Accounts::passwordPlace("A"), Accounts::PasswordPlace::Settings);
    RegistryKey key;
    QVERIFY(key.openKey(Accounts::accountKeyPath("A"), false));
    QCOMPARE(decryptPassword(key.readString(Accounts::kPassword), kKey), QString("pa2"));
}

QTEST_GUILESS_MAIN(TestKeyringFaults)
#include "tst_keyringfaults.moc"
