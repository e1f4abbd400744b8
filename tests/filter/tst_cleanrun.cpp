// The cleaning run by sender against the scripted POP3 server (wire details and faults) and a
// real Dovecot (certificate trust), with a front end that records what the user would see.
#include "cleantoend.h"
#include "closedport.h"
#include "dovecotfixture.h"
#include "logcapture.h"
#include "scriptedserver.h"

#include "deleted/deletedstore.h"
#include "filter/cleanrun.h"
#include "filter/cleanui.h"
#include "filter/guard.h"
#include "filter/senderslist.h"
#include "filter/spammerlist.h"
#include "pop3/pop3session.h"
#include "pop3client.h"
#include "rules/rules.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// Copies before deletions are on unless turned off; they add commands of their own (LIST, UIDL,
// RETR), so the tests of other behaviour, which count every command, run without them.
CleanOptions withoutCopies()
{
    CleanOptions options;
    options.keep.enabled = false;
    return options;
}

// Records every call as one line; answers confirm() from a queue (No when it runs dry).
class RecordingUi : public CleanUi
{
public:
    QStringList events;
    QList<bool> answers;
    SendersList senders;
    std::function<void(int)> onProcessEvents; // gets the count of calls so far
    std::function<bool(const QString &, const Pop3Error &)> onTrust;
    std::function<void(int)> onConfirm; // gets the count of questions so far
    std::function<void(const QString &)> onStatus;
    int processCount = 0;
    int confirmCount = 0;

    void setStatus(const QString &t) override
    {
        events << "status:" + t;
        if (onStatus)
            onStatus(t);
    }
    void setTooltip(const QString &t) override { events << "tooltip:" + t; }
    void setProgressMinimum(int v) override { events << QStringLiteral("min:%1").arg(v); }
    void setProgressMaximum(int v) override { events << QStringLiteral("max:%1").arg(v); }
    void setProgressPosition(int v) override { events << QStringLiteral("pos:%1").arg(v); }
    void showError(const QString &t) override { events << "error:" + t; }
    void showMessage(const QString &t) override { events << "message:" + t; }
    bool confirm(const QString &t) override
    {
        events << "confirm:" + t;
        ++confirmCount;
        if (onConfirm)
            onConfirm(confirmCount);
        return answers.isEmpty() ? false : answers.takeFirst();
    }
    void clearSenders() override
    {
        events << "clearSenders";
        senders.clear();
    }
    void recordSender(const QByteArray &h, const QByteArray &e) override
    {
        events << "record:" + QString::fromLatin1(e);
        senders.recordSender(h, e);
    }
    void showSendersList() override { events << "showSenders"; }
    void tlsSpoken(const QString &hostKey) override { events << "tls:" + hostKey; }
    void serverNotice(const QString &t) override { events << "notice:" + t; }
    void betweenMessages() override
    {
        ++processCount;
        if (onProcessEvents)
            onProcessEvents(processCount);
    }
    bool trustCertificate(const QString &hostKey, const Pop3Error &error) override
    {
        events << "trust:" + hostKey;
        return onTrust ? onTrust(hostKey, error) : false;
    }

    QStringList only(const QString &prefix) const
    {
        QStringList out;
        for (const QString &e : events) {
            if (e.startsWith(prefix))
                out << e;
        }
        return out;
    }
    QString lastOf(const QString &prefix) const
    {
        const QStringList all = only(prefix);
        return all.isEmpty() ? QStringLiteral("<none>") : all.last();
    }
};

QByteArray msg(const QByteArray &from, const QByteArray &subject = "hello")
{
    return "Received: from mx.example by mx.local\r\nFrom: " + from +
           "\r\nTo: me@local\r\n"
           "Subject: " +
           subject + "\r\n\r\nbody\r\n";
}

// The commands of a session without CAPA, which the client sends as it sees fit.
QList<QByteArray> withoutCapa(const QList<QByteArray> &commands)
{
    QList<QByteArray> out;
    for (const QByteArray &c : commands) {
        if (c != "CAPA")
            out << c;
    }
    return out;
}

} // namespace

Q_DECLARE_METATYPE(ScriptedServer::Reply)
Q_DECLARE_METATYPE(DeletedRow::Outcome)

class TestCleanRun : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void exactWireSequenceInLockstep();
    void pipelinedWireKeepsOrder();
    void textsCountsAndReport();
    void preview_data();
    void preview();
    void previewTextEndsWithTheLastHeaderLine_data();
    void previewTextEndsWithTheLastHeaderLine();
    void exemptMessageIsNeitherRecordedNorOffered();
    void rulesDecideWithWhy_data();
    void rulesDecideWithWhy();
    void stopWithTwoDeletionsRequested();
    void stopCuttingAWaitShort();
    void stopKeepsTheRowOfARefusedDeletion();
    void stopDuringLastMessageFinishesTheRun();
    void stopWithoutRun();
    void refusedCommandMidRun_data();
    void refusedCommandMidRun();
    void refusedCommandAtLastMessageReportsNothing_data();
    void refusedCommandAtLastMessageReportsNothing();
    void answerToQuitLost_data();
    void answerToQuitLost();
    void unknownRowsSettledByTheNextSession_data();
    void unknownRowsSettledByTheNextSession();
    void emptyMailbox();
    void lastRefused();
    void connectFailed();
    void loginRefused();
    void tokenTooLongForTheServer();
    void emptyFieldsOnlyClearTheSenders_data();
    void emptyFieldsOnlyClearTheSenders();
    void secondStartWhileRunningIsRefused();
    void uiExceptionEndsRunSilently();
    void guardedLogsWhatItCaught_data();
    void guardedLogsWhatItCaught();
    void failureMidRunClosesWithoutQuit_data();
    void failureMidRunClosesWithoutQuit();
    void stopAgainstStalledServer_data();
    void stopAgainstStalledServer();
    void untrustedCertificate_data();
    void untrustedCertificate();
    void messageExpungedByAnotherSession();
    void duplicatedReplyDeletesNothingWrong_data();
    void duplicatedReplyDeletesNothingWrong();
    void onlyTheHeaderBlockIsMatched();
    void plainSessionToATlsServerIsRefused();
    void copyOverItsBoundsKeepsItsMessage_data();
    void copyOverItsBoundsKeepsItsMessage();
    void wrongAnswerToACopy_data();
    void wrongAnswerToACopy();
    void countThatDisagreesWithTheListing_data();
    void countThatDisagreesWithTheListing();
    void copyOfAnotherMessageIsKept_data();
    void copyOfAnotherMessageIsKept();
    void pipelinedCopiesShareTheStatBeforeTheDeletes();
    void statBehindTheLastHeader_data();
    void statBehindTheLastHeader();
    void statBehindTheCopiesOutOfStep_data();
    void serverWithoutTopReadsWholeMessages_data();
    void utf8WhereOffered_data();
    void utf8WhereOffered();
    void serverWithoutTopReadsWholeMessages();
    void statBehindTheCopiesOutOfStep();

private:
    CleanAccount account() const;
    CleanRun::Result runOnce(const CleanOptions &options = withoutCopies());

    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<Pop3Session> m_client;
    std::unique_ptr<RecordingUi> m_ui;
    std::unique_ptr<CleanRun> m_run;
    SpammerList m_list;
};

void TestCleanRun::init()
{
    m_server = std::make_unique<ScriptedServer>();
    m_client = std::make_unique<Pop3Session>();
    m_client->setTimeout(5000);
    m_ui = std::make_unique<RecordingUi>();
    m_run = std::make_unique<CleanRun>(*m_client, *m_ui);
    // The run's own signals, in order among the front end's calls.
    connect(m_run.get(), &CleanRun::sessionStarting, [this] { m_ui->events << "resetPeriod"; });
    connect(m_run.get(), &CleanRun::spamFound, [this] { m_ui->events << "pinned"; });
    m_list.replaceAll({"spam.com", "*boss@spam.com", "x@bad.org"});
    // Messages 2 and 4 are spam, 3 is exempt, 1 and 5 are clean.
    m_server->setMailbox({msg("a@ok.org"), msg("Sam <sam@spam.com>"), msg("boss@spam.com"),
                          msg("X <x@bad.org>"), msg("b@ok.org")});
    QVERIFY(m_server->listen());
}

void TestCleanRun::cleanup()
{
    m_run.reset();
    m_client.reset();
    m_ui.reset();
    m_server.reset();
}

CleanAccount TestCleanRun::account() const
{
    CleanAccount a;
    a.host = m_server->hostText();
    a.user = QStringLiteral("user");
    a.password = QStringLiteral("secret");
    return a;
}

CleanRun::Result TestCleanRun::runOnce(const CleanOptions &options)
{
    return cleanToEnd(*m_run, account(), m_list, options);
}

void TestCleanRun::exactWireSequenceInLockstep()
{
    m_client->setPipeliningAllowed(false);
    QCOMPARE(runOnce(), CleanRun::Result::Completed);
    QCOMPARE(withoutCapa(m_server->commands()),
             (QList<QByteArray>{"USER user", "PASS secret", "STAT", "LAST", "TOP 1 0", "TOP 2 0",
                                "DELE 2", "TOP 3 0", "TOP 4 0", "DELE 4", "TOP 5 0", "QUIT"}));
    QCOMPARE(m_server->committedQuits(), 1);
    QCOMPARE(m_server->remaining().size(), 3);
    QVERIFY(!m_server->remaining().contains(msg("Sam <sam@spam.com>")));
    QVERIFY(!m_server->remaining().contains(msg("X <x@bad.org>")));
    QCOMPARE(m_run->deletedCount(), 2);
}

void TestCleanRun::pipelinedWireKeepsOrder()
{
    m_server->setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
    m_server->setDelivery(ScriptedServer::Delivery::Coalesced);
    CleanOptions options = withoutCopies();
    options.recordSenders = true;
    QCOMPARE(runOnce(options), CleanRun::Result::Completed);
    const QList<QByteArray> wire = withoutCapa(m_server->commands());
    QList<QByteArray> expected{"USER user", "PASS secret", "STAT",    "LAST",    "TOP 1 0",
                               "TOP 2 0",   "TOP 3 0",     "TOP 4 0", "TOP 5 0", "STAT",
                               "DELE 2",    "DELE 4",      "QUIT"};
    QList<QByteArray> sortedWire = wire, sortedExpected = expected;
    std::sort(sortedWire.begin(), sortedWire.end());
    std::sort(sortedExpected.begin(), sortedExpected.end());
    QCOMPARE(sortedWire, sortedExpected);
    auto at = [&](const char *c) { return wire.indexOf(QByteArray(c)); };
    QVERIFY(at("PASS secret") < at("STAT") && at("STAT") < at("TOP 1 0"));
    for (int i = 1; i < 5; ++i)
        QVERIFY(wire.indexOf("TOP " + QByteArray::number(i) + " 0") <
                wire.indexOf("TOP " + QByteArray::number(i + 1) + " 0"));
    // The DELEs wait for every TOP reply and a STAT that shows the replies in step.
    QVERIFY(at("TOP 5 0") < wire.lastIndexOf("STAT") && wire.lastIndexOf("STAT") < at("DELE 2"));
    QVERIFY(at("DELE 2") < at("DELE 4"));
    QCOMPARE(wire.last(), QByteArray("QUIT"));
    QCOMPARE(m_server->committedQuits(), 1);
    QCOMPARE(m_server->remaining().size(), 3);
    QCOMPARE(m_ui->only("record:"), (QStringList{"record:spam.com", "record:x@bad.org"}));
}

void TestCleanRun::textsCountsAndReport()
{
    m_server->setLast(1);
    CleanOptions options = withoutCopies();
    options.recordSenders = true;
    QCOMPARE(runOnce(options), CleanRun::Result::Completed);
    const QString counted = QStringLiteral("You have 4 new msg(s) of 5");
    const QString done = QStringLiteral("Done. 2 msgs deleted.");
    QCOMPARE(m_ui->events, (QStringList{"clearSenders",
                                        "resetPeriod",
                                        "min:0",
                                        "status:Wait a moment, please...",
                                        "tooltip:Wait a moment, please...",
                                        "status:" + counted,
                                        "tooltip:" + counted,
                                        "max:5",
                                        "pos:1",
                                        "pos:2",
                                        "pinned",
                                        "record:spam.com",
                                        "pos:3",
                                        "pos:4",
                                        "pinned",
                                        "record:x@bad.org",
                                        "pos:5",
                                        "pos:0",
                                        "status:" + done,
                                        "tooltip:" + done,
                                        "message:Your mailbox is cleaned! 2 spam messages deleted!",
                                        "showSenders"}));
    QCOMPARE(m_ui->senders.rows(), (QList<SendersList::Row>{{1, "From: Sam <sam@spam.com>"},
                                                            {1, "From: X <x@bad.org>"}}));
    QCOMPARE(m_ui->processCount, 5);

    // A second run empties the senders list of the first before anything else.
    m_ui->events.clear();
    QCOMPARE(runOnce(), CleanRun::Result::Completed);
    QCOMPARE(m_ui->events.first(), QStringLiteral("clearSenders"));
    QVERIFY(m_ui->senders.rows().isEmpty());
    QCOMPARE(m_ui->lastOf("status:"), QStringLiteral("status:Done. 0 msgs deleted."));
    QVERIFY(m_ui->only("message:").isEmpty());
}

void TestCleanRun::preview_data()
{
    QTest::addColumn<QList<bool>>("answers");
    QTest::addColumn<int>("deleted");
    QTest::newRow("yes, no") << QList<bool>{true, false} << 1;
    QTest::newRow("all declined") << QList<bool>{false, false} << 0;
    QTest::newRow("all yes") << QList<bool>{true, true} << 2;
}

void TestCleanRun::preview()
{
    QFETCH(QList<bool>, answers);
    QFETCH(int, deleted);
    m_ui->answers = answers;
    CleanOptions options = withoutCopies();
    options.preview = true;
    options.recordSenders = true;
    QCOMPARE(runOnce(options), CleanRun::Result::Completed);
    QCOMPARE(m_run->deletedCount(), deleted);
    // The question shows the header as the server sent it, without the reply's end marker; the
    // senders list counts the message before it is asked.
    const QStringList asked = m_ui->only("confirm:");
    QCOMPARE(asked.size(), 2);
    QCOMPARE(asked.first(), QStringLiteral("confirm:Delete message:\n"
                                           "Received: from mx.example by mx.local\r\n"
                                           "From: Sam <sam@spam.com>\r\nTo: me@local\r\n"
                                           "Subject: hello\r\n\r\nWhy: entry \"spam.com\""));
    const qsizetype firstAsked =
        std::find_if(m_ui->events.begin(), m_ui->events.end(),
                     [](const QString &e) { return e.startsWith("confirm:"); }) -
        m_ui->events.begin();
    QVERIFY(m_ui->events.indexOf("record:spam.com") >= 0);
    QVERIFY(m_ui->events.indexOf("record:spam.com") < firstAsked);
    QCOMPARE(m_ui->senders.size(), 2);
    QCOMPARE(m_server->remaining().size(), 5 - deleted);
    QCOMPARE(m_server->commands().count("DELE 2"), answers[0] ? 1 : 0);
    QCOMPARE(m_server->commands().count("DELE 4"), answers[1] ? 1 : 0);
    QCOMPARE(m_ui->lastOf("status:"), QStringLiteral("status:Done. %1 msgs deleted.").arg(deleted));
    // No report box and no senders window unless something was deleted.
    QCOMPARE(m_ui->only("message:").size(), deleted ? 1 : 0);
    QCOMPARE(m_ui->only("showSenders").size(), deleted ? 1 : 0);
}

void TestCleanRun::previewTextEndsWithTheLastHeaderLine_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain header") << QByteArray("From: x@spam.com\r\nSubject: hi\r\n\r\nbody\r\n")
                                  << QStringLiteral("\nFrom: x@spam.com\r\nSubject: hi");
    QTest::newRow("last header line ends with a dot")
        << QByteArray("From: x@spam.com\r\nSubject: see you.\r\n\r\nbody\r\n")
        << QStringLiteral("\nFrom: x@spam.com\r\nSubject: see you.");
    // A header line of one dot comes stuffed ("..") and stays: only the end marker goes.
    QTest::newRow("a header line of one dot")
        << QByteArray("From: x@spam.com\r\n.\r\nSubject: a\r\n\r\nbody\r\n")
        << QStringLiteral("\nFrom: x@spam.com\r\n..\r\nSubject: a");
    QTest::newRow("no body") << QByteArray("From: x@spam.com\r\n")
                             << QStringLiteral("\nFrom: x@spam.com");
}

// The question before a deletion shows the header block and no "." line after it.
void TestCleanRun::previewTextEndsWithTheLastHeaderLine()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, shown);
    m_server->setMailbox({message});
    m_ui->answers = {false};
    CleanOptions options = withoutCopies();
    options.preview = true;
    QCOMPARE(runOnce(options), CleanRun::Result::Completed);
    QCOMPARE(m_ui->only("confirm:"),
             QStringList{"confirm:Delete message:" + shown + "\r\n\r\nWhy: entry \"spam.com\""});
    QCOMPARE(m_server->remaining().size(), 1);
}

void TestCleanRun::exemptMessageIsNeitherRecordedNorOffered()
{
    m_server->setMailbox({msg("boss@spam.com", "also from spam.com and x@bad.org")});
    m_ui->answers = {true};
    CleanOptions options = withoutCopies();
    options.preview = true;
    options.recordSenders = true;
    QCOMPARE(runOnce(options), CleanRun::Result::Completed);
    QVERIFY(m_ui->only("confirm:").isEmpty());
    QVERIFY(m_ui->only("record:").isEmpty());
    QVERIFY(m_ui->only("pinned").isEmpty());
    QVERIFY(!m_server->commands().contains("DELE 1"));
}

void TestCleanRun::rulesDecideWithWhy_data()
{
    QTest::addColumn<bool>("preview");
    QTest::addColumn<QList<bool>>("answers");
    QTest::addColumn<QStringList>("deletes");
    QTest::addColumn<QList<int>>("asked"); // the messages the user is asked about

    QTest::newRow("an ask rule asks; the others do not")
        << false << QList<bool>{true} << QStringList{"DELE 1", "DELE 2", "DELE 5"} << QList<int>{2};
    QTest::newRow("No to the ask rule keeps it")
        << false << QList<bool>{false} << QStringList{"DELE 1", "DELE 5"} << QList<int>{2};
    QTest::newRow("preview asks about every deletion")
        << true << QList<bool>{true, false, true} << QStringList{"DELE 1", "DELE 5"}
        << QList<int>{1, 2, 5};
}

void TestCleanRun::rulesDecideWithWhy()
{
    QFETCH(bool, preview);
    QFETCH(QList<bool>, answers);
    QFETCH(QStringList, deletes);
    QFETCH(QList<int>, asked);
    const QList<QByteArray> mailbox{msg("a@ok.org"), msg("Sam <sam@spam.com>", "an offer"),
                                    msg("X <x@bad.org>"), msg("b@ok.org"), msg("c@spam.com")};
    m_server->setMailbox(mailbox);
    const RuleSet rules = RuleSet::parse({QStringLiteral("ask if subject contains \"offer\""),
                                          QStringLiteral("delete if from-address is \"a@ok.org\""),
                                          QStringLiteral("keep if from-domain is \"bad.org\"")});
    QCOMPARE(rules.size(), 3);
    const QStringList why{QStringLiteral("rule at line 2: delete if from-address is \"a@ok.org\""),
                          QStringLiteral("rule at line 1: ask if subject contains \"offer\""),
                          {},
                          {},
                          QStringLiteral("entry \"spam.com\"")};
    m_ui->answers = answers;
    CleanOptions options = withoutCopies();
    options.preview = preview;
    options.recordSenders = true;
    options.rules = &rules;
    QCOMPARE(runOnce(options), CleanRun::Result::Completed);

    QStringList sent;
    for (const QByteArray &c : m_server->commands()) {
        if (c.startsWith("DELE"))
            sent << QString::fromLatin1(c);
    }
    QCOMPARE(sent, deletes);
    // Each question shows the header as without rules (no end marker) and, below it, why the
    // message would go.
    const QStringList questions = m_ui->only("confirm:");
    QCOMPARE(questions.size(), asked.size());
    for (int k = 0; k < asked.size(); ++k) {
        const int n = asked.at(k);
        QByteArray shown = ScriptedServer::topBody(mailbox.at(n - 1), 0);
        shown.chop(QByteArray("\r\n\r\n.\r\n").size());
        QCOMPARE(questions.at(k), "confirm:Delete message:" + QString::fromLocal8Bit(shown) +
                                      "\r\n\r\nWhy: " + why.at(n - 1));
    }
    // The keep rule outranks the list's entry for x@bad.org; every message a rule or entry
    // takes is in the senders list, grouped by its address or entry, before any question.
    QCOMPARE(m_ui->only("record:"),
             (QStringList{"record:a@ok.org", "record:sam@spam.com", "record:spam.com"}));
    QCOMPARE(m_server->remaining().size(), mailbox.size() - deletes.size());
}

void TestCleanRun::stopWithTwoDeletionsRequested()
{
    m_server->setMailbox({msg("a@spam.com"), msg("b@spam.com"), msg("c@ok.org"), msg("d@spam.com"),
                          msg("e@ok.org")});
    m_ui->onProcessEvents = [this](int count) {
        if (count == 3)
            m_run->stop();
    };
    const CleanRun::Result result = runOnce();
    QCOMPARE(result, CleanRun::Result::EndedEarly);
    QCOMPARE(m_server->committedQuits(), 1);
    QCOMPARE(m_server->remaining(),
             (QList<QByteArray>{msg("c@ok.org"), msg("d@spam.com"), msg("e@ok.org")}));
    QVERIFY(!m_server->commands().contains("TOP 4 0") || !m_server->commands().contains("DELE 4"));
    QCOMPARE(m_ui->lastOf("status:"), QStringLiteral("status:Done. 2 msgs deleted."));
    QCOMPARE(m_ui->lastOf("tooltip:"), QStringLiteral("tooltip:You have 5 new msg(s) of 5"));
    // Stop set the bar to 0; the next message's first step moved it on before its TOP ended
    // the run, and a run that ended early keeps its position.
    QCOMPARE(m_ui->only("pos:").mid(3), (QStringList{"pos:0", "pos:4"}));
    QVERIFY(m_ui->only("message:").isEmpty());
    QCOMPARE(m_run->deletedCount(), 2);
    QVERIFY(!m_run->running());
}

void TestCleanRun::stopCuttingAWaitShort()
{
    m_server->setMailbox({msg("a@spam.com"), msg("b@spam.com"), msg("c@ok.org")});
    m_server->on("TOP 3 0", ScriptedServer::delayed("+OK\r\n\r\n.\r\n", 3000));
    connect(m_server.get(), &ScriptedServer::commandReceived, this, [this](const QByteArray &c) {
        if (c == "TOP 3 0")
            QTimer::singleShot(50, this, [this] { m_run->stop(); });
    });
    m_client->setPipeliningAllowed(false);
    QCOMPARE(runOnce(), CleanRun::Result::EndedEarly);
    QCOMPARE(m_server->committedQuits(), 1);
    QCOMPARE(m_server->remaining(), QList<QByteArray>{msg("c@ok.org")});
    QVERIFY(!m_server->commands().contains("DELE 3"));
    QCOMPARE(m_run->deletedCount(), 2);
    QVERIFY(m_ui->only("message:").isEmpty());
    QCOMPARE(m_ui->lastOf("status:"), QStringLiteral("status:Done. 2 msgs deleted."));
}

// Stop's QUIT commits the accepted deletions only: the copy of a message whose DELE the server
// refused is logged as kept, not as deleted.
void TestCleanRun::stopKeepsTheRowOfARefusedDeletion()
{
    m_server->setMailbox({msg("a@spam.com"), msg("b@spam.com"), msg("c@ok.org")});
    m_server->on("DELE 1", ScriptedServer::err("locked"));
    m_server->on("TOP 3 0", ScriptedServer::delayed("+OK\r\n\r\n.\r\n", 3000));
    connect(m_server.get(), &ScriptedServer::commandReceived, this, [this](const QByteArray &c) {
        if (c == "TOP 3 0")
            QTimer::singleShot(50, this, [this] { m_run->stop(); });
    });
    m_client->setPipeliningAllowed(false);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DeletedStore store(dir.path());
    CleanOptions options;
    options.keep.enabled = true;
    options.keep.store = &store;

    QCOMPARE(runOnce(options), CleanRun::Result::EndedEarly);
    QCOMPARE(m_server->committedQuits(), 1);
    QCOMPARE(m_server->remaining(), (QList<QByteArray>{msg("a@spam.com"), msg("c@ok.org")}));
    QMap<int, DeletedRow::Outcome> outcomes;
    for (const DeletedRow &row : store.rows())
        outcomes.insert(row.number, row.outcome);
    QCOMPARE(outcomes.value(1), DeletedRow::Outcome::Kept);
    QCOMPARE(outcomes.value(2), DeletedRow::Outcome::Deleted);
    QCOMPARE(outcomes.size(), 2);
}

void TestCleanRun::stopDuringLastMessageFinishesTheRun()
{
    m_server->setMailbox({msg("a@ok.org"), msg("b@spam.com")});
    m_ui->onProcessEvents = [this](int count) {
        if (count == 2)
            m_run->stop();
    };
    QCOMPARE(runOnce(), CleanRun::Result::Completed);
    QCOMPARE(m_server->committedQuits(), 1);
    QCOMPARE(m_server->remaining(), QList<QByteArray>{msg("a@ok.org")});
    QCOMPARE(m_ui->lastOf("message:"),
             QStringLiteral("message:Your mailbox is cleaned! 1 spam messages deleted!"));
    QCOMPARE(m_ui->lastOf("tooltip:"), QStringLiteral("tooltip:Done. 1 msgs deleted."));
}

void TestCleanRun::stopWithoutRun()
{
    m_run->stop();
    QCOMPARE(m_ui->events, (QStringList{"pos:0", "status:"}));
    QCOMPARE(runOnce(), CleanRun::Result::Completed);
    m_ui->events.clear();
    m_run->stop();
    QCOMPARE(m_ui->events, (QStringList{"pos:0", "status:Done. 2 msgs deleted."}));
    QCOMPARE(m_server->committedQuits(), 1);
}

// One bad message costs nothing else (changed: a refused TOP or DELE used to end the run without
// QUIT, so every run failed on the same message): the run goes on, QUITs, commits the rest and
// counts only the DELEs the server accepted; an unreadable message is kept and reported.
void TestCleanRun::refusedCommandMidRun_data()
{
    QTest::addColumn<QByteArray>("refused");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<QList<int>>("kept"); // of the spam messages 2 and 4
    QTest::addColumn<QString>("unreadable");
    for (bool pipe : {false, true}) {
        const char *mode = pipe ? ", pipelined" : ", lockstep";
        QTest::addRow("TOP of spam%s", mode)
            << QByteArray("TOP 2 0") << QByteArray("-ERR Message 2 expunged.\r\n") << pipe
            << QList<int>{2} << "2";
        QTest::addRow("TOP of a trusted message%s", mode)
            << QByteArray("TOP 3 0") << QByteArray("-ERR not now\r\n") << pipe << QList<int>{}
            << "3";
        QTest::addRow("TOP of the last message%s", mode)
            << QByteArray("TOP 5 0") << QByteArray("-ERR no\r\n") << pipe << QList<int>{} << "5";
        QTest::addRow("DELE%s", mode) << QByteArray("DELE 2") << QByteArray("-ERR not now\r\n")
                                      << pipe << QList<int>{2} << QString();
        QTest::addRow("DELE, lower-case -err%s", mode)
            << QByteArray("DELE 4") << QByteArray("-err locked, nothing removed\r\n") << pipe
            << QList<int>{4} << QString();
    }
}

void TestCleanRun::refusedCommandMidRun()
{
    QFETCH(QByteArray, refused);
    QFETCH(QByteArray, reply);
    QFETCH(bool, pipelining);
    QFETCH(QList<int>, kept);
    QFETCH(QString, unreadable);
    if (pipelining)
        m_server->setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
    m_client->setPipeliningAllowed(pipelining);
    m_server->on(refused, ScriptedServer::raw(reply));
    QList<QByteArray> expected = m_server->remaining();
    for (int spam : {4, 2}) {
        if (!kept.contains(spam))
            expected.removeAt(spam - 1);
    }
    CleanOptions options = withoutCopies();
    options.recordSenders = true;
    QCOMPARE(runOnce(options), CleanRun::Result::Completed);
    QCOMPARE(m_server->committedQuits(), 1);
    QCOMPARE(m_server->remaining(), expected);
    const int deleted = 2 - int(kept.size());
    QCOMPARE(m_run->deletedCount(), deleted);
    QString done = QStringLiteral("Done. %1 msgs deleted.").arg(deleted);
    QString box = QStringLiteral("Your mailbox is cleaned! %1 spam messages deleted!").arg(deleted);
    if (!unreadable.isEmpty()) {
        const QString line = QStringLiteral("1 msg(s) could not be read: ") + unreadable + '.';
        done += ' ' + line;
        box += '\n' + line;
        QCOMPARE(m_run->unreadable().size(), 1);
        QCOMPARE(m_run->unreadable().first().number, unreadable.toInt());
        QVERIFY(!m_run->unreadable().first().reason.isEmpty());
    } else {
        QVERIFY(m_run->unreadable().isEmpty());
    }
    QCOMPARE(m_ui->lastOf("status:"), "status:" + done);
    QCOMPARE(m_ui->lastOf("message:"), "message:" + box);
}

void TestCleanRun::refusedCommandAtLastMessageReportsNothing_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("-ERR") << QByteArray("-ERR no\r\n");
    QTest::newRow("lower-case -err") << QByteArray("-err mailbox locked, nothing removed\r\n");
}

// QUIT refused: the server keeps the messages, so the run must not report them as deleted
// (changed: a lower-case "-err" used to count as success). Garbage or no answer at all is no
// refusal: answerToQuitLost.
void TestCleanRun::refusedCommandAtLastMessageReportsNothing()
{
    QFETCH(QByteArray, reply);
    m_server->setMailbox(
        {msg("a@spam.com"), msg("b@ok.org"), msg("c@ok.org"), msg("d@ok.org"), msg("e@spam.com")});
    m_server->on("QUIT", ScriptedServer::raw(reply));
    CleanOptions options = withoutCopies();
    options.recordSenders = true;
    QCOMPARE(runOnce(options), CleanRun::Result::EndedEarly);
    QCOMPARE(m_server->committedQuits(), 0);
    QCOMPARE(m_run->deletedCount(), 0);
    QVERIFY(m_ui->only("message:").isEmpty());
    QVERIFY(m_ui->only("showSenders").isEmpty());
    QCOMPARE(m_ui->lastOf("status:"), QStringLiteral("status:You have 5 new msg(s) of 5"));
}

void TestCleanRun::answerToQuitLost_data()
{
    QTest::addColumn<ScriptedServer::Reply>("reply");
    QTest::addColumn<bool>("byStop");
    QTest::addColumn<bool>("pipelining");
    // What the rows of the accepted deletions say, and so the run.
    QTest::addColumn<DeletedRow::Outcome>("outcome");
    for (bool pipe : {false, true}) {
        const char *mode = pipe ? ", pipelined" : ", lockstep";
        QTest::addRow("garbage%s", mode) << ScriptedServer::raw("\x01\x02 garbage\r\n") << false
                                         << pipe << DeletedRow::Outcome::Unknown;
        QTest::addRow("closed without an answer%s", mode)
            << ScriptedServer::close() << false << pipe << DeletedRow::Outcome::Unknown;
        QTest::addRow("+OK and 2 MB on its line%s", mode)
            << ScriptedServer::raw("+OK " + QByteArray(2 * 1024 * 1024, 'x') + "\r\n") << false
            << pipe << DeletedRow::Outcome::Unknown;
        QTest::addRow("cut after +OK, no line end%s", mode)
            << ScriptedServer::closeAfter("+OK bye\r\n", 3) << false << pipe
            << DeletedRow::Outcome::Unknown;
        QTest::addRow("no answer, closed later%s", mode)
            << ScriptedServer::unanswered(50) << false << pipe << DeletedRow::Outcome::Unknown;
        QTest::addRow("Stop, no answer within its wait%s", mode)
            << ScriptedServer::stall() << true << pipe << DeletedRow::Outcome::Unknown;
        QTest::addRow("Stop, closed without an answer%s", mode)
            << ScriptedServer::close() << true << pipe << DeletedRow::Outcome::Unknown;
        QTest::addRow("refused%s", mode)
            << ScriptedServer::err("mailbox locked") << false << pipe << DeletedRow::Outcome::Kept;
        QTest::addRow("Stop, refused%s", mode)
            << ScriptedServer::err("mailbox locked") << true << pipe << DeletedRow::Outcome::Kept;
    }
}

// QUIT went out after accepted DELEs and no readable answer came: the server may have carried
// the deletions out or not. The run says exactly that, counts them neither deleted nor kept and
// logs their rows "unknown" (changed: reported as "nothing deleted", rows "kept", and a close
// without answer as "The server refused QUIT"). Only a real "-ERR" is a refusal.
void TestCleanRun::answerToQuitLost()
{
    QFETCH(ScriptedServer::Reply, reply);
    QFETCH(bool, byStop);
    QFETCH(bool, pipelining);
    QFETCH(DeletedRow::Outcome, outcome);
    m_server->on("QUIT", reply);
    if (pipelining)
        m_server->setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
    m_client->setPipeliningAllowed(pipelining);
    // Messages 2 and 4 are spam. Stop comes once message 4 is judged: the reply to RETR 2
    // came before TOP 4's (one header read ahead), that to RETR 4 has not been read yet.
    const int asked = byStop ? 1 : 2;
    if (byStop) {
        m_client->setReadAheadWindow(1);
        m_run->setStopWait(300);
        m_ui->onProcessEvents = [this](int count) {
            if (count == 4)
                m_run->stop();
        };
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DeletedStore store(dir.path());
    CleanOptions options;
    options.keep.enabled = true;
    options.keep.store = &store;

    const bool unknown = outcome == DeletedRow::Outcome::Unknown;
    QCOMPARE(runOnce(options),
             unknown ? CleanRun::Result::OutcomeUnknown : CleanRun::Result::EndedEarly);
    QVERIFY(m_server->commands().contains("QUIT"));
    QCOMPARE(m_run->deletedCount(), 0);
    QCOMPARE(m_run->unknownCount(), unknown ? asked : 0);
    QCOMPARE(store.rows().size(), asked);
    for (const DeletedRow &row : store.rows())
        QCOMPARE(row.outcome, outcome);
    QVERIFY(!m_ui->lastOf("message:").contains("cleaned"));
    QVERIFY(!m_ui->lastOf("status:").contains("deleted."));
    if (unknown) {
        const QString said = QStringLiteral("The answer to QUIT was lost: %1 deletion(s) may or "
                                            "may not have been carried out.")
                                 .arg(asked);
        QCOMPARE(m_ui->lastOf("status:"), "status:" + said);
        QCOMPARE(m_ui->lastOf("message:"),
                 "message:" + said + "\nThe next run on this account tells which.");
        QVERIFY(m_client->lastError().message != QStringLiteral("The server refused QUIT"));
    } else {
        QVERIFY(m_ui->only("message:").isEmpty());
        QCOMPARE(m_client->lastError().message, QStringLiteral("The server refused QUIT"));
    }
}

void TestCleanRun::unknownRowsSettledByTheNextSession_data()
{
    QTest::addColumn<bool>("uniqueIds");
    QTest::addColumn<bool>("copies"); // off: the rows alone, which carry the ids all the same
    QTest::newRow("UIDL") << true << true;
    QTest::newRow("UIDL, copies off") << true << false;
    QTest::newRow("no UIDL") << false << true;
}

// The rows a lost answer to QUIT left "unknown" are settled by the next session's UIDL before it
// deletes anything: still listed, "kept", and the message (spam still) deleted with the copy
// kept the first time, not fetched again. Without unique ids nothing can tell: the rows stay
// "unknown", and the run says so.
void TestCleanRun::unknownRowsSettledByTheNextSession()
{
    QFETCH(bool, uniqueIds);
    QFETCH(bool, copies);
    if (!uniqueIds) {
        m_server->setCapabilities({"USER", "TOP"});
        m_server->on("UIDL", ScriptedServer::err("no such command"));
    }
    m_server->on("QUIT", ScriptedServer::close(), 1);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DeletedStore store(dir.path());
    CleanOptions options;
    options.keep.enabled = true;
    options.keep.store = &store;
    options.keep.copies = copies;
    QCOMPARE(runOnce(options), CleanRun::Result::OutcomeUnknown);
    QCOMPARE(store.rows().size(), 2);
    QVERIFY(
        m_ui->lastOf("message:")
            .endsWith(uniqueIds
                          ? QStringLiteral("The next run on this account tells which.")
                          : QStringLiteral(
                                "No unique ids were read in this session: they stay unknown.")));

    m_ui->events.clear();
    const int before = int(m_server->commands().size());
    QCOMPARE(runOnce(options), CleanRun::Result::Completed);
    QCOMPARE(m_run->deletedCount(), 2);
    const QList<QByteArray> second = m_server->commands().mid(before);
    QMap<DeletedRow::Outcome, int> outcomes;
    for (const DeletedRow &row : store.rows())
        ++outcomes[row.outcome];
    if (uniqueIds) {
        QVERIFY(m_ui->events.contains(
            "notice:Deletions of an earlier session whose end was not known: 0 carried out, 2 "
            "not (still on the server)."));
        QVERIFY(!second.contains("RETR 2") && !second.contains("RETR 4"));
        QCOMPARE(outcomes, (QMap<DeletedRow::Outcome, int>{{DeletedRow::Outcome::Deleted, 2}}));
    } else {
        QVERIFY(m_ui->events.contains("notice:2 deletion(s) of an earlier session stay unknown: "
                                      "no unique id tells whether they were carried out."));
        QVERIFY(second.contains("RETR 2") && second.contains("RETR 4"));
        QCOMPARE(outcomes, (QMap<DeletedRow::Outcome, int>{{DeletedRow::Outcome::Unknown, 2},
                                                           {DeletedRow::Outcome::Deleted, 2}}));
    }
}

void TestCleanRun::emptyMailbox()
{
    m_server->setMailbox({});
    CleanOptions options = withoutCopies();
    options.recordSenders = true;
    QCOMPARE(runOnce(options), CleanRun::Result::Completed);
    QCOMPARE(withoutCapa(m_server->commands()),
             (QList<QByteArray>{"USER user", "PASS secret", "STAT", "LAST", "QUIT"}));
    QVERIFY(m_ui->events.contains("status:You have 0 new msg(s) of 0"));
    QCOMPARE(m_ui->lastOf("status:"), QStringLiteral("status:Done. 0 msgs deleted."));
    QVERIFY(m_ui->only("message:").isEmpty());
    QVERIFY(m_ui->only("showSenders").isEmpty());
}

void TestCleanRun::lastRefused()
{
    m_server->setLast(-1);
    QCOMPARE(runOnce(), CleanRun::Result::Completed);
    QVERIFY(m_ui->events.contains("status:You have 0 new msg(s) of 5"));
    for (int i = 1; i <= 5; ++i)
        QVERIFY(m_server->commands().contains("TOP " + QByteArray::number(i) + " 0"));
    QCOMPARE(m_ui->lastOf("status:"), QStringLiteral("status:Done. 2 msgs deleted."));
}

void TestCleanRun::connectFailed()
{
    const ClosedPort closed;
    QVERIFY(closed.isValid());
    CleanAccount a = account();
    a.host = closed.hostText();
    QCOMPARE(cleanToEnd(*m_run, a, m_list, withoutCopies()), CleanRun::Result::ConnectFailed);
    QCOMPARE(m_ui->events.mid(3),
             (QStringList{"status:Wait a moment, please...", "tooltip:Wait a moment, please...",
                          "error:Connect failed. Maybe the server is down or not responding.",
                          "status:", "tooltip:Quell Mail (Not connected)"}));
    // A greeting that is an error reply is a failed connection too.
    m_server->setGreeting("-ERR go away");
    m_ui->events.clear();
    QCOMPARE(runOnce(), CleanRun::Result::ConnectFailed);
    QVERIFY(
        m_ui->events.contains("error:Connect failed. Maybe the server is down or not responding."));
}

void TestCleanRun::loginRefused()
{
    m_server->setCredentials("user", "other");
    QCOMPARE(runOnce(), CleanRun::Result::LoginFailed);
    QCOMPARE(m_ui->events.mid(5), (QStringList{"message:Unauthorized access...",
                                               "status:", "tooltip:Quell Mail (Not connected)"}));
    QVERIFY(!m_server->commands().contains("STAT"));
}

// An access token whose SASL line is longer than Dovecot reads (8188 characters) is named as
// such before anything is sent, not left to end the run without its reason.
void TestCleanRun::tokenTooLongForTheServer()
{
    m_server->setCapabilities({"USER", "TOP", "SASL XOAUTH2"});
    CleanAccount a = account();
    a.password.clear();
    a.accessToken = QByteArray(6200, 'a');
    a.saslMechanism = "XOAUTH2";
    QCOMPARE(cleanToEnd(*m_run, a, m_list, withoutCopies()), CleanRun::Result::ConnectFailed);
    const QString events = m_ui->events.join(" | ");
    QVERIFY2(events.contains("error:The sign-in token is too long for this server") &&
                 events.contains("8188"),
             qPrintable(events));
    QVERIFY(!m_server->received().contains("AUTH"));
}

void TestCleanRun::emptyFieldsOnlyClearTheSenders_data()
{
    QTest::addColumn<int>("blank");
    QTest::newRow("host") << 0;
    QTest::newRow("user") << 1;
    QTest::newRow("password") << 2;
}

void TestCleanRun::emptyFieldsOnlyClearTheSenders()
{
    QFETCH(int, blank);
    CleanAccount a = account();
    (blank == 0 ? a.host : blank == 1 ? a.user : a.password).clear();
    m_ui->senders.recordSender("\r\nFrom: old@spam.com\r\n", "spam.com");
    QCOMPARE(cleanToEnd(*m_run, a, m_list, withoutCopies()), CleanRun::Result::Skipped);
    QCOMPARE(m_ui->events, QStringList{"clearSenders"});
    QVERIFY(m_ui->senders.rows().isEmpty());
    QCOMPARE(m_server->connectionCount(), 0);
}

void TestCleanRun::secondStartWhileRunningIsRefused()
{
    QList<CleanRun::Result> inner;
    int eventsBefore = -1, eventsAfter = -1;
    m_ui->onProcessEvents = [&](int count) {
        if (count != 2)
            return;
        eventsBefore = int(m_ui->events.size());
        inner << runOnce();
        eventsAfter = int(m_ui->events.size());
    };
    QCOMPARE(runOnce(), CleanRun::Result::Completed);
    QCOMPARE(inner, QList<CleanRun::Result>{CleanRun::Result::Refused});
    QCOMPARE(eventsAfter, eventsBefore);
    QCOMPARE(m_server->connectionCount(), 1);
    QCOMPARE(m_run->deletedCount(), 2);
}

void TestCleanRun::uiExceptionEndsRunSilently()
{
    m_ui->onProcessEvents = [](int count) {
        if (count == 2)
            throw std::runtime_error("front end failed");
    };
    bool threw = false;
    LogCapture log(QStringLiteral("quellmail.*.debug=true"));
    const bool finished = guarded([&] {
        try {
            QCOMPARE(runOnce(), CleanRun::Result::EndedEarly);
        } catch (...) {
            threw = true;
            throw;
        }
    });
    QVERIFY(finished);
    QVERIFY(!threw);
    QVERIFY(!m_run->running());
    QVERIFY(m_ui->only("message:").isEmpty());
    // Silent for the user, not for a bug report.
    QVERIFY2(log.lines().contains("quellmail.clean: The clean ended early: front end failed"),
             log.text().constData());
    // The helper itself: a body that throws ends quietly and says so.
    QVERIFY(!guarded([] { throw 42; }));
}

void TestCleanRun::guardedLogsWhatItCaught_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("inClean"); // guarded under quellmail.clean, else the default
    QTest::addColumn<QString>("logged");
    QTest::newRow("Pop3Error") << 0 << false
                               << "quellmail.gui: A step ended early: The server said no (server: "
                                  "-ERR [IN-USE] locked)";
    QTest::newRow("StoreError") << 1 << false
                                << "quellmail.gui: A step ended early: The settings could not be "
                                   "saved.";
    QTest::newRow("std::exception")
        << 2 << true << "quellmail.clean: A step ended early: bad_alloc-ish";
    QTest::newRow("anything") << 3 << false
                              << "quellmail.gui: A step ended early: an exception of unknown type";
}

// A failure guarded() ends is a warning in the log, in the program's words.
void TestCleanRun::guardedLogsWhatItCaught()
{
    QFETCH(int, kind);
    QFETCH(bool, inClean);
    QFETCH(QString, logged);
    auto body = [kind] {
        switch (kind) {
        case 0:
            throw Pop3Error(Pop3Error::Code::ServerError, QStringLiteral("The server said no"),
                            "-ERR [IN-USE] locked");
        case 1:
            throw StoreError(QStringLiteral("The settings could not be saved."));
        case 2:
            throw std::runtime_error("bad_alloc-ish");
        default:
            throw 42;
        }
    };
    LogCapture log(QString{}); // warnings only: what a user's program prints
    QVERIFY(!(inClean ? guarded(lcClean(), body) : guarded(body)));
    QCOMPARE(log.lines(), QStringList{logged});
}

void TestCleanRun::failureMidRunClosesWithoutQuit_data()
{
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<bool>("inConfirm"); // else in processEvents
    QTest::newRow("confirm throws, lockstep") << false << true;
    QTest::newRow("confirm throws, pipelined") << true << true;
    QTest::newRow("processEvents throws, pipelined") << true << false;
}

// A front end failing mid-run after a deletion was requested: the connection ends without
// QUIT, so the server keeps every message, and a later Stop neither commits nor claims it.
void TestCleanRun::failureMidRunClosesWithoutQuit()
{
    QFETCH(bool, pipelining);
    QFETCH(bool, inConfirm);
    if (pipelining)
        m_server->setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
    m_client->setPipeliningAllowed(pipelining);
    CleanOptions options = withoutCopies();
    if (inConfirm) {
        options.preview = true;
        m_ui->answers = {true};
        m_ui->onConfirm = [](int count) {
            if (count == 2)
                throw std::runtime_error("front end failed");
        };
    } else {
        m_ui->onProcessEvents = [](int count) {
            if (count == 3)
                throw std::runtime_error("front end failed");
        };
    }
    const QList<QByteArray> before = m_server->remaining();
    QCOMPARE(runOnce(options), CleanRun::Result::EndedEarly);
    // Pipelined, the DELE is held until every TOP reply is in: it never went out.
    QCOMPARE(m_server->commands().contains("DELE 2"), !pipelining);
    QVERIFY(!m_client->connected());
    QTRY_COMPARE(m_server->openConnections(), 0);
    QVERIFY(!m_server->commands().contains("QUIT"));
    QCOMPARE(m_server->remaining(), before);
    QCOMPARE(m_run->deletedCount(), 0); // nothing was committed

    const qsizetype sent = m_server->commands().size();
    m_ui->events.clear();
    m_run->stop();
    QCOMPARE(m_server->commands().size(), sent);
    QCOMPARE(m_server->committedQuits(), 0);
    QCOMPARE(m_ui->events, (QStringList{"pos:0", "status:"}));
}

void TestCleanRun::stopAgainstStalledServer_data()
{
    QTest::addColumn<bool>("pipelining");
    QTest::newRow("lockstep") << false;
    QTest::newRow("pipelined") << true;
}

// Stop while the server has stopped answering: the replies still due get the stop wait, not
// the whole time limit; then the connection ends without QUIT and the deletion requested
// before is neither carried out nor claimed.
void TestCleanRun::stopAgainstStalledServer()
{
    QFETCH(bool, pipelining);
    if (pipelining)
        m_server->setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
    m_client->setPipeliningAllowed(pipelining);
    m_client->setTimeout(30000);
    m_run->setStopWait(200);
    m_server->setMailbox({msg("a@spam.com"), msg("b@ok.org"), msg("c@ok.org")});
    m_server->on("TOP 3 0", ScriptedServer::stall());
    connect(m_server.get(), &ScriptedServer::commandReceived, this, [this](const QByteArray &c) {
        if (c == "TOP 3 0")
            QTimer::singleShot(50, this, [this] { m_run->stop(); });
    });
    const QList<QByteArray> before = m_server->remaining();
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(runOnce(), CleanRun::Result::EndedEarly);
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    // Lockstep, DELE 1 went out before the stalled TOP; pipelined it was held behind it.
    QCOMPARE(m_server->received().contains("DELE 1\r\n"), !pipelining);
    QVERIFY(!m_server->received().contains("QUIT"));
    QTRY_COMPARE(m_server->openConnections(), 0);
    QCOMPARE(m_server->remaining(), before);
    QCOMPARE(m_run->deletedCount(), 0);
    QVERIFY(m_client->failed());
    QCOMPARE(m_client->lastError().code, Pop3Error::Code::Timeout);
    QCOMPARE(m_ui->lastOf("status:"), QStringLiteral("status:"));
    QVERIFY(m_ui->only("message:").isEmpty());
    // A second Stop has nothing left to commit and claims nothing either.
    m_run->stop();
    QCOMPARE(m_ui->lastOf("status:"), QStringLiteral("status:"));
}

void TestCleanRun::untrustedCertificate_data()
{
    QTest::addColumn<bool>("trust");
    QTest::newRow("user trusts it") << true;
    QTest::newRow("user refuses") << false;
}

// A real server with a self-signed certificate on its TLS port: the user is asked once, and a
// yes pins exactly that certificate for the second attempt.
void TestCleanRun::untrustedCertificate()
{
    QFETCH(bool, trust);
    DovecotFixture dovecot;
    QString error;
    QVERIFY2(dovecot.start(&error), qPrintable(error));
    QVERIFY(dovecot.addUser("ann", "pw"));
    QVERIFY(dovecot.addMessage("ann", msg("spammer@spam.com")));
    QVERIFY(dovecot.addMessage("ann", msg("friend@ok.org")));
    CleanAccount a;
    a.host = QStringLiteral("pop3s://127.0.0.1:%1").arg(dovecot.tlsPort());
    a.user = "ann";
    a.password = "pw";
    QByteArray seenFingerprint;
    m_ui->onTrust = [&](const QString &, const Pop3Error &e) {
        seenFingerprint = e.peerCertificate.digest(QCryptographicHash::Sha256);
        return trust;
    };
    const CleanRun::Result result = cleanToEnd(*m_run, a, m_list, withoutCopies());
    QCOMPARE(m_ui->only("trust:"),
             QStringList{QStringLiteral("trust:127.0.0.1:%1").arg(dovecot.tlsPort())});
    QCOMPARE(seenFingerprint, dovecot.certificateSha256());
    if (trust) {
        QCOMPARE(result, CleanRun::Result::Completed);
        QCOMPARE(dovecot.messages("ann"),
                 QList<QByteArray>{DovecotFixture::storedForm(msg("friend@ok.org"))});
    } else {
        QCOMPARE(result, CleanRun::Result::ConnectFailed);
        // The reason follows the usual text (added with strict TLS: a TLS failure is no outage).
        QVERIFY(m_ui->lastOf("error:").startsWith(
            "error:Connect failed. Maybe the server is down or not responding.\nThe certificate "));
        QCOMPARE(dovecot.messages("ann").size(), 2);
    }
}

// Dovecot answers "-ERR Message 4 expunged." when a second session removed message 4 during the
// run: that message is skipped and every other spam message is deleted and committed.
void TestCleanRun::messageExpungedByAnotherSession()
{
    DovecotFixture dovecot;
    QString error;
    QVERIFY2(dovecot.start(&error), qPrintable(error));
    QVERIFY(dovecot.addUser("ann", "pw"));
    const QList<QByteArray> mailbox{msg("a@spam.com"), msg("b@spam.com"), msg("c@ok.org"),
                                    msg("d@spam.com"), msg("e@spam.com"), msg("f@ok.org")};
    for (const QByteArray &m : mailbox)
        QVERIFY(dovecot.addMessage("ann", m));
    CleanAccount a;
    a.host = QStringLiteral("127.0.0.1:%1").arg(dovecot.port());
    a.user = "ann";
    a.password = "pw";
    a.trust.caFile = dovecot.certificatePath();
    bool removed = false;
    m_ui->onStatus = [&](const QString &text) {
        if (!text.startsWith(QLatin1String("You have")))
            return;
        // Logged in, messages counted, no TOP sent yet: another client removes message 4.
        Pop3Client other;
        other.Host = a.host;
        other.UserId = a.user;
        other.Passwd = a.password;
        other.setTrust(a.trust);
        other.Connect();
        removed = !other.Failed && other.Login();
        other.CountNewMessages();
        other.DeleteMessage(4);
        other.Quit();
        removed = removed && !other.Failed && other.acceptedDeletions() == 1;
    };
    QCOMPARE(cleanToEnd(*m_run, a, m_list, withoutCopies()), CleanRun::Result::Completed);
    QVERIFY(removed);
    // The plain port upgraded with STLS: the front end is told to remember it.
    QCOMPARE(m_ui->only("tls:"), QStringList{"tls:" + a.host});
    QCOMPARE(m_run->unreadable().size(), 1);
    QCOMPARE(m_run->unreadable().first().number, 4);
    QVERIFY2(m_run->unreadable().first().reason.contains(QLatin1String("expunged")),
             qPrintable(m_run->unreadable().first().reason));
    QCOMPARE(m_run->deletedCount(), 3);
    QCOMPARE(dovecot.messages("ann"),
             (QList<QByteArray>{DovecotFixture::storedForm(msg("c@ok.org")),
                                DovecotFixture::storedForm(msg("f@ok.org"))}));
    QCOMPARE(m_ui->lastOf("status:"),
             QStringLiteral("status:Done. 3 msgs deleted. 1 msg(s) could not be read: 4."));
}

void TestCleanRun::duplicatedReplyDeletesNothingWrong_data()
{
    QTest::addColumn<bool>("pipelining");
    QTest::newRow("lockstep") << false;
    QTest::newRow("pipelined") << true;
}

// An unsolicited copy of a reply after TOP 1 and a late TOP 5 used to pair every later reply
// with the wrong command, so clean message 5 was deleted on message 4's header and the lines of
// the late reply were taken as the answers to DELE and QUIT. Now nothing is committed, or
// exactly the spam; never message 5.
void TestCleanRun::duplicatedReplyDeletesNothingWrong()
{
    QFETCH(bool, pipelining);
    m_server->setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
    m_client->setPipeliningAllowed(pipelining);
    const QList<QByteArray> mailbox{msg("a@spam.com"), msg("b@spam.com"), msg("c@spam.com"),
                                    msg("d@spam.com"), msg("Boss <boss@work.example>")};
    m_server->setMailbox(mailbox);
    const QByteArray top1 = "+OK\r\n" + ScriptedServer::topBody(mailbox[0], 0).mid(1);
    m_server->on("TOP 1 0", ScriptedServer::raw(top1 + "+OK\r\nFrom: dup@spam.com\r\n\r\n.\r\n"));
    m_server->on("TOP 5 0", ScriptedServer::late(500));
    const CleanRun::Result result = runOnce();
    QTRY_COMPARE(m_server->openConnections(), 0);
    QVERIFY(!m_server->commands().contains("DELE 5"));
    QVERIFY(m_server->remaining().contains(mailbox[4]));
    const int committed = int(mailbox.size() - m_server->remaining().size());
    QCOMPARE(m_run->deletedCount(), committed);
    if (result == CleanRun::Result::Completed)
        QCOMPARE(m_server->remaining(), QList<QByteArray>{mailbox[4]});
    else
        QCOMPARE(committed, 0);
}

// A server that sends the body as well for "TOP n 0": a wanted message whose body names a
// blocked domain is kept (it used to be deleted).
void TestCleanRun::onlyTheHeaderBlockIsMatched()
{
    const QByteArray wanted = msg("Ann <ann@ok.org>");
    m_server->setMailbox({wanted});
    m_server->on("TOP 1 0", ScriptedServer::raw("+OK\r\n" + ScriptedServer::crlf(wanted) +
                                                "Forwarded from offers@spam.com\r\n.\r\n"));
    QCOMPARE(runOnce(), CleanRun::Result::Completed);
    QCOMPARE(m_server->remaining(), QList<QByteArray>{wanted});
    QVERIFY(!m_server->commands().contains("DELE 1"));
    QCOMPARE(m_ui->lastOf("status:"), QStringLiteral("status:Done. 0 msgs deleted."));

    // Without the empty line that ends the block: the header fields alone are matched, the
    // body text after them (lockstep and read ahead) does not decide.
    for (bool pipelining : {false, true}) {
        cleanup();
        init();
        if (pipelining)
            m_server->setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
        m_server->setMailbox({wanted});
        const QByteArray fields = wanted.left(wanted.indexOf("\r\n\r\n") + 2);
        m_server->on("TOP 1 0", ScriptedServer::raw("+OK\r\n" + fields +
                                                    "Forwarded from offers@spam.com\r\n"
                                                    "From: offers@spam.com\r\n.\r\n"));
        QCOMPARE(runOnce(), CleanRun::Result::Completed);
        QCOMPARE(m_server->remaining(), QList<QByteArray>{wanted});
        QVERIFY(!m_server->commands().contains("DELE 1"));
    }
}

// A server that spoke TLS before and now offers no STLS: refused before USER, and the box says
// why beneath the usual text.
void TestCleanRun::plainSessionToATlsServerIsRefused()
{
    CleanAccount a = account();
    a.trust.spokeTlsBefore = true;
    QCOMPARE(cleanToEnd(*m_run, a, m_list, withoutCopies()), CleanRun::Result::ConnectFailed);
    QVERIFY(!m_server->commands().contains("USER user"));
    const QString error = m_ui->lastOf("error:");
    QVERIFY2(
        error.startsWith(
            "error:Connect failed. Maybe the server is down or not responding.\nThe server at "),
        qPrintable(error));
    QVERIFY(error.contains(QLatin1String("offered TLS before")));
    QVERIFY(m_ui->only("tls:").isEmpty());
}

// A copy the client could not take in whole (a line over the reply's bounds, or a reply longer
// than the listed size allows) is no copy: that message stays on the server, the others go.
void TestCleanRun::copyOverItsBoundsKeepsItsMessage_data()
{
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<bool>("longLine");
    QTest::newRow("line over 64 KiB, lockstep") << false << true;
    QTest::newRow("line over 64 KiB, pipelined") << true << true;
    QTest::newRow("longer than listed, lockstep") << false << false;
    QTest::newRow("longer than listed, pipelined") << true << false;
}

void TestCleanRun::copyOverItsBoundsKeepsItsMessage()
{
    QFETCH(bool, pipelining);
    QFETCH(bool, longLine);
    QByteArray unreadable = msg("Sam <sam@spam.com>");
    if (longLine) {
        unreadable += QByteArray(70000, 'a') + "\r\n";
    } else {
        for (int i = 0; i < 200; ++i)
            unreadable += QByteArray(998, 'b') + "\r\n";
        m_server->on("LIST", ScriptedServer::multi({"1 100", "2 100", "3 100", "4 100", "5 100"}));
    }
    const QByteArray spam = msg("X <x@bad.org>");
    m_server->setMailbox(
        {msg("a@ok.org"), unreadable, msg("boss@spam.com"), spam, msg("b@ok.org")});
    if (pipelining)
        m_server->setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DeletedStore store(dir.path());
    CleanOptions options;
    options.keep.enabled = true;
    options.keep.store = &store;

    QCOMPARE(runOnce(options), CleanRun::Result::Completed);
    QVERIFY(!m_server->commands().contains("DELE 2"));
    QVERIFY(m_server->remaining().contains(unreadable));
    QVERIFY(!m_server->remaining().contains(spam));
    QCOMPARE(m_server->remaining().size(), 4);
    QCOMPARE(m_run->deletedCount(), 1);
    QCOMPARE(m_run->keptForCopyCount(), 1);
    QVERIFY2(m_run->keptForCopyReport().startsWith("1 msgs kept: no copy could be made ("),
             qPrintable(m_run->keptForCopyReport()));
    const QList<DeletedRow> rows = store.rows();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].number, 4);
    QCOMPARE(rows[0].outcome, DeletedRow::Outcome::Deleted);
    QByteArray copy;
    QString error;
    QVERIFY2(store.messageBytes(rows[0], &copy, &error), qPrintable(error));
    QCOMPARE(copy, spam);
}

// A wrong answer to a copy's RETR: a refusal (in any case) keeps that message and the run goes
// on; anything that is no reply ends the connection without QUIT, so nothing is deleted.
void TestCleanRun::wrongAnswerToACopy_data()
{
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("deleted"); // -1: the run ends early, nothing deleted
    for (bool p : {false, true}) {
        const char *mode = p ? ", pipelined" : ", lockstep";
        QTest::addRow("refused%s", mode) << p << QByteArray("-ERR locked\r\n") << 1;
        QTest::addRow("refused in lower case%s", mode) << p << QByteArray("-err locked\r\n") << 1;
        QTest::addRow("garbage%s", mode) << p << QByteArray("hello\r\n") << -1;
        QTest::addRow("no end marker%s", mode) << p << QByteArray("+OK\r\nFrom: x\r\n") << -1;
    }
    // Lockstep: nothing is due after the copy's reply. (In a pipeline the line would begin the
    // reply due next; the held DELEs' STAT is the check there.)
    QTest::addRow("one reply too many, lockstep")
        << false << QByteArray("+OK\r\nFrom: x\r\n\r\n.\r\n+OK\r\n") << -1;
}

void TestCleanRun::wrongAnswerToACopy()
{
    QFETCH(bool, pipelining);
    QFETCH(QByteArray, answer);
    QFETCH(int, deleted);
    if (pipelining)
        m_server->setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
    m_server->on("RETR 2", deleted < 0 && !answer.endsWith("\r\n.\r\n+OK\r\n")
                               ? ScriptedServer::closeAfter(answer, int(answer.size()))
                               : ScriptedServer::raw(answer));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DeletedStore store(dir.path());
    CleanOptions options;
    options.keep.enabled = true;
    options.keep.store = &store;
    const CleanRun::Result result = runOnce(options);
    if (deleted < 0) {
        QCOMPARE(result, CleanRun::Result::EndedEarly);
        QCOMPARE(m_server->remaining().size(), 5);
        QCOMPARE(m_run->deletedCount(), 0);
        return;
    }
    QCOMPARE(result, CleanRun::Result::Completed);
    QVERIFY(!m_server->commands().contains("DELE 2"));
    QCOMPARE(m_server->remaining().size(), 4);
    QVERIFY(m_server->remaining().contains(msg("Sam <sam@spam.com>")));
    QCOMPARE(m_run->deletedCount(), deleted);
    QCOMPARE(m_run->keptForCopyCount(), 1);
}

// STAT's count is not what LIST and UIDL list (an absurd count, or fewer than listed): the
// session ends there without QUIT, says why, reads no header and deletes nothing.
void TestCleanRun::countThatDisagreesWithTheListing_data()
{
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<QByteArray>("stat");
    QTest::addColumn<bool>("copies"); // off (and no memory): the run needs no listing of its own
    for (bool p : {false, true}) {
        const char *mode = p ? ", pipelined" : ", lockstep";
        QTest::addRow("2147483647%s", mode) << p << QByteArray("2147483647 1000") << true;
        QTest::addRow("4294967296%s", mode) << p << QByteArray("4294967296 1000") << true;
        QTest::addRow("fewer than listed%s", mode) << p << QByteArray("2 1000") << true;
        QTest::addRow("one more than listed%s", mode) << p << QByteArray("6 1000") << true;
        // Used to send one TOP per number, each refused, for ever.
        QTest::addRow("2147483647, copies off%s", mode)
            << p << QByteArray("2147483647 1000") << false;
        QTest::addRow("one past the unlisted bound, copies off%s", mode)
            << p << QByteArray::number(CleanRun::UnlistedCount + 1) + " 1000" << false;
    }
}

void TestCleanRun::countThatDisagreesWithTheListing()
{
    QFETCH(bool, pipelining);
    QFETCH(QByteArray, stat);
    QFETCH(bool, copies);
    if (pipelining)
        m_server->setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
    m_server->on("STAT", ScriptedServer::ok(stat));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DeletedStore store(dir.path());
    CleanOptions options;
    options.keep.enabled = true;
    options.keep.copies = copies;
    options.keep.store = &store;
    QCOMPARE(runOnce(options), CleanRun::Result::EndedEarly);
    const QList<QByteArray> wire = m_server->commands();
    QVERIFY2(wire.size() < 40, qPrintable(QString::number(wire.size())));
    QVERIFY(!wire.contains("QUIT"));
    for (const QByteArray &c : wire)
        QVERIFY2(!c.startsWith("DELE") && !c.startsWith("RETR"), c.constData());
    QCOMPARE(m_server->remaining().size(), 5);
    QCOMPARE(m_run->deletedCount(), 0);
    QCOMPARE(m_client->lastError().code, Pop3Error::Code::ProtocolError);
    QVERIFY2(m_client->lastError().message.contains(QStringLiteral("disagrees with")),
             qPrintable(m_client->lastError().message));
}

// A copy that is not the message judged (its header differs from what TOP n 0 sent, or a whole
// copy's size is not the listed one): that message is kept and named, the run goes on.
void TestCleanRun::copyOfAnotherMessageIsKept_data()
{
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<QByteArray>("copy");
    const QByteArray spam = msg("Sam <sam@spam.com>");
    for (bool p : {false, true}) {
        const char *mode = p ? ", pipelined" : ", lockstep";
        QTest::addRow("another message%s", mode) << p << msg("a@ok.org");
        QTest::addRow("another subject%s", mode) << p << msg("Sam <sam@spam.com>", "boss");
        QTest::addRow("a field less%s", mode) << p << spam.mid(spam.indexOf("From:"));
        QTest::addRow("longer than listed%s", mode) << p << spam + QByteArray(3000, 'x') + "\r\n";
        QTest::addRow("shorter than listed%s", mode)
            << p << spam.left(spam.indexOf("\r\n\r\n") + 4);
    }
}

void TestCleanRun::copyOfAnotherMessageIsKept()
{
    QFETCH(bool, pipelining);
    QFETCH(QByteArray, copy);
    if (pipelining)
        m_server->setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
    m_server->on("RETR 2", ScriptedServer::raw("+OK\r\n" + copy + ".\r\n"));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DeletedStore store(dir.path());
    CleanOptions options;
    options.keep.enabled = true;
    options.keep.store = &store;
    QCOMPARE(runOnce(options), CleanRun::Result::Completed);
    QVERIFY(!m_server->commands().contains("DELE 2"));
    QVERIFY(m_server->remaining().contains(msg("Sam <sam@spam.com>")));
    QCOMPARE(m_server->remaining().size(), 4);
    QCOMPARE(m_run->deletedCount(), 1);
    QCOMPARE(m_run->keptForCopyCount(), 1);
    QVERIFY2(m_run->keptForCopyReport().contains(
                 QStringLiteral("the server sent a different message for 2")),
             qPrintable(m_run->keptForCopyReport()));
    const QList<DeletedRow> rows = store.rows();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].number, 4);
}

// Pipelined with copies: the fetches go out behind the read-ahead TOPs, the STAT the held
// DELEs wait for goes out right behind the last fetch (one round trip for both), and no second
// STAT follows it; the DELEs come only after it.
void TestCleanRun::pipelinedCopiesShareTheStatBeforeTheDeletes()
{
    m_server->setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
    // The last copy's reply is slow: the STAT is already on its way while it is due.
    m_server->on("RETR 4", ScriptedServer::late(300));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DeletedStore store(dir.path());
    CleanOptions options;
    options.keep.store = &store;

    QCOMPARE(runOnce(options), CleanRun::Result::Completed);
    QVERIFY2(m_server->commandsWhileReplyDue().contains(
                 QStringLiteral("STAT while the reply to RETR 4 was due")),
             qPrintable(m_server->commandsWhileReplyDue().join(QStringLiteral("; "))));
    QCOMPARE(m_server->committedQuits(), 1);
    QCOMPARE(m_run->deletedCount(), 2);
    QCOMPARE(store.rows().size(), 2);
    const QList<QByteArray> wire = withoutCapa(m_server->commands());
    const qsizetype lastTop = wire.indexOf("TOP 5 0");
    QVERIFY2(lastTop > 0, wire.join(' ').constData());
    QCOMPARE(wire.mid(lastTop + 1),
             (QList<QByteArray>{"RETR 2", "RETR 4", "STAT", "DELE 2", "DELE 4", "QUIT"}));
}

// Without copies to fetch, the STAT the DELEs wait for goes out in the write of the last TOP, so
// its answer comes with the headers'. It is judged as ever: a count that is not this session's,
// or a refusal, ends the connection without QUIT and no DELE goes out.
void TestCleanRun::statBehindTheLastHeader_data()
{
    QTest::addColumn<QByteArray>("answer"); // empty: the mailbox's own
    QTest::newRow("in step") << QByteArray();
    QTest::newRow("another count") << QByteArray("+OK 4 400\r\n");
    QTest::newRow("refused") << QByteArray("-ERR busy\r\n");
}

void TestCleanRun::statBehindTheLastHeader()
{
    QFETCH(QByteArray, answer);
    m_server->setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
    int stats = 0;
    m_server->setHandler([&](const QByteArray &command) -> std::optional<ScriptedServer::Reply> {
        if (command == "STAT" && ++stats == 2 && !answer.isEmpty())
            return ScriptedServer::raw(answer);
        return std::nullopt;
    });
    const CleanRun::Result result = runOnce();
    QCOMPARE(stats, 2);
    bool withLastTop = false;
    for (const QByteArray &read : m_server->reads())
        withLastTop = withLastTop || read.endsWith("TOP 5 0\r\nSTAT\r\n");
    QVERIFY(withLastTop);
    if (answer.isEmpty()) {
        QCOMPARE(result, CleanRun::Result::Completed);
        const QList<QByteArray> wire = withoutCapa(m_server->commands());
        QCOMPARE(wire.mid(wire.indexOf("TOP 5 0") + 1),
                 (QList<QByteArray>{"STAT", "DELE 2", "DELE 4", "QUIT"}));
        QCOMPARE(m_run->deletedCount(), 2);
        return;
    }
    QCOMPARE(result, CleanRun::Result::EndedEarly);
    QCOMPARE(m_server->committedQuits(), 0);
    QCOMPARE(m_server->remaining().size(), 5);
    QCOMPARE(m_run->deletedCount(), 0);
    for (const QByteArray &c : m_server->commands())
        QVERIFY2(!c.startsWith("DELE"), c.constData());
}

// The STAT sent behind the copies is judged as the one before the DELEs always was: a count
// that is not this session's, or a refusal, ends the connection without QUIT and nothing is
// deleted.
void TestCleanRun::statBehindTheCopiesOutOfStep_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("another count") << QByteArray("+OK 4 400\r\n");
    QTest::newRow("refused") << QByteArray("-ERR busy\r\n");
    QTest::newRow("no count") << QByteArray("+OK\r\n");
}

void TestCleanRun::statBehindTheCopiesOutOfStep()
{
    QFETCH(QByteArray, answer);
    m_server->setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
    int stats = 0;
    m_server->setHandler([&](const QByteArray &command) -> std::optional<ScriptedServer::Reply> {
        if (command == "STAT" && ++stats == 2)
            return ScriptedServer::raw(answer);
        return std::nullopt;
    });
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DeletedStore store(dir.path());
    CleanOptions options;
    options.keep.store = &store;

    QCOMPARE(runOnce(options), CleanRun::Result::EndedEarly);
    QCOMPARE(stats, 2);
    QCOMPARE(m_server->committedQuits(), 0);
    QCOMPARE(m_server->remaining().size(), 5);
    QCOMPARE(m_run->deletedCount(), 0);
    for (const QByteArray &c : m_server->commands())
        QVERIFY2(!c.startsWith("DELE"), c.constData());
    // The copies stay, their rows say the messages were kept on the server.
    const QList<DeletedRow> rows = store.rows();
    QCOMPARE(rows.size(), 2);
    for (const DeletedRow &row : rows)
        QCOMPARE(row.outcome, DeletedRow::Outcome::Kept);
}

// A server without TOP: each message up to the bound is read whole and judged by its header;
// a spam message's copy is that read (one RETR per message); a larger one is kept and named.
void TestCleanRun::serverWithoutTopReadsWholeMessages_data()
{
    QTest::addColumn<QList<QByteArray>>("capabilities");
    QTest::addColumn<bool>("pipelining");
    QTest::newRow("CAPA without TOP, pipelined")
        << QList<QByteArray>{"USER", "UIDL", "PIPELINING"} << true;
    QTest::newRow("CAPA without TOP, lockstep") << QList<QByteArray>{"USER", "UIDL"} << false;
    QTest::newRow("CAPA refused") << QList<QByteArray>{} << false;
}

void TestCleanRun::serverWithoutTopReadsWholeMessages()
{
    QFETCH(QList<QByteArray>, capabilities);
    QFETCH(bool, pipelining);
    const QByteArray large = msg("big@spam.com") + QByteArray(4000, 'x') + "\r\n";
    const QList<QByteArray> mailbox{msg("a@ok.org"), msg("Sam <sam@spam.com>"), large,
                                    msg("X <x@bad.org>"), msg("b@ok.org")};
    m_server->setMailbox(mailbox);
    m_server->setCapabilities(capabilities);
    m_server->on("TOP *", ScriptedServer::err("no TOP here"));
    m_client->setRetrLimit(2048);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DeletedStore store(dir.path());
    CleanOptions options;
    options.keep.store = &store;

    QCOMPARE(runOnce(options), CleanRun::Result::Completed);
    const QList<QByteArray> wire = m_server->commands();
    QCOMPARE(m_client->pipelining(), pipelining);
    // One read of each message up to the bound, none of the larger one; no second fetch for
    // the copies.
    for (const char *retr : {"RETR 1", "RETR 2", "RETR 4", "RETR 5"})
        QVERIFY2(wire.count(retr) == 1, wire.join(' ').constData());
    QVERIFY2(!wire.contains("RETR 3"), wire.join(' ').constData());
    // Pipelined, the reads go ahead as the TOPs would.
    if (pipelining)
        QVERIFY2(m_server->commandsWhileReplyDue().contains(
                     QStringLiteral("RETR 2 while the reply to RETR 1 was due")),
                 qPrintable(m_server->commandsWhileReplyDue().join(QStringLiteral("; "))));
    // The first TOP's refusal decides; none is read ahead before it.
    QCOMPARE(wire.count("TOP 1 0"), 1);
    QCOMPARE(std::count_if(wire.cbegin(), wire.cend(),
                           [](const QByteArray &c) { return c.startsWith("TOP "); }),
             1);
    qInfo("TOP/RETR sent: %d/%d",
          int(std::count_if(wire.cbegin(), wire.cend(),
                            [](const QByteArray &c) { return c.startsWith("TOP "); })),
          int(std::count_if(wire.cbegin(), wire.cend(),
                            [](const QByteArray &c) { return c.startsWith("RETR "); })));

    QCOMPARE(m_server->committedQuits(), 1);
    QCOMPARE(m_run->deletedCount(), 2);
    QCOMPARE(m_server->remaining(), (QList<QByteArray>{msg("a@ok.org"), large, msg("b@ok.org")}));
    QCOMPARE(m_run->unreadable().size(), 1);
    QCOMPARE(m_run->unreadable().first().number, 3);
    QCOMPARE(m_run->unreadable().first().reason, QStringLiteral("too large to read without TOP"));
    QCOMPARE(m_ui->only(QStringLiteral("notice:")).size(), 1);
    QVERIFY(m_ui->only(QStringLiteral("notice:")).first().contains(QStringLiteral("2 KB")));

    // Each copy is its message, whole.
    const QList<DeletedRow> rows = store.rows();
    QCOMPARE(rows.size(), 2);
    for (const DeletedRow &row : rows) {
        QByteArray bytes;
        QString error;
        QVERIFY2(store.messageBytes(row, &bytes, &error), qPrintable(error));
        QCOMPARE(row.copy, DeletedRow::Copy::Whole);
        QCOMPARE(bytes, ScriptedServer::crlf(mailbox.at(row.number - 1)));
    }
}

// A server that offers UTF8 is asked for it after login, before any header: otherwise (as
// Courier does) it shows a header with 8-bit text as one of its own making. The raw UTF-8 From
// then meets the list's entry, kept as UTF-8.
void TestCleanRun::utf8WhereOffered_data()
{
    QTest::addColumn<QList<QByteArray>>("capabilities");
    QTest::addColumn<bool>("offered");
    QTest::newRow("offered, pipelined")
        << QList<QByteArray>{"USER", "TOP", "UIDL", "PIPELINING", "UTF8"} << true;
    QTest::newRow("offered, lockstep") << QList<QByteArray>{"USER", "TOP", "UIDL", "UTF8"} << true;
    QTest::newRow("not offered") << QList<QByteArray>{"USER", "TOP", "UIDL", "PIPELINING"} << false;
}

void TestCleanRun::utf8WhereOffered()
{
    QFETCH(QList<QByteArray>, capabilities);
    QFETCH(bool, offered);
    const QByteArray eightBit =
        msg("J\xc3\xbcrgen M\xc3\xbcller <jm@example.de>", "Gr\xc3\xbc\xc3\x9f"
                                                           "e");
    m_server->setMailbox({msg("a@ok.org"), eightBit, msg("b@ok.org")});
    m_server->setCapabilities(capabilities);
    bool utf8 = false;
    m_server->setHandler([&](const QByteArray &command) -> std::optional<ScriptedServer::Reply> {
        if (command == "UTF8") {
            utf8 = true;
            return ScriptedServer::ok("UTF8 enabled");
        }
        if (command == "TOP 2 0" && !utf8)
            return ScriptedServer::multi({"From: Cannot display Unicode content",
                                          "Subject: Cannot display Unicode content", ""});
        return std::nullopt;
    });
    m_list.replaceAll({"M\xc3\xbcller <jm@"});

    QCOMPARE(runOnce(), CleanRun::Result::Completed);
    const QList<QByteArray> wire = m_server->commands();
    QCOMPARE(wire.count("UTF8"), offered ? 1 : 0);
    // In lockstep UTF8 waits its turn like any command.
    if (!capabilities.contains("PIPELINING"))
        QVERIFY2(m_server->commandsWhileReplyDue().isEmpty(),
                 qPrintable(m_server->commandsWhileReplyDue().join(QStringLiteral("; "))));
    if (offered) {
        const qsizetype at = wire.indexOf("UTF8");
        QVERIFY2(at > wire.indexOf("PASS secret"), wire.join(' ').constData());
        for (qsizetype i = 0; i < at; ++i)
            QVERIFY2(!wire[i].startsWith("TOP ") && !wire[i].startsWith("RETR "),
                     wire.join(' ').constData());
        QCOMPARE(m_run->deletedCount(), 1);
        QCOMPARE(m_server->remaining(), (QList<QByteArray>{msg("a@ok.org"), msg("b@ok.org")}));
    } else {
        // Judged on the header the server made up: kept.
        QCOMPARE(m_run->deletedCount(), 0);
        QCOMPARE(m_server->remaining().size(), 3);
    }
}

QTEST_GUILESS_MAIN(TestCleanRun)
#include "tst_cleanrun.moc"
