// A server that does not offer PIPELINING gets one command at a time (RFC 2449 section 6.6):
// through every flow that has several commands to send, the scripted server holds each reply
// back a moment and notes any command that comes while a reply is still due. Equal bytes or an
// equal order of commands would not show it; the overlap itself is what is watched.
#include "scriptedserver.h"
#include "sizedmessage.h"
#include "windowfixture.h"

#include "gui/messagepreview.h"
#include "gui/sizecleansessiondialog.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

namespace {

// Long enough that a command sent without waiting lands inside it, short enough for a table.
constexpr int kHoldMs = 50;

// Blocked: 2 and 3 (spam.com). At a limit of 2 KB: 1 (2 KB) and 3 (4 KB).
QList<QByteArray> mailbox()
{
    auto message = [](const QByteArray &from, const QByteArray &subject, qint64 octets) {
        return sizedMessage("Received: from mx.example\r\nFrom: " + from +
                                "\r\nSubject: " + subject + "\r\n\r\n",
                            octets);
    };
    return {message("Ann <ann@ok.org>", "big", 3000), message("Sam <sam@spam.com>", "offer", 500),
            message("Sid <sid@spam.com>", "offer", 5000), message("Bob <bob@ok.org>", "hi", 800)};
}

QList<QByteArray> messagesNumbered(const QList<int> &numbers)
{
    QList<QByteArray> out;
    for (int n : numbers)
        out.append(mailbox().at(n - 1));
    return out;
}

enum class Capa
{
    WithoutPipelining, // USER, TOP, UIDL
    ListsNothing,      // "+OK" and an empty list
    Refused,           // "-ERR"
    NoAnswer,          // never answered; the server hangs up
};

enum class Flow
{
    // "Clean now!": STAT, LAST, TOP n 0 and DELE n in turn, QUIT.
    CleanBySender,
    // "Clean by size": STAT, LAST, TOP n 0, UIDL, QUIT; then the session window: LIST, UIDL,
    // DELE n, TOP n 6 (a preview), QUIT.
    CleanBySize,
    CliList, // quellmail-cli list: LIST, TOP n 0, QUIT
    CliSize, // quellmail-cli size: LIST, DELE n back to back, QUIT
};

const QString kConnectFailed =
    QStringLiteral("Connect failed. Maybe the server is down or not responding.");

bool waitFor(const std::function<bool()> &cond, int ms = 30000)
{
    QDeadlineTimer deadline(ms);
    while (!cond() && !deadline.hasExpired())
        QTest::qWait(5);
    return cond();
}

} // namespace

Q_DECLARE_METATYPE(Capa)
Q_DECLARE_METATYPE(Flow)

class TestPop3Lockstep : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void noCommandWhileAReplyIsDue_data();
    void noCommandWhileAReplyIsDue();
    void watchSeesACommandSentWithoutWaiting();

private:
    // What the user is told at the end: the error box, else the status line (the program), or
    // the exit code and last line (quellmail-cli).
    QString runCleanBySender(ScriptedServer &server);
    QString runCleanBySize(ScriptedServer &server);
    QString runCli(const QStringList &args);

    QTemporaryDir m_dir;
    QString m_passwordFile;
};

void TestPop3Lockstep::initTestCase()
{
    QVERIFY(QFile::exists(QStringLiteral(QUELLMAIL_CLI)));
    QVERIFY(m_dir.isValid());
    m_passwordFile = m_dir.filePath(QStringLiteral("password"));
    QFile pw(m_passwordFile);
    QVERIFY(pw.open(QIODevice::WriteOnly));
    pw.write("secret\n");
}

void TestPop3Lockstep::noCommandWhileAReplyIsDue_data()
{
    QTest::addColumn<Flow>("flow");
    QTest::addColumn<Capa>("capa");
    const QList<QPair<const char *, Flow>> flows{{"clean by sender", Flow::CleanBySender},
                                                 {"clean by size", Flow::CleanBySize},
                                                 {"cli list", Flow::CliList},
                                                 {"cli size", Flow::CliSize}};
    const QList<QPair<const char *, Capa>> capas{
        {"CAPA without PIPELINING", Capa::WithoutPipelining},
        {"CAPA lists nothing", Capa::ListsNothing},
        {"CAPA refused", Capa::Refused},
        {"no CAPA answer", Capa::NoAnswer}};
    for (const auto &flow : flows) {
        for (const auto &capa : capas)
            QTest::addRow("%s, %s", flow.first, capa.first) << flow.second << capa.second;
    }
}

void TestPop3Lockstep::noCommandWhileAReplyIsDue()
{
    QFETCH(Flow, flow);
    QFETCH(Capa, capa);
    ScriptedServer server;
    server.setMailbox(mailbox());
    server.holdReplies(kHoldMs);
    switch (capa) {
    case Capa::WithoutPipelining:
        server.setCapabilities({"USER", "TOP", "UIDL"});
        break;
    case Capa::ListsNothing:
        server.on("CAPA", ScriptedServer::multi({}));
        break;
    case Capa::Refused:
        server.setCapabilities({});
        break;
    case Capa::NoAnswer:
        server.on("CAPA", ScriptedServer::unanswered(300));
        break;
    }
    QVERIFY(server.listen());

    const QStringList login{"--host", server.hostText(), "--user",
                            "user",   "--password-file", m_passwordFile};
    QString told;
    switch (flow) {
    case Flow::CleanBySender:
        told = runCleanBySender(server);
        break;
    case Flow::CleanBySize:
        told = runCleanBySize(server);
        break;
    case Flow::CliList:
        told = runCli(QStringList{"list"} + login);
        break;
    case Flow::CliSize:
        told = runCli(QStringList{"size", "--limit", "2"} + login);
        break;
    }
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(server.commandsWhileReplyDue().isEmpty(),
             qPrintable(server.commandsWhileReplyDue().join(QStringLiteral("; "))));

    if (capa == Capa::NoAnswer) {
        // Nothing at all behind the unanswered CAPA, above all no user name or password.
        QCOMPARE(server.commands(), QList<QByteArray>{"CAPA"});
        QCOMPARE(server.connectionCount(), 1);
        QVERIFY2(told.contains(flow == Flow::CleanBySender || flow == Flow::CleanBySize
                                   ? kConnectFailed
                                   : QStringLiteral("exit 3")),
                 qPrintable(told));
        QCOMPARE(server.remaining(), mailbox());
        return;
    }

    // The flow did send its several commands: the watch saw them all come one by one.
    QString expectedTold;
    QList<QByteArray> kept;
    QList<QByteArray> sent;
    switch (flow) {
    case Flow::CleanBySender:
        expectedTold = QStringLiteral("Done. 2 msgs deleted.");
        kept = messagesNumbered({1, 4});
        sent = {"STAT", "LAST", "TOP 1 0", "TOP 2 0", "DELE 2", "TOP 3 0", "DELE 3", "TOP 4 0"};
        break;
    case Flow::CleanBySize:
        expectedTold = QStringLiteral("No. 2 Size 0 KB From: Sam <sam@spam.com> Subject: offer | "
                                      "No. 4 Size 0 KB From: Bob <bob@ok.org> Subject: hi");
        kept = messagesNumbered({2, 4});
        sent = {"TOP 1 0", "TOP 4 0", "LIST", "DELE 1", "DELE 3", "TOP 2 6"};
        break;
    case Flow::CliList:
        expectedTold = QStringLiteral("exit 0: 4\t0 KB\tFrom: Bob <bob@ok.org>\tSubject: hi");
        kept = mailbox();
        sent = {"LIST", "TOP 1 0", "TOP 2 0", "TOP 3 0", "TOP 4 0"};
        break;
    case Flow::CliSize:
        expectedTold = QStringLiteral("exit 0: Done. 2 msgs deleted.");
        kept = messagesNumbered({2, 4});
        sent = {"LIST", "DELE 1", "DELE 3"};
        break;
    }
    QCOMPARE(told, expectedTold);
    QCOMPARE(server.remaining(), kept);
    for (const QByteArray &command : sent + QList<QByteArray>{"USER user", "PASS secret", "QUIT"})
        QVERIFY2(server.commands().contains(command), command.constData());
}

// The watch itself: a command behind a reply held back, and one that came in the same read as
// the one before it, are named. The hold outlasts the test, so nothing here depends on timing.
void TestPop3Lockstep::watchSeesACommandSentWithoutWaiting()
{
    ScriptedServer server;
    server.holdReplies(600000);
    QVERIFY(server.listen());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(client.waitForConnected(5000));
    client.write("CAPA\r\n");
    QVERIFY(waitFor([&] { return server.commands().size() == 1; }));
    client.write("USER user\r\nPASS secret\r\n");
    QVERIFY(waitFor([&] { return server.commands().size() == 3; }));
    QCOMPARE(server.commandsWhileReplyDue(),
             (QStringList{"CAPA while the greeting was due", "USER user while the greeting was due",
                          "PASS **** while the reply to USER user was due"}));
    QCOMPARE(client.bytesAvailable(), 0); // every reply still held
}

QString TestPop3Lockstep::runCleanBySender(ScriptedServer &server)
{
    WindowFixture f;
    WindowFixture::writeFile(f.spamers(), "spam.com\r\n");
    if (!f.showActive())
        return QStringLiteral("<the main window did not become active>");
    ui(f.w).hostEdit()->setText(server.hostText());
    ui(f.w).userEdit()->setText(QStringLiteral("user"));
    ui(f.w).passwordEdit()->setText(QStringLiteral("secret"));
    QTest::mouseClick(ui(f.w).cleanNowButton(), Qt::LeftButton);
    if (!waitForRunEnd(f.w))
        return QStringLiteral("<the run did not end>");
    const auto errors = f.answers.askedOf(DialogAnswerer::Kind::Warning);
    return errors.isEmpty() ? f.w->statusText() : errors.first().text;
}

QString TestPop3Lockstep::runCleanBySize(ScriptedServer &server)
{
    WindowFixture f;
    SizeCleanSessionDialog *session = f.windows->sessionDialog();
    MessagePreview *preview = f.windows->messagePreview();
    ui(session).stepTimer()->setInterval(5);
    ui(session).buildTimer()->setInterval(30);
    ui(session).autoDeleteTimer()->setInterval(5);
    ui(session).previewTimer()->setInterval(30);
    ui(f.w).hostEdit()->setText(server.hostText());
    ui(f.w).userEdit()->setText(QStringLiteral("user"));
    ui(f.w).passwordEdit()->setText(QStringLiteral("secret"));
    ui(f.w).sizeLimitEdit()->setText(QStringLiteral("0002"));
    ui(f.w).autoDeleteLargeBox()->setChecked(true);

    // In the session window: the automatic deletions, then a preview of the first entry left,
    // then the window closes (QUIT), as a user would go through it.
    QString listed;
    bool previewAsked = false;
    bool previewSeen = false;
    QTimer user;
    connect(&user, &QTimer::timeout, [&] {
        if (!session->isVisible())
            return;
        if (preview->isVisible()) {
            previewSeen = true;
            preview->close();
            return;
        }
        const bool idle = !ui(session).autoDeleteTimer()->isActive() &&
                          !session->session()->requestClient()->busy();
        if (!previewAsked && idle && ui(session).messageList()->model()->rowCount() == 2) {
            QStringList captions;
            for (int i = 0; i < ui(session).messageList()->model()->rowCount(); ++i)
                captions << ui(session).messageList()->model()->index(i, 0).data().toString();
            listed = captions.join(QStringLiteral(" | "));
            ui(session).messageList()->selectionModel()->select(
                ui(session).messageList()->model()->index(0, 0), QItemSelectionModel::Select);
            session->previewSelected();
            previewAsked = true;
        } else if (previewSeen && idle) {
            session->close();
        }
    });
    user.start(5);
    if (!f.clickCleanBySize()) // ends when the session window's session has ended
        return QStringLiteral("<the clean by size did not end>");
    user.stop();
    const auto errors = f.answers.askedOf(DialogAnswerer::Kind::Warning);
    if (!errors.isEmpty())
        return errors.first().text;
    // QUIT goes out once the window has closed.
    if (!waitFor([&] {
            return !session->session()->requestClient()->busy() &&
                   !session->session()->requestClient()->connected();
        }))
        return QStringLiteral("<the session did not end>");
    return listed;
}

// The program runs while this process's event loop does, so the scripted server answers it.
QString TestPop3Lockstep::runCli(const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QUELLMAIL_PASSWORD"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(QUELLMAIL_CLI), args);
    if (!waitFor([&] { return p.state() == QProcess::NotRunning; }, 60000)) {
        p.kill();
        p.waitForFinished();
        return QStringLiteral("<quellmail-cli did not end>");
    }
    const QByteArray out = p.readAllStandardOutput() + p.readAllStandardError();
    const QList<QByteArray> lines = out.trimmed().split('\n');
    return QStringLiteral("exit %1: %2")
        .arg(p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1)
        .arg(QString::fromLocal8Bit(lines.last()));
}

QTEST_MAIN(TestPop3Lockstep)
#include "tst_pop3lockstep.moc"
