// The clean by size's session without a window: against a real Dovecot the listing, the
// automatic deletion at or above the limit with a copy kept first, a deletion by hand and a
// preview; against the scripted server the faults a real server does not make: UIDL listings
// that disagree with LIST, a message gone before its copy or its DELE, an -ERR to DELE, replies
// cut short. What it promises: only the messages at or above the limit, or picked, are deleted,
// and deletions count only once QUIT has committed them.
#include "dovecotfixture.h"
#include "scriptedserver.h"
#include "sizedmessage.h"
#include "storefixture.h"

#include "deleted/deletedstore.h"
#include "deleted/messagetext.h"
#include "filter/sessionui.h"
#include "filter/sizecleanrun.h"
#include "filter/sizecleansession.h"
#include "learn/headertokens.h"
#include "learn/learnedscore.h"
#include "rules/headerblock.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

// Lets QTest carry a scripted reply as a data column, as cutReply_data() does. It has to stand at
// global scope, ahead of the first use of the type in a column.
Q_DECLARE_METATYPE(ScriptedServer::Reply)

namespace {

// Shared by initTestCase(), which registers the Dovecot users with it, and prepare(), which logs
// in with it.
const QString Password = QStringLiteral("pw");

// The session works through sockets and timers on this same thread, so waiting must keep the event
// loop turning; qWait() does that between the polls. The condition is evaluated once more at the
// end, so one that came true during the last wait still counts.
bool waitFor(const std::function<bool()> &cond, int ms = 15000)
{
    QDeadlineTimer deadline(ms);
    while (!cond() && !deadline.hasExpired())
        QTest::qWait(5);
    return cond();
}

QByteArray messageOfSize(const QByteArray &from, const QByteArray &subject, qint64 octets)
{
    return sizedMessage("From: " + from + "\r\nSubject: " + subject + "\r\n\r\n", octets);
}

// The MD5 of the raw message in hex. Equal messages would get equal ids, so the messages in a
// scripted mailbox have to differ for the pairing by id to mean anything.
QByteArray uidOf(const QByteArray &raw)
{
    return QCryptographicHash::hash(raw, QCryptographicHash::Md5).toHex();
}

// The first half's records of a scripted mailbox, with the ids the scripted server gives.
SizeCleanMessages recordsOf(const QList<QByteArray> &messages)
{
    SizeCleanMessages out;
    for (int i = 0; i < messages.size(); ++i) {
        // Message numbers start at 1 in POP3 and list positions at 0. The header block yields the
        // caption's data but no id, so the id is set separately on the next line.
        SizeCleanMessage m =
            SizeCleanHeaders::message(i + 1, ScriptedServer::headerBlock(messages[i]));
        m.uid = uidOf(messages[i]);
        out.insert(i + 1, m);
    }
    return out;
}

// One session with fast timers, and everything it says.
// The first half's front end: no status line, no questions.
class QuietUi : public SessionUi
{
public:
    void setStatus(const QString &) override {}
    void setTooltip(const QString &) override {}
    void connectFailed(const QString &, const Pop3Error &) override {}
    void loginRefused(const QString &, const Pop3Error &) override {}
};

struct Run
{
    SizeCleanSession session{SizeCleanSession::Intervals{5, 30, 5}};
    QuietUi ui;
    std::unique_ptr<SizeCleanRun> firstHalf; // prepare(): the clean by size's first half
    bool autoDelete = true;
    QString limit = QStringLiteral("0000");
    QStringList statuses;
    QStringList errors;
    QList<int> notices; // commit notices: deletions committed
    std::unique_ptr<DeletedStore> store;

    explicit Run(bool withStore = false)
    {
        if (withStore) {
            store = std::make_unique<DeletedStore>(DeletedStore::defaultFolder());
            QString error;
            QVERIFY2(store->open(&error), qPrintable(error));
        }
        session.setPolicy(
            {[this] { return autoDelete; }, [this] { return limit; }, store.get(), QString()});
        session.setCommitNotice([this](int n) { notices << n; });
        QObject::connect(&session, &SizeCleanSession::statusText,
                         [this](const QString &t) { statuses << t; });
        QObject::connect(&session, &SizeCleanSession::reportError,
                         [this](const QString &t) { errors << t; });
    }
    bool listed()
    {
        return waitFor([this] {
            return !statuses.filter(QRegularExpression(QStringLiteral("^You have "))).isEmpty();
        });
    }
    bool idle()
    {
        return !session.autoDeleteTimer()->isActive() && !session.buildTimer()->isActive() &&
               !session.requestClient()->busy();
    }
    // Waits until nothing more is under way, a little longer to see nothing else starts.
    bool settled()
    {
        if (!waitFor([this] { return idle(); }))
            return false;
        QTest::qWait(60);
        return waitFor([this] { return idle(); });
    }
    bool end()
    {
        session.end();
        return waitFor([this] {
            return !session.requestClient()->connected() && !session.requestClient()->busy();
        });
    }
    QStringList captions() const
    {
        QStringList out;
        for (int row = 0; row < session.entries()->rowCount(); ++row)
            out << session.entries()->index(row).data().toString();
        return out;
    }
    QStringList deleted() const
    {
        return statuses.filter(
            QRegularExpression(QStringLiteral("^(OK )?[Mm]essage \\d+ deleted$")));
    }
};

// The scripted server's account: user "user", password "secret".
MailAccount scriptedAccount(const ScriptedServer &server)
{
    MailAccount account;
    account.host = server.hostText();
    account.user = QStringLiteral("user");
    return account;
}

// The DELE commands in the order received, refused ones included, so a repeated attempt would show
// up as a second entry.
QList<QByteArray> deles(const ScriptedServer &server)
{
    QList<QByteArray> out;
    for (const QByteArray &c : server.commands()) {
        if (c.startsWith("DELE "))
            out << c;
    }
    return out;
}

// Each of the three is far below 1024 octets, which is why the captions read "Size 0 KB".
const QByteArray Ann = "From: Ann <ann@example.org>\r\nSubject: Hello\r\n\r\nHi.\r\n";
const QByteArray Bob = "From: Bob <bob@example.org>\r\nSubject: Offer\r\n\r\nBuy.\r\n";
const QByteArray Carl = "From: Carl <carl@example.org>\r\nSubject: New\r\n\r\nNew one.\r\n";

} // namespace

class TestSizeCleanSession : public QObject
{
    Q_OBJECT

    DovecotFixture m_dovecot;
    // Counts the users handed out: the first is ann1. initTestCase() registers ann1 to ann4, so a
    // fifth call to newUser() needs its loop extended.
    int m_users = 0;
    std::unique_ptr<StoreFixture> m_store;

    QString newUser(const QList<QByteArray> &messages)
    {
        const QString user = QStringLiteral("ann%1").arg(++m_users);
        for (const QByteArray &m : messages)
            m_dovecot.addMessage(user, m);
        return user;
    }
    TlsTrust trust() const
    {
        TlsTrust t;
        t.caFile = m_dovecot.certificatePath();
        return t;
    }
    // The first half against Dovecot (the clean by size's own, SizeCleanRun), then the session
    // set up for the same account and handed over as the session window gets it.
    bool prepare(Run &run, const QString &user, int expected)
    {
        run.firstHalf = std::make_unique<SizeCleanRun>(run.session, run.ui);
        run.firstHalf->firstHalf().setTimeout(10000);
        QList<int> progress;
        QObject::connect(run.firstHalf.get(), &SizeCleanRun::progress,
                         [&](int i) { progress << i; });
        QSignalSpy ready(run.firstHalf.get(), &SizeCleanRun::sessionReady);
        CleanAccount account;
        account.host = QStringLiteral("127.0.0.1:%1").arg(m_dovecot.port());
        account.user = user;
        account.password = Password;
        account.trust = trust();
        if (!run.firstHalf->start(account, SizeCleanRun::Mode::Window) || !ready.wait(15000))
            return false;
        const SizeCleanMessages records = run.session.messages();
        QList<int> all;
        for (int i = 1; i <= expected; ++i)
            all << i;
        // Each number before its header, then back to 0 once they are all in.
        if (progress != all + QList<int>{0} || records.keys() != all)
            return false;
        for (const SizeCleanMessage &m : records) {
            if (m.uid.isEmpty())
                return false;
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        for (int i = 1; i <= 4; ++i)
            QVERIFY(m_dovecot.addUser(QStringLiteral("ann%1").arg(i), Password));
        QString error;
        QVERIFY2(m_dovecot.start(&error), qPrintable(error));
    }
    // Runs before each data row too, so copies and rows kept by one row are not seen by the next.
    // The Run with its open store is local to the test function and is gone by the time cleanup()
    // resets the fixture.
    void init() { m_store = std::make_unique<StoreFixture>(); }
    void cleanup() { m_store.reset(); }

    // Auto delete at 0100 against Dovecot: 102,400 octets and more go, each after its copy is on
    // disk with its row; nothing leaves the server before QUIT; the notice counts what QUIT
    // committed.
    void autoDeleteAtTheLimit()
    {
        // 0100 stands for 100 KB, or 100 * 1024 = 102400 octets. The first message sits exactly on
        // the limit and must go; the second is one octet short and must stay.
        const QList<QByteArray> mailbox{
            messageOfSize("Ann <ann@example.org>", "Big", 102400),
            messageOfSize("Bob <bob@example.org>", "Just below", 102399),
            messageOfSize("Carl <carl@example.org>", "Small", 2000),
            messageOfSize("Dora <dora@example.org>", "Huge", 400000)};
        const QString user = newUser(mailbox);
        Run run(true);
        run.limit = QStringLiteral("0100");
        QVERIFY(prepare(run, user, 4));
        run.session.start();
        QVERIFY(run.listed());
        QVERIFY(run.statuses.contains("You have 4 messages"));
        QVERIFY(!run.session.mailboxChanged());
        // Waits for the two large messages to leave the list; settled() and the comparisons below
        // then show that the smaller ones do not follow them.
        QVERIFY(waitFor([&] { return run.session.entries()->numbers() == QList<int>{2, 3}; }));
        QVERIFY(run.settled());
        // The sizes are rounded down: 102399 / 1024 gives 99 and 2000 / 1024 gives 1.
        QCOMPARE(run.captions(),
                 (QStringList{"No. 2 Size 99 KB From: Bob <bob@example.org> Subject: Just below",
                              "No. 3 Size 1 KB From: Carl <carl@example.org> Subject: Small"}));
        QCOMPARE(run.deleted(), (QStringList{"Message 1 deleted", "Message 4 deleted"}));
        // Marked, not yet gone: QUIT commits.
        QCOMPARE(m_dovecot.messages(user).size(), 4);
        const QList<DeletedRow> pending = run.store->rows();
        QCOMPARE(pending.size(), 2);
        for (const DeletedRow &row : pending) {
            // Between the accepted DELE and QUIT a row is Pending, because the server could still
            // drop the deletion; its file must already exist by then.
            QCOMPARE(row.outcome, DeletedRow::Outcome::Pending);
            QVERIFY(QFileInfo::exists(row.file));
        }
        QVERIFY(run.notices.isEmpty());

        QVERIFY(run.end());
        QCOMPARE(run.notices, QList<int>{2});
        QCOMPARE(m_dovecot.messages(user),
                 (QList<QByteArray>{DovecotFixture::storedForm(mailbox[1]),
                                    DovecotFixture::storedForm(mailbox[2])}));
        QVERIFY(run.errors.isEmpty());
        QList<int> numbers;
        for (const DeletedRow &row : run.store->rows()) {
            numbers << row.number;
            QCOMPARE(row.outcome, DeletedRow::Outcome::Deleted);
            QCOMPARE(row.flow, DeletionFlow::BySize);
            QCOMPARE(row.copy, DeletedRow::Copy::Whole);
            // The reason uses the same rounding: 102400 octets give "size 100 KB" and 400000 give
            // 390. row.number starts at 1, hence the index less one.
            QCOMPARE(row.why, QStringLiteral("size %1 KB, limit 100 KB")
                                  .arg(DovecotFixture::wireSize(mailbox[row.number - 1]) / 1024));
            QByteArray bytes;
            QString error;
            QVERIFY2(run.store->messageBytes(row, &bytes, &error), qPrintable(error));
            // The kept copy has to match octet for octet. Dovecot's stored form is first brought
            // to CRLF line ends, the form the store hands out.
            QCOMPARE(bytes,
                     MessageText::toCrLf(DovecotFixture::storedForm(mailbox[row.number - 1])));
        }
        // No order is assumed for the store's rows, only which messages they name.
        std::sort(numbers.begin(), numbers.end());
        QCOMPARE(numbers, (QList<int>{1, 4}));
    }

    // Auto delete off: only the message the user picked goes; a second pick while the first
    // is under way is not taken.
    void deletionByHand()
    {
        const QList<QByteArray> mailbox{messageOfSize("Ann", "a", 300000),
                                        messageOfSize("Bob", "b", 500),
                                        messageOfSize("Carl", "c", 200000)};
        const QString user = newUser(mailbox);
        Run run(true);
        run.autoDelete = false;
        // The learned score learns the deletion by hand as spam, once QUIT committed it.
        QTemporaryDir learned;
        const QString model = learned.filePath(QStringLiteral("Learned.dat"));
        run.session.setPolicy({[&run] { return run.autoDelete; }, [&run] { return run.limit; },
                               run.store.get(), model});
        QVERIFY(prepare(run, user, 3));
        run.session.start();
        QVERIFY(run.listed());
        QVERIFY(run.settled());
        QCOMPARE(run.session.entries()->numbers(), (QList<int>{1, 2, 3}));
        run.session.deleteByHand(2);
        run.session.deleteByHand(3); // the copy of 2 is still on its way
        QVERIFY(waitFor([&] { return run.statuses.contains("OK message 2 deleted"); }));
        QVERIFY(run.settled());
        QCOMPARE(run.session.entries()->numbers(), (QList<int>{1, 3}));
        QCOMPARE(run.deleted(), QStringList{"OK message 2 deleted"});
        QVERIFY(run.end());
        QCOMPARE(run.notices, QList<int>{1});
        QCOMPARE(m_dovecot.messages(user),
                 (QList<QByteArray>{DovecotFixture::storedForm(mailbox[0]),
                                    DovecotFixture::storedForm(mailbox[2])}));
        const QList<DeletedRow> rows = run.store->rows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].number, 2);
        QCOMPARE(rows[0].flow, DeletionFlow::ByHand);
        QCOMPARE(rows[0].why, QStringLiteral("deleted by hand in the session window"));
        QCOMPARE(rows[0].outcome, DeletedRow::Outcome::Deleted);
        LearnedModel m;
        QString error;
        QVERIFY2(LearnedScore::loadFile(model, &m, &error), qPrintable(error));
        QCOMPARE(m.spamMessages(), 1u);
        QCOMPARE(m.hamMessages(), 0u);
        const QByteArray stored = DovecotFixture::storedForm(mailbox[1]);
        QCOMPARE(m.learnedAs(HeaderTokens::fingerprint(HeaderBlock(stored))), 1);
    }

    // A preview: TOP n 6 into a cleared log, the header, the empty line and six body lines
    // between the markers; nothing is deleted.
    void preview()
    {
        QByteArray body;
        for (int i = 1; i <= 10; ++i)
            body += "line " + QByteArray::number(i) + "\r\n";
        const QByteArray message = "From: Ann\r\nSubject: Ten\r\n\r\n" + body;
        const QString user = newUser({Ann, message});
        Run run;
        run.autoDelete = false;
        QVERIFY(prepare(run, user, 2));
        run.session.start();
        QVERIFY(run.listed());
        QVERIFY(run.settled());
        run.session.preview(2);
        QCOMPARE(run.statuses.last(), QStringLiteral("Wait a moment, please"));
        QVERIFY(waitFor([&] {
            return run.session.activityLog().contains(QStringLiteral("Request Done Rq=8 Error=0"));
        }));
        const QStringList log = run.session.activityLog();
        QCOMPARE(log.value(0), QStringLiteral("> TOP 2 6"));
        QVERIFY(log.value(1).startsWith(QLatin1String("< +OK")));
        const qsizetype begin = log.indexOf(QStringLiteral("*** Message 2 begin ***"));
        const qsizetype end = log.indexOf(QStringLiteral("*** Message 2 end ***"));
        QCOMPARE(begin, 2);
        QVERIFY(end > begin);
        QStringList expected;
        const QList<QByteArray> lines = DovecotFixture::topReply(message, 6).split('\n');
        for (const QByteArray &line : lines) {
            if (line != ".\r" && !line.isEmpty())
                expected << QString::fromLatin1(line.chopped(1));
        }
        QCOMPARE(log.mid(begin + 1, end - begin - 1), expected);
        QVERIFY(expected.contains("line 6") && !expected.contains("line 7"));
        QVERIFY(run.end());
        QCOMPARE(m_dovecot.messages(user).size(), 2);
        QVERIFY(run.notices.isEmpty());
    }

    // UIDL answers that do not fit LIST or the first half: where any number may now name another
    // message, nothing is deleted by itself, and no entry shows another message's lines.
    void uidlDisagrees_data()
    {
        QTest::addColumn<QList<QByteArray>>("uidl");
        QTest::addColumn<QStringList>("captions");
        QTest::addColumn<bool>("changed");
        QTest::addColumn<QList<QByteArray>>("dele");
        const QByteArray a = uidOf(Ann);
        const QByteArray b = uidOf(Bob);
        const QStringList own{"No. 1 Size 0 KB From: Ann <ann@example.org> Subject: Hello",
                              "No. 2 Size 0 KB From: Bob <bob@example.org> Subject: Offer"};
        QTest::newRow("same ids") << QList<QByteArray>{"1 " + a, "2 " + b} << own << false
                                  << QList<QByteArray>{"DELE 1", "DELE 2"};
        QTest::newRow("a listed number without id")
            << QList<QByteArray>{"1 " + a} << QStringList{own[0], "No. 2 Size 0 KB  "} << true
            << QList<QByteArray>{};
        QTest::newRow("ids swapped")
            << QList<QByteArray>{"1 " + b, "2 " + a}
            << QStringList{"No. 1 Size 0 KB From: Bob <bob@example.org> Subject: Offer",
                           "No. 2 Size 0 KB From: Ann <ann@example.org> Subject: Hello"}
            << true << QList<QByteArray>{};
        QTest::newRow("an id the first half never saw")
            << QList<QByteArray>{"1 " + a, "2 fresh"} << QStringList{own[0], "No. 2 Size 0 KB  "}
            << true << QList<QByteArray>{};
        QTest::newRow("one number twice")
            << QList<QByteArray>{"1 " + a, "1 " + b, "2 " + b}
            << QStringList{"No. 1 Size 0 KB From: Bob <bob@example.org> Subject: Offer", own[1]}
            << true << QList<QByteArray>{};
        // A number past LIST's names no entry: the listed ones still pair.
        QTest::newRow("a number LIST does not have")
            << QList<QByteArray>{"1 " + a, "2 " + b, "3 " + uidOf(Carl)} << own << false
            << QList<QByteArray>{"DELE 1", "DELE 2"};
    }
    void uidlDisagrees()
    {
        QFETCH(QList<QByteArray>, uidl);
        QFETCH(QStringList, captions);
        QFETCH(bool, changed);
        QFETCH(QList<QByteArray>, dele);
        ScriptedServer server;
        server.setMailbox({Ann, Bob});
        server.on("UIDL", ScriptedServer::multi(uidl));
        QVERIFY(server.listen());
        Run run;
        run.session.setAccount(scriptedAccount(server), QStringLiteral("secret"));
        run.session.setMessages(recordsOf({Ann, Bob}));
        run.session.start();
        QVERIFY(run.listed());
        QCOMPARE(run.captions(), captions);
        QCOMPARE(run.session.mailboxChanged(), changed);
        QVERIFY(run.settled());
        QCOMPARE(deles(server), dele);
        if (changed)
            QVERIFY(run.statuses.contains("The mailbox changed since its headers were read: "
                                          "no automatic deletion"));
        QVERIFY(run.end());
        QCOMPARE(server.remaining().size(), 2 - dele.size());
        QCOMPARE(run.notices, dele.isEmpty() ? QList<int>{} : QList<int>{int(dele.size())});
    }

    // A message gone between the listing and its deletion, and a DELE the server refuses: that
    // message stays (not tried again), the others go; with the store, a message whose copy
    // cannot be fetched never gets its DELE, and its row says kept.
    void refusals_data()
    {
        QTest::addColumn<bool>("withStore");
        QTest::addColumn<QByteArray>("refused"); // the command answered -ERR
        QTest::addColumn<QList<QByteArray>>("dele");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QList<int>>("rows"); // rows, by message number, outcome Deleted
        QTest::newRow("gone before its copy")
            << true << QByteArray("RETR 2") << QList<QByteArray>{"DELE 1", "DELE 3"}
            << "Message 2 kept: no copy could be made" << QList<int>{1, 3};
        QTest::newRow("gone before its DELE, no store")
            << false << QByteArray("DELE 2") << QList<QByteArray>{"DELE 1", "DELE 2", "DELE 3"}
            << "Message 2 not deleted" << QList<int>{};
        QTest::newRow("-ERR to DELE, copy kept")
            << true << QByteArray("DELE 2") << QList<QByteArray>{"DELE 1", "DELE 2", "DELE 3"}
            << "Message 2 not deleted" << QList<int>{1, 3};
    }
    void refusals()
    {
        QFETCH(bool, withStore);
        QFETCH(QByteArray, refused);
        QFETCH(QList<QByteArray>, dele);
        QFETCH(QString, status);
        QFETCH(QList<int>, rows);
        ScriptedServer server;
        server.setMailbox({Ann, Bob, Carl});
        server.on(refused, ScriptedServer::err("no such message"));
        QVERIFY(server.listen());
        Run run(withStore);
        run.session.setAccount(scriptedAccount(server), QStringLiteral("secret"));
        run.session.setMessages(recordsOf({Ann, Bob, Carl}));
        run.session.start();
        QVERIFY(run.listed());
        QVERIFY(waitFor([&] { return run.session.entries()->numbers() == QList<int>{2}; }));
        QVERIFY(run.settled());
        QCOMPARE(run.session.entries()->numbers(), QList<int>{2});
        QCOMPARE(deles(server), dele);
        QVERIFY(run.statuses.contains(status));
        QCOMPARE(run.deleted(), (QStringList{"Message 1 deleted", "Message 3 deleted"}));
        QVERIFY(run.end());
        QCOMPARE(server.remaining(), QList<QByteArray>{Bob});
        QCOMPARE(run.notices, QList<int>{2});
        if (!withStore)
            return;
        QList<int> deleted;
        for (const DeletedRow &row : run.store->rows()) {
            if (row.outcome == DeletedRow::Outcome::Deleted)
                deleted << row.number;
            else
                QCOMPARE(row.number, 2); // refused DELE: its copy stays, marked kept
        }
        std::sort(deleted.begin(), deleted.end());
        QCOMPARE(deleted, rows);
        if (refused.startsWith("RETR"))
            QVERIFY(run.errors.value(0).startsWith("1 msgs kept: no copy could be made"));
    }

    // A reply cut short (the connection closes inside it): no DELE after it, nothing counted as
    // deleted, deletions already accepted are said to stay on the server, their rows kept.
    void cutReply_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<ScriptedServer::Reply>("reply");
        QTest::addColumn<QList<QByteArray>>("dele");
        QTest::addColumn<int>("accepted"); // DELEs the server took before the cut
        QTest::newRow("LIST") << QByteArray("LIST")
                              << ScriptedServer::closeAfter("+OK\r\n1 50\r\n2 5", 14)
                              << QList<QByteArray>{} << 0;
        QTest::newRow("UIDL") << QByteArray("UIDL")
                              << ScriptedServer::closeAfter("+OK\r\n1 abc\r\n2 d", 14)
                              << QList<QByteArray>{} << 0;
        QTest::newRow("copy of message 2")
            << QByteArray("RETR 2") << ScriptedServer::closeAfter("+OK\r\nFrom: Bob\r\n", 12)
            << QList<QByteArray>{"DELE 1"} << 1;
        QTest::newRow("DELE 2") << QByteArray("DELE 2")
                                << ScriptedServer::closeAfter("+OK marked\r\n", 3)
                                << QList<QByteArray>{"DELE 1", "DELE 2"} << 1;
    }
    void cutReply()
    {
        QFETCH(QByteArray, command);
        QFETCH(ScriptedServer::Reply, reply);
        QFETCH(QList<QByteArray>, dele);
        QFETCH(int, accepted);
        ScriptedServer server;
        server.setMailbox({Ann, Bob, Carl});
        server.on(command, reply);
        QVERIFY(server.listen());
        Run run(true);
        run.session.setAccount(scriptedAccount(server), QStringLiteral("secret"));
        run.session.setMessages(recordsOf({Ann, Bob, Carl}));
        run.session.start();
        QVERIFY(waitFor([&] { return server.commands().contains(command); }));
        QVERIFY(waitFor([&] { return !run.session.requestClient()->connected(); }));
        QVERIFY(run.settled());
        QCOMPARE(deles(server), dele);
        QCOMPARE(run.deleted().size(), accepted);
        QVERIFY(run.end());
        QCOMPARE(server.committedQuits(), 0);
        QCOMPARE(server.remaining().size(), 3);
        QVERIFY(run.notices.isEmpty());
        if (accepted > 0) {
            QVERIFY2(run.errors.contains(QStringLiteral(
                         "The deleted messages were not removed from the server (the "
                         "connection was lost): 1 message stays in the mailbox.")),
                     qPrintable(run.errors.join('|')));
        }
        for (const DeletedRow &row : run.store->rows())
            QCOMPARE(row.outcome, DeletedRow::Outcome::Kept);
    }

    // The rows an earlier session left "pending" or "unknown" for this mailbox are settled by
    // this session's UIDL before it deletes anything: an id still listed is "kept", one no
    // longer listed "deleted"; a mailbox's rows elsewhere are left alone.
    void earlierRowsSettledByTheListing()
    {
        ScriptedServer server;
        server.setMailbox({Ann, Bob});
        QVERIFY(server.listen());
        Run run(true);
        run.autoDelete = false;
        QString error;
        const qint64 earlier = run.store->beginRun(&error);
        QVERIFY2(earlier != 0, qPrintable(error));
        const auto row = [&](const QString &host, const QByteArray &raw, int number,
                             DeletedRow::Outcome outcome) {
            KeptMessage m;
            m.why = QStringLiteral("size 1 KB, limit 0 KB");
            m.number = number;
            m.uidl = uidOf(raw);
            const qint64 id = run.store->logWithoutCopy(earlier, DeletionFlow::BySize,
                                                        {QString(), host, "user"}, m, &error);
            if (id != 0 && outcome != DeletedRow::Outcome::Pending)
                run.store->setOutcome({id}, outcome, &error);
            return id;
        };
        const qint64 gone = row(server.hostText(), Carl, 3, DeletedRow::Outcome::Unknown);
        const qint64 still = row(server.hostText(), Bob, 2, DeletedRow::Outcome::Pending);
        const qint64 elsewhere = row("127.0.0.1:1", Carl, 3, DeletedRow::Outcome::Unknown);
        QVERIFY(gone != 0 && still != 0 && elsewhere != 0);
        run.session.setAccount(scriptedAccount(server), QStringLiteral("secret"));
        run.session.setMessages(recordsOf({Ann, Bob}));
        run.session.start();
        QVERIFY(run.listed());
        QVERIFY(run.settled());
        QCOMPARE(run.store->row(gone)->outcome, DeletedRow::Outcome::Deleted);
        QCOMPARE(run.store->row(still)->outcome, DeletedRow::Outcome::Kept);
        QCOMPARE(run.store->row(elsewhere)->outcome, DeletedRow::Outcome::Unknown);
        QVERIFY(deles(server).isEmpty());
        QVERIFY(run.end());
    }

    // QUIT went out and no readable answer came: the deletions may or may not have been carried
    // out. Said so, no commit notice, the rows "unknown" (changed: "not removed from the server",
    // which the session could not know, and rows "kept").
    void answerToQuitLost_data()
    {
        QTest::addColumn<ScriptedServer::Reply>("reply");
        QTest::newRow("closed without an answer") << ScriptedServer::close();
        QTest::newRow("garbage") << ScriptedServer::raw("\x01\x02 garbage\r\n");
        QTest::newRow("cut inside +OK") << ScriptedServer::closeAfter("+OK bye\r\n", 3);
    }
    void answerToQuitLost()
    {
        QFETCH(ScriptedServer::Reply, reply);
        ScriptedServer server;
        server.setMailbox({Ann, Bob, Carl});
        server.on("QUIT", reply);
        QVERIFY(server.listen());
        Run run(true);
        run.session.setAccount(scriptedAccount(server), QStringLiteral("secret"));
        run.session.setMessages(recordsOf({Ann, Bob, Carl}));
        run.session.start();
        QVERIFY(waitFor([&] { return run.deleted().size() == 3; }));
        QVERIFY(run.settled());
        QVERIFY(run.end());
        QVERIFY(server.commands().contains("QUIT"));
        QVERIFY(run.notices.isEmpty());
        QCOMPARE(run.errors, QStringList{QStringLiteral("The answer to QUIT was lost: 3 "
                                                        "deletion(s) may or may not have been "
                                                        "carried out.")});
        const QList<DeletedRow> rows = run.store->rows();
        QCOMPARE(rows.size(), 3);
        for (const DeletedRow &row : rows)
            QCOMPARE(row.outcome, DeletedRow::Outcome::Unknown);
    }
};

QTEST_MAIN(TestSizeCleanSession)
#include "tst_sizecleansession.moc"
