// "Clean all my accounts" on the main window against a real Dovecot POP3 server: every stored
// account in list order through loadAccount, one without a password skipped, Stop ending only
// the current account's run.
#include "../../oauth/fakekeyring.h"
#include "accountsteps.h"
#include "deleted/deletedstore.h"
#include "deleted/messagetext.h"
#include "dovecotfixture.h"
#include "filter/cleanrun.h"
#include "filter/runguard.h"
#include "oauth/passwordkeeper.h"
#include "settings/accounts.h"
#include "settings/certificates.h"
#include "settings/options.h"
#include "windowstore.h"

#include <QScopeGuard>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

namespace {

QByteArray message(const QByteArray &from, const QByteArray &subject)
{
    return "From: " + from + "\r\nTo: someone@local\r\nSubject: " + subject + "\r\nMessage-ID: <" +
           QByteArray::number(qHash(from + subject)) + "@relay.example>\r\n\r\nBody.\r\n";
}

} // namespace

class TestCleanAll : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup() { m_f.reset(); }

    void cleansEveryAccountInListOrder();
    void copiesNameTheirAccount();
    void stopEndsOnlyTheCurrentAccount();
    void withoutTheOptionOnlyTheFields();
    void betweenAccountsTheRunStillCounts();
    void passwordsFromALateKeyring_data();
    void passwordsFromALateKeyring();

private:
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(m_dovecot.port()); }
    QStringList messageTexts() const
    {
        QStringList out;
        for (const auto &a : m_f->answers.askedOf(DialogAnswerer::Kind::Message))
            out << a.text;
        return out;
    }

    DovecotFixture m_dovecot;
    std::unique_ptr<WindowStore> m_f;
};

void TestCleanAll::initTestCase()
{
    QString error;
    QVERIFY2(m_dovecot.start(&error), qPrintable(error));
}

void TestCleanAll::init()
{
    for (const QString &user : {QStringLiteral("ann"), QStringLiteral("bob")}) {
        const QString pw = user + QStringLiteral(" pw");
        QVERIFY(m_dovecot.addUser(user, pw));
        QDir(m_dovecot.maildir(user) + QStringLiteral("/new")).removeRecursively();
        QDir(m_dovecot.maildir(user) + QStringLiteral("/cur")).removeRecursively();
        QDir().mkpath(m_dovecot.maildir(user) + QStringLiteral("/new"));
        QVERIFY(m_dovecot.addUser(user, pw));
        QVERIFY(m_dovecot.addMessage(user, message("S <s@spam.example>", "Offer")));
        QVERIFY(m_dovecot.addMessage(user, message("F <f@friend.org>", "Hello " + user.toUtf8())));
        QVERIFY(m_dovecot.addMessage(user, message("T <t@spam.example>", "Again")));
    }
    m_f = std::make_unique<WindowStore>();
    m_f->writeSpamers("spam.example\r\n");
    // The server's certificate is self-signed: trusted as the user once chose to.
    Certificates::setTrustedFingerprint(host(), m_dovecot.certificateSha256());
    Options::setFlag(Options::kAutoCleanAll, true);
    MainWindow *w = m_f->start();
    QVERIFY(ui(w).cleanAllAccountsBox()->isChecked());
    // Three accounts in list order: Ann, Bob, and Carol without a password (list order puts
    // "Ann" < "Bob" < "Carol").
    saveAccountNow(QStringLiteral("Bob"), {host(), QStringLiteral("bob"), QStringLiteral("bob pw")},
                   w->machineKey());
    saveAccountNow(QStringLiteral("Carol"), {host(), QStringLiteral("carol"), QString()},
                   w->machineKey());
    saveAccountNow(QStringLiteral("Ann"), {host(), QStringLiteral("ann"), QStringLiteral("ann pw")},
                   w->machineKey());
    QVERIFY(w->reloadSpammerList());
}

void TestCleanAll::cleansEveryAccountInListOrder()
{
    MainWindow *w = m_f->w.get();
    ui(w).accountNameEdit()->setText(QStringLiteral("Current"));
    ui(w).hostEdit()->setText(QStringLiteral("typed.host"));
    QStringList usersRun;
    // Each account starts once the one before it has finished, and only then.
    QStringList steps;
    connect(w->cleanRun(), &CleanRun::runStarted, this, [&] {
        usersRun << ui(w).userEdit()->text();
        steps << QStringLiteral("start ") + ui(w).userEdit()->text();
    });
    connect(w->cleanRun(), &CleanRun::runFinished, this, [&](CleanRun::Result result) {
        steps << QStringLiteral("end %1 %2").arg(ui(w).userEdit()->text()).arg(int(result));
    });

    ui(w).cleanNowButton()->click();
    QVERIFY(w->runInProgress());
    QVERIFY(waitForRunEnd(w));

    // Carol's run ends silently at its empty password.
    QCOMPARE(usersRun, (QStringList{"ann", "bob", "carol"}));
    const int completed = int(CleanRun::Result::Completed);
    const int skipped = int(CleanRun::Result::Skipped);
    QCOMPARE(steps, (QStringList{"start ann", QStringLiteral("end ann %1").arg(completed),
                                 "start bob", QStringLiteral("end bob %1").arg(completed),
                                 "start carol", QStringLiteral("end carol %1").arg(skipped)}));
    QVERIFY(!RunGuard::shared().anyRunning());
    QCOMPARE(messageTexts(), (QStringList{"Your mailbox is cleaned! 2 spam messages deleted!",
                                          "Your mailbox is cleaned! 2 spam messages deleted!"}));
    QVERIFY(m_f->answers.askedOf(DialogAnswerer::Kind::Error).isEmpty());
    for (const QString &user : {QStringLiteral("ann"), QStringLiteral("bob")}) {
        const QList<QByteArray> left = m_dovecot.messages(user);
        QCOMPARE(left.size(), 1);
        QVERIFY(left.first().contains("From: F <f@friend.org>"));
    }
    // The fields hold the last account; the current account's name stays.
    QCOMPARE(ui(w).userEdit()->text(), QStringLiteral("carol"));
    QCOMPARE(ui(w).passwordEdit()->text(), QString());
    QCOMPARE(ui(w).hostEdit()->text(), host());
    QCOMPARE(ui(w).accountNameEdit()->text(), QStringLiteral("Current"));
}

// Each deletion of "Clean all my accounts" keeps its copy first, and each row names the
// stored account it came from (not the name in the field, which stays as it was).
void TestCleanAll::copiesNameTheirAccount()
{
    MainWindow *w = m_f->w.get();
    ui(w).accountNameEdit()->setText(QStringLiteral("Current"));
    QMap<QString, QList<QByteArray>> spam;
    for (const QString &user : {QStringLiteral("ann"), QStringLiteral("bob")})
        for (const QByteArray &m : m_dovecot.messages(user))
            if (m.contains("spam.example"))
                spam[user] << MessageText::toCrLf(m);
    QCOMPARE(spam.value(QStringLiteral("ann")).size(), 2);

    ui(w).cleanNowButton()->click();
    QVERIFY(waitForRunEnd(w));

    const QList<DeletedRow> rows = w->deletedStore()->rows();
    QCOMPARE(rows.size(), 4);
    QMap<QString, QList<QByteArray>> copied;
    for (const DeletedRow &row : rows) {
        QCOMPARE(row.accountName,
                 row.user == QLatin1String("ann") ? QStringLiteral("Ann") : QStringLiteral("Bob"));
        QCOMPARE(row.host, host());
        QCOMPARE(row.outcome, DeletedRow::Outcome::Deleted);
        QCOMPARE(row.why, QStringLiteral("entry \"spam.example\""));
        QByteArray bytes;
        QString error;
        QVERIFY2(w->deletedStore()->messageBytes(row, &bytes, &error), qPrintable(error));
        copied[row.user] << bytes;
    }
    for (const QString &user : {QStringLiteral("ann"), QStringLiteral("bob")}) {
        QList<QByteArray> want = spam.value(user);
        QList<QByteArray> got = copied.value(user);
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        QCOMPARE(got, want);
        QCOMPARE(m_dovecot.messages(user).size(), 1);
    }
}

void TestCleanAll::stopEndsOnlyTheCurrentAccount()
{
    MainWindow *w = m_f->w.get();
    int runs = 0;
    // Stop as soon as the first account's run has started: it ends, the next one runs.
    connect(w->cleanRun(), &CleanRun::runStarted, this, [&] {
        if (++runs == 1)
            QTimer::singleShot(0, w, [w] { ui(w).stopAction()->trigger(); });
    });
    ui(w).cleanNowButton()->click();
    QVERIFY(waitForRunEnd(w));

    QCOMPARE(runs, 3);
    QCOMPARE(m_dovecot.messages(QStringLiteral("ann")).size(), 3);
    QCOMPARE(m_dovecot.messages(QStringLiteral("bob")).size(), 1);
    QCOMPARE(messageTexts(), QStringList{"Your mailbox is cleaned! 2 spam messages deleted!"});
}

void TestCleanAll::withoutTheOptionOnlyTheFields()
{
    MainWindow *w = m_f->w.get();
    ui(w).cleanAllAccountsBox()->click();
    QVERIFY(!ui(w).cleanAllAccountsBox()->isChecked());
    ui(w).hostEdit()->setText(host());
    ui(w).userEdit()->setText(QStringLiteral("bob"));
    ui(w).passwordEdit()->setText(QStringLiteral("bob pw"));
    ui(w).cleanNowButton()->click();
    QVERIFY(waitForRunEnd(w));
    QCOMPARE(m_dovecot.messages(QStringLiteral("bob")).size(), 1);
    QCOMPARE(m_dovecot.messages(QStringLiteral("ann")).size(), 3);
}

QTEST_MAIN(TestCleanAll)
// Between two accounts no run is under way, yet the loop is: a start is refused there, and
// "Exit" waits for the loop's end.
void TestCleanAll::betweenAccountsTheRunStillCounts()
{
    MainWindow *w = m_f->w.get();
    int quits = 0;
    w->setQuitProgram([&] { ++quits; });
    QStringList usersRun;
    QString statusThen;
    int quitsThen = -1;
    connect(w->cleanRun(), &CleanRun::runStarted, this, [&] {
        usersRun << ui(w).userEdit()->text();
        // Carol's run ends at once at its empty password; the loop then lets events run.
        if (usersRun.size() == 3) {
            QTimer::singleShot(0, w, [&] {
                ui(w).cleanNowButton()->click();
                statusThen = w->statusText();
                ui(w).exitAction()->trigger();
                quitsThen = quits;
            });
        }
    });
    saveAccountNow(QStringLiteral("Dan"),
                   {QStringLiteral("127.0.0.1:1"), QStringLiteral("dan"), QString()},
                   w->machineKey());

    ui(w).cleanNowButton()->click();
    QVERIFY(waitForRunEnd(w));

    QCOMPARE(usersRun, (QStringList{"ann", "bob", "carol", "dan"}));
    QCOMPARE(statusThen, QStringLiteral("A cleaning is already running."));
    QCOMPARE(quitsThen, 0);
    QCOMPARE(quits, 1);
}

void TestCleanAll::passwordsFromALateKeyring_data()
{
    QTest::addColumn<bool>("stop");
    QTest::newRow("both cleaned in turn") << false;
    QTest::newRow("Stop while Ann's password is on its way") << true;
}

// The passwords are in a keyring that answers late: each account waits for its own without a
// wait on the stack (the window stays live, the run in progress), and is cleaned once it has
// come. A Stop while Ann's is on its way leaves Ann untouched; Bob follows.
void TestCleanAll::passwordsFromALateKeyring()
{
    QFETCH(bool, stop);
    MainWindow *w = m_f->w.get();
    FakeKeyring ring;
    const auto answerAll = qScopeGuard([&ring] {
        ring.hold = false;
        ring.release();
    });
    static SecretServicePasswords keeper;
    Accounts::setPasswordKeeper(&keeper);
    const auto noKeeper = qScopeGuard([] { Accounts::setPasswordKeeper(nullptr); });
    for (const QString &user : {QStringLiteral("ann"), QStringLiteral("bob")}) {
        const QString name = user == QLatin1String("ann") ? QStringLiteral("Ann") : "Bob";
        saveAccountNow(name, {host(), user, user + QStringLiteral(" pw")}, w->machineKey());
        QCOMPARE(Accounts::passwordPlace(name), Accounts::PasswordPlace::SecretService);
    }
    QStringList usersRun;
    connect(w->cleanRun(), &CleanRun::runStarted, this,
            [&] { usersRun << ui(w).userEdit()->text(); });

    ring.hold = true;
    ui(w).cleanNowButton()->click();
    // Ann's password is on its way: the click has returned, the run is in progress.
    QCOMPARE(ring.held(), 1);
    QVERIFY(w->runInProgress());
    QVERIFY(usersRun.isEmpty());
    if (stop) {
        ui(w).stopAction()->trigger();
        QTRY_COMPARE(w->statusText(), QStringLiteral("Stopped."));
    }
    while (w->runs()->running()) {
        ring.release();
        QTest::qWait(10);
    }
    QCOMPARE(usersRun, stop ? (QStringList{"bob", "carol"}) : (QStringList{"ann", "bob", "carol"}));
    QCOMPARE(m_dovecot.messages(QStringLiteral("ann")).size(), stop ? 3 : 1);
    QCOMPARE(m_dovecot.messages(QStringLiteral("bob")).size(), 1);
}

#include "tst_cleanall.moc"
