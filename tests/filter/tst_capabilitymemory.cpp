// A host's capabilities remembered from its last session: a known host logs in without asking
// first, with the CAPA after login and the count in the login's write where it pipelines; a
// memory the server contradicts ends the session with nothing done and is forgotten, so the
// next session asks as on first contact; a memory never sends a secret before TLS nor lets a
// plain connection pass for one that must have TLS. The scripted server for the wire, a real
// Dovecot for TLS from the first byte and STLS.
#include "dovecotfixture.h"
#include "logcapture.h"
#include "scriptedserver.h"

#include "blockingwait.h"
#include "filter/sessionopening.h"
#include "pop3/capabilitymemory.h"
#include "pop3/pop3session.h"
#include "pop3/sasl.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

class RecordingUi : public SessionUi
{
public:
    QStringList events;
    void setStatus(const QString &) override {}
    void setTooltip(const QString &) override {}
    void connectFailed(const QString &text, const Pop3Error &) override
    {
        events << QStringLiteral("connectFailed:") + text;
    }
    void loginRefused(const QString &text, const Pop3Error &) override
    {
        events << QStringLiteral("loginRefused:") + text;
    }
};

// The memory in a folder of the test's own, off again afterwards.
class MemoryFolder
{
public:
    MemoryFolder() { CapabilityMemory::shared().setPath(m_dir.filePath("data/capabilities")); }
    ~MemoryFolder() { CapabilityMemory::shared().setPath(QString()); }
    MemoryFolder(const MemoryFolder &) = delete;
    MemoryFolder &operator=(const MemoryFolder &) = delete;
    QString path() const { return CapabilityMemory::shared().path(); }

private:
    QTemporaryDir m_dir;
};

struct Opened
{
    SessionOpening::Outcome outcome = SessionOpening::Outcome::ConnectFailed;
    bool threw = false;
    int messages = 0;
    bool encrypted = false;
};

Opened openOnce(Pop3Session &client, RecordingUi &ui, const CleanAccount &account)
{
    SessionOpening opening(client, ui);
    SessionOpening::Steps steps;
    steps.refuseWithoutTls = true;
    Opened opened;
    try {
        opened.outcome = waitBlocking<SessionOpening::Outcome>(
            [&](auto done, auto failed) { opening.open(account, steps, done, failed); });
    } catch (const Pop3Error &) {
        opened.threw = true;
    }
    opened.messages = client.messageCount();
    opened.encrypted = client.encrypted();
    if (opened.outcome == SessionOpening::Outcome::LoggedIn && !opened.threw)
        waitBlockingDone([&](auto done, auto) { client.quit(done); });
    return opened;
}

const QList<QByteArray> Pipelining{"USER", "TOP", "UIDL", "PIPELINING"};
const QList<QByteArray> Lockstep{"USER", "TOP", "UIDL"};

} // namespace

Q_DECLARE_METATYPE(SessionOpening::Outcome)

class TestCapabilityMemory : public QObject
{
    Q_OBJECT
private slots:
    void scripted_data();
    void scripted();
    void fileAsWritten();
    void dovecot_data();
    void dovecot();
};

void TestCapabilityMemory::scripted_data()
{
    QTest::addColumn<bool>("remembered");          // a memory of the host before the first session
    QTest::addColumn<bool>("stls");                // ... that says the host took STLS
    QTest::addColumn<QList<QByteArray>>("before"); // ... and the lines its login went by
    QTest::addColumn<QList<QByteArray>>("serverCaps");
    // 0 none, 1 requireTls, 2 spokeTlsBefore, 3 a wrong password, 4 a token sign-in
    QTest::addColumn<int>("trust");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QByteArray>("firstRead"); // the first bytes the server read after greeting
    QTest::addColumn<bool>("forgotten");       // the memory is gone after the first session
    QTest::addColumn<QString>("said");         // what the user is told (a prefix), empty: nothing

    const auto ok = int(SessionOpening::Outcome::LoggedIn);
    const auto failed = int(SessionOpening::Outcome::ConnectFailed);
    QTest::newRow("first contact: asks, then remembers")
        << false << false << QList<QByteArray>{} << Pipelining << 0 << ok << QByteArray("CAPA\r\n")
        << false << QString();
    // The count went behind the login; refused, the login fails it, and nothing is learned.
    QTest::newRow("first contact, password refused")
        << false << false << QList<QByteArray>{} << Pipelining << 3
        << int(SessionOpening::Outcome::LoginRefused) << QByteArray("CAPA\r\n") << false
        << QStringLiteral("loginRefused:Unauthorized access...");
    QTest::newRow("known host, pipelined: login, CAPA and count in one write")
        << true << false << Pipelining << Pipelining << 0 << ok
        << QByteArray("USER user\r\nPASS secret\r\nCAPA\r\nSTAT\r\nLAST\r\n") << false << QString();
    // A refused token is a challenge answered by the client: nothing goes behind it.
    QTest::newRow("known host, token sign-in: nothing behind the login")
        << true << false << (Pipelining + QList<QByteArray>{"SASL XOAUTH2"})
        << (Pipelining + QList<QByteArray>{"SASL XOAUTH2"}) << 4 << ok
        << QByteArray("AUTH XOAUTH2\r\n" + Sasl::xoauth2Response("user", "tok") + "\r\n") << false
        << QString();
    QTest::newRow("known host without PIPELINING: no CAPA first, then lockstep")
        << true << false << Lockstep << Lockstep << 0 << ok << QByteArray("USER user\r\n") << false
        << QString();
    QTest::newRow("stale memory: PIPELINING gone")
        << true << false << Pipelining << Lockstep << 0 << failed
        << QByteArray("USER user\r\nPASS secret\r\nCAPA\r\nSTAT\r\nLAST\r\n") << true
        << QStringLiteral("connectFailed:Connect failed. Maybe the server is down or not "
                          "responding.\nThe server at 127.0.0.1:");
    QTest::newRow("stale memory: SASL PLAIN gone, the login refused")
        << true << false << (Pipelining + QList<QByteArray>{"SASL PLAIN"}) << Pipelining << 0
        << int(SessionOpening::Outcome::LoginRefused)
        << QByteArray("AUTH PLAIN\r\n" + QByteArray("\0user\0secret", 12).toBase64() +
                      "\r\nCAPA\r\nSTAT\r\nLAST\r\n")
        << true << QStringLiteral("loginRefused:Unauthorized access...");
    // The scripted server speaks no TLS: it refuses STLS, and nothing else was sent.
    QTest::newRow("STLS remembered: TLS first, nothing before it")
        << true << true << Pipelining << Pipelining << 0 << failed << QByteArray("STLS\r\n") << true
        << QStringLiteral("connectFailed:Connect failed.");
    QTest::newRow("no STLS remembered, TLS required: asks first")
        << true << false << Pipelining << Pipelining << 1 << int(SessionOpening::Outcome::NoTls)
        << QByteArray("CAPA\r\n") << false << QString();
    QTest::newRow("no STLS remembered, TLS spoken before: asks first")
        << true << false << Pipelining << Pipelining << 2 << failed << QByteArray("CAPA\r\n")
        << false << QStringLiteral("connectFailed:Connect failed.");
}

void TestCapabilityMemory::scripted()
{
    QFETCH(bool, remembered);
    QFETCH(bool, stls);
    QFETCH(QList<QByteArray>, before);
    QFETCH(QList<QByteArray>, serverCaps);
    QFETCH(int, trust);
    QFETCH(int, outcome);
    QFETCH(QByteArray, firstRead);
    QFETCH(bool, forgotten);
    QFETCH(QString, said);

    MemoryFolder memory;
    ScriptedServer server;
    server.setMailbox({"From: a@x.org\r\n\r\nbody\r\n", "From: b@x.org\r\n\r\nbody\r\n"});
    server.setCapabilities(serverCaps);
    server.setLast(1);
    QVERIFY(server.listen());
    const QString key = server.hostText();
    if (remembered) {
        KnownCapabilities known;
        known.stls = stls;
        known.beforeLogin = before;
        known.afterLogin = before;
        CapabilityMemory::shared().remember(key, known);
        QCOMPARE(CapabilityMemory::shared().find(key), known);
    }

    CleanAccount account;
    account.host = server.hostText();
    account.user = "user";
    account.password = trust == 3 ? "wrong" : "secret";
    if (trust == 4) {
        account.password.clear();
        account.accessToken = "tok";
        account.signIn = MailAccount::SignIn::Token;
        server.on("AUTH XOAUTH2", ScriptedServer::raw("+ \r\n"));
        server.on(Sasl::xoauth2Response("user", "tok"), ScriptedServer::ok("in"));
        // The mailbox knows no token: the count as after that login.
        server.on("STAT", ScriptedServer::ok("2 60"));
        server.on("LAST", ScriptedServer::ok("1"));
    }
    account.trust.requireTls = trust == 1;
    account.trust.spokeTlsBefore = trust == 2;
    Pop3Session client;
    client.setTimeout(5000);
    RecordingUi ui;
    const Opened first = openOnce(client, ui, account);
    QVERIFY2(int(first.outcome) == outcome, qPrintable(ui.events.join(QLatin1Char('|'))));
    QVERIFY(!first.threw);
    QVERIFY(!server.reads().isEmpty());
    QCOMPARE(server.reads().first(), firstRead);
    // On first contact too the count goes behind the login where the server pipelines.
    if (!remembered)
        QCOMPARE(server.reads().value(1), "USER user\r\nPASS " + account.password.toLatin1() +
                                              "\r\nCAPA\r\nSTAT\r\nLAST\r\n");
    if (said.isEmpty())
        QVERIFY2(ui.events.isEmpty(), qPrintable(ui.events.join('|')));
    else
        QVERIFY2(ui.events.size() == 1 && ui.events.first().startsWith(said),
                 qPrintable(ui.events.join('|')));

    if (outcome != int(SessionOpening::Outcome::LoggedIn)) {
        // Ended with nothing done: closed without QUIT.
        QTRY_COMPARE(server.openConnections(), 0);
        QVERIFY(!server.commands().contains("QUIT"));
        QCOMPARE(CapabilityMemory::shared().find(key).isEmpty(), forgotten || !remembered);
        QCOMPARE(first.messages, 0);
        if (trust != 0)
            return;
        // The next attempt asks as on first contact, logs in and counts.
        server.setCapabilities(Pipelining);
        const int readsBefore = int(server.reads().size());
        RecordingUi again;
        const Opened second = openOnce(client, again, account);
        if (stls) {
            // STLS is still refused, and now the server is asked first.
            QCOMPARE(server.reads().value(readsBefore), QByteArray("CAPA\r\n"));
            return;
        }
        QCOMPARE(second.outcome, SessionOpening::Outcome::LoggedIn);
        QCOMPARE(second.messages, 2);
        QCOMPARE(server.reads().value(readsBefore), QByteArray("CAPA\r\n"));
        QVERIFY(!CapabilityMemory::shared().find(key).isEmpty());
        return;
    }
    QCOMPARE(first.messages, 2);
    QVERIFY(!client.failed());
    QCOMPARE(server.commands().last(), QByteArray("QUIT"));
    // Lockstep where the server does not pipeline, whatever the memory said.
    if (!serverCaps.contains("PIPELINING"))
        QVERIFY2(server.commandsWhileReplyDue().isEmpty(),
                 qPrintable(server.commandsWhileReplyDue().join('|')));
    // What the session learned is what the next one goes by.
    const KnownCapabilities learned = CapabilityMemory::shared().find(key);
    QCOMPARE(learned.beforeLogin, serverCaps);
    QCOMPARE(learned.afterLogin, serverCaps);
    QVERIFY(!learned.stls);
}

// The file is owner-only, replaced whole, and a file not as written is no memory at all.
void TestCapabilityMemory::fileAsWritten()
{
    MemoryFolder memory;
    KnownCapabilities caps;
    caps.beforeLogin = {"USER", "SASL PLAIN LOGIN", "PIPELINING"};
    caps.afterLogin = {"TOP", "UIDL", "LOGIN-DELAY 900"};
    caps.stls = true;
    CapabilityMemory::shared().remember("mail.example.org:110", caps);
    KnownCapabilities other;
    // A server's line with a control character or past 256 characters is not kept.
    other.beforeLogin = {"USER", QByteArray("X-\x01odd"), QByteArray(300, 'A'), "TOP"};
    CapabilityMemory::shared().remember("pop3s://mail.example.org:995", other);
    QCOMPARE(CapabilityMemory::shared().find("mail.example.org:110"), caps);
    QCOMPARE(CapabilityMemory::shared().find("pop3s://mail.example.org:995").beforeLogin,
             (QList<QByteArray>{"USER", "TOP"}));
    const QFileDevice::Permissions mode = QFile(memory.path()).permissions();
    QVERIFY(mode.testFlag(QFileDevice::ReadOwner) && mode.testFlag(QFileDevice::WriteOwner));
    QVERIFY(!(mode & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                      QFileDevice::WriteOther)));

    QFile file(memory.path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    file.close();
    QVERIFY(written.startsWith("quellmail-capabilities 1\n"));
    for (const QByteArray &damaged :
         {QByteArray(written).replace("host mail.example.org:110 1", "host mail.example.org:110"),
          QByteArray("quellmail-capabilities 9\n") + written.mid(written.indexOf('\n') + 1),
          written + "garbage\n"}) {
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(damaged);
        file.close();
        QVERIFY(CapabilityMemory::shared().find("mail.example.org:110").isEmpty());
    }
    CapabilityMemory::shared().remember("mail.example.org:110", caps);
    CapabilityMemory::shared().forget("mail.example.org:110");
    QVERIFY(CapabilityMemory::shared().find("mail.example.org:110").isEmpty());
    // Off: nothing is kept.
    CapabilityMemory::shared().setPath(QString());
    CapabilityMemory::shared().remember("mail.example.org:110", caps);
    QVERIFY(CapabilityMemory::shared().find("mail.example.org:110").isEmpty());
}

void TestCapabilityMemory::dovecot_data()
{
    QTest::addColumn<bool>("stls");
    QTest::newRow("pop3s") << false;
    QTest::newRow("STLS") << true;
}

// A real server twice: the first session asks and remembers, the second goes by the memory
// (for STLS: STLS right after the greeting, the login only under TLS) and counts the same.
void TestCapabilityMemory::dovecot()
{
    QFETCH(bool, stls);
    MemoryFolder memory;
    DovecotFixture dovecot;
    QString error;
    QVERIFY2(dovecot.start(&error), qPrintable(error));
    QVERIFY(dovecot.addUser("ann", "pw"));
    QVERIFY(dovecot.addMessage("ann", "From: a@x.org\r\n\r\nbody\r\n"));
    QVERIFY(dovecot.addMessage("ann", "From: b@x.org\r\n\r\nbody\r\n"));
    CleanAccount account;
    account.host = stls ? QStringLiteral("127.0.0.1:%1").arg(dovecot.port())
                        : QStringLiteral("pop3s://127.0.0.1:%1").arg(dovecot.tlsPort());
    account.user = "ann";
    account.password = "pw";
    account.trust.caFile = dovecot.certificatePath();
    account.trust.spokeTlsBefore = stls;
    const QString key = stls ? QStringLiteral("127.0.0.1:%1").arg(dovecot.port())
                             : QStringLiteral("pop3s://127.0.0.1:%1").arg(dovecot.tlsPort());

    QStringList wire[2];
    for (QStringList &sent : wire) {
        LogCapture log(QStringLiteral("quellmail.pop3.wire.debug=true"));
        Pop3Session client;
        client.setTimeout(10000);
        RecordingUi ui;
        const Opened opened = openOnce(client, ui, account);
        QCOMPARE(opened.outcome, SessionOpening::Outcome::LoggedIn);
        QVERIFY(!opened.threw);
        QCOMPARE(opened.messages, 2);
        QVERIFY(opened.encrypted);
        QVERIFY(!client.failed());
        for (const QString &line : log.lines()) {
            if (line.startsWith(QLatin1String("quellmail.pop3.wire: > ")))
                sent << line.mid(int(qstrlen("quellmail.pop3.wire: > ")));
        }
        const KnownCapabilities learned = CapabilityMemory::shared().find(key);
        QVERIFY(!learned.isEmpty());
        QCOMPARE(learned.stls, stls);
        QVERIFY(learned.beforeLogin.contains("PIPELINING"));
    }
    // First contact: CAPA first (and again under TLS after STLS).
    QCOMPARE(wire[0].value(0), QStringLiteral("CAPA"));
    QCOMPARE(wire[0].count(QStringLiteral("CAPA")), stls ? 3 : 2);
    // Known: the login first (after STLS), the CAPA after login and the count right behind it.
    const QStringList known =
        QStringList{QStringLiteral("AUTH PLAIN"), QStringLiteral("****"), QStringLiteral("CAPA"),
                    QStringLiteral("STAT"), QStringLiteral("LAST")};
    QCOMPARE(wire[1].mid(0, stls ? 6 : 5),
             stls ? QStringList{QStringLiteral("STLS")} + known : known);
    QCOMPARE(wire[1].count(QStringLiteral("CAPA")), 1);
}

QTEST_GUILESS_MAIN(TestCapabilityMemory)
#include "tst_capabilitymemory.moc"
