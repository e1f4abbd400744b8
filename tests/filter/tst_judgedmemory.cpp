// The memory of messages judged clean: a repeated run reads only the headers it has not judged
// under the same list, with the texts and counts of a full scan; anything in doubt (a damaged
// memory, a listing that does not say plainly which message is which, a changed list) reads
// every header again. Against a real Dovecot (its own wire log counts the TOPs) and, for
// listings a real server does not give, the scripted server.
#include "accountsteps.h"
#include "cleantoend.h"
#include "dovecotfixture.h"
#include "rawpop3.h"
#include "scriptedserver.h"
#include "storefixture.h"

#include "filter/cleanrun.h"
#include "filter/cleanui.h"
#include "filter/judgedmemory.h"
#include "filter/spammerlist.h"
#include "pop3client.h"
#include "settings/accounts.h"
#include "settings/options.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace {

class CountingUi : public CleanUi
{
public:
    QStringList statuses;
    int progressMaximum = -1;
    int highestPosition = 0;
    int examined = 0;
    int judgedBefore = 0;
    int noUniqueIdsSaid = 0;
    int questions = 0;
    bool answer = true;
    void setStatus(const QString &t) override { statuses << t; }
    void setTooltip(const QString &) override {}
    void setProgressMinimum(int) override {}
    void setProgressMaximum(int v) override { progressMaximum = v; }
    void setProgressPosition(int v) override { highestPosition = std::max(highestPosition, v); }
    void showError(const QString &t) override { statuses << "error: " + t; }
    void showMessage(const QString &t) override { statuses << "message: " + t; }
    bool confirm(const QString &) override
    {
        ++questions;
        return answer;
    }
    void clearSenders() override {}
    void recordSender(const QByteArray &, const QByteArray &) override {}
    void showSendersList() override {}
    void betweenMessages() override {}
    void messageExamined(int, const MatchResult &, const QByteArray &) override { ++examined; }
    void messageJudgedBefore(int) override { ++judgedBefore; }
    void noUniqueIds() override { ++noUniqueIdsSaid; }
    QString joined() const { return statuses.join(QStringLiteral(" | ")); }
};

// The number goes into the subject, the Message-ID and the body, so messages with different
// numbers differ in content even when they share a sender.
QByteArray message(const QByteArray &from, int i)
{
    const QByteArray n = QByteArray::number(i);
    return "From: <" + from + ">\r\nTo: me@local\r\nSubject: Message " + n + "\r\nMessage-ID: <" +
           n + "@relay.example>\r\n\r\nBody " + n + "\r\n";
}

QByteArray friendly(int i)
{
    return message("friend" + QByteArray::number(i) + "@ok.example", i);
}

// The domain is the one init() puts into m_list, so under that list these are the messages a run
// deletes.
QByteArray spam(int i)
{
    return message("offers" + QByteArray::number(i) + "@bulk.example", i);
}

// The numbers of the "TOP n 0" commands, in the order sent.
QList<int> topNumbers(const QList<QByteArray> &commands)
{
    QList<int> numbers;
    for (const QByteArray &c : commands) {
        // The blank after TOP is part of the test, and the number is the second word: "TOP 12 0"
        // gives 12.
        if (c.startsWith("TOP "))
            numbers << c.split(' ').value(1).toInt();
    }
    return numbers;
}

// Both ends are included, so range(23, 25) gives 23, 24 and 25.
QList<int> range(int from, int to)
{
    QList<int> r;
    for (int i = from; i <= to; ++i)
        r << i;
    return r;
}

const QString kKey = QStringLiteral("test machine key");

} // namespace

class TestJudgedMemory : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void repeatedRunsReadOnlyNewHeaders();
    void rescanReadsEveryHeader();
    void anotherClientsDeletionCostsNoRead();
    void accountDeletionDropsTheMemory();
    void damagedMemoryMeansAFullScan_data();
    void damagedMemoryMeansAFullScan();

    void listingInDoubtReadsTheHeaders_data();
    void listingInDoubtReadsTheHeaders();
    void spamKeptByTheUserIsAskedAgain();
    void versionCoversWhatDecides();

private:
    // One run of the Dovecot user's mailbox; the TOP commands Dovecot's wire log holds for it.
    CleanRun::Result runDovecot(const QString &user, const SpammerList &list, const QString &path,
                                CountingUi *ui, QList<int> *tops, int *deleted = nullptr,
                                bool rescan = false);
    bool addDovecotUser(const QString &user, const QList<QByteArray> &messages);
    QString storeAccount(const QString &name, const QString &user);

    // The lambda is called on the spot to build the options. rawlog_dir = %h puts the session logs
    // into the user's home folder, which is where runDovecot() looks for its *.in files.
    DovecotFixture m_dovecot{[] {
        DovecotFixture::Options o;
        o.extraConfig = "rawlog_dir = %h\n";
        return o;
    }()};
    std::unique_ptr<StoreFixture> m_store;
    SpammerList m_list;
};

void TestJudgedMemory::initTestCase()
{
    QString error;
    QVERIFY2(m_dovecot.start(&error), qPrintable(error));
}

void TestJudgedMemory::init()
{
    // cleanup() has already destroyed the previous fixture by now. Without that, make_unique would
    // build the new one while the old one was still alive.
    m_store = std::make_unique<StoreFixture>();
    m_list.replaceAll({"bulk.example"});
}

void TestJudgedMemory::cleanup()
{
    m_store.reset();
}

// Messages are added in list order, and the tests rely on that: the first entry becomes message 1.
// The password is "pw-" and the user name, a pattern that storeAccount() and runDovecot() repeat
// and that has to change in all three together.
bool TestJudgedMemory::addDovecotUser(const QString &user, const QList<QByteArray> &messages)
{
    if (!m_dovecot.addUser(user, QStringLiteral("pw-") + user))
        return false;
    for (const QByteArray &m : messages) {
        if (!m_dovecot.addMessage(user, m))
            return false;
    }
    return true;
}

QString TestJudgedMemory::storeAccount(const QString &name, const QString &user)
{
    saveAccountNow(
        name,
        {QStringLiteral("127.0.0.1:%1").arg(m_dovecot.port()), user, QStringLiteral("pw-") + user},
        kKey);
    return Accounts::judgedFilePath(name);
}

CleanRun::Result TestJudgedMemory::runDovecot(const QString &user, const SpammerList &list,
                                              const QString &path, CountingUi *ui, QList<int> *tops,
                                              int *deleted, bool rescan)
{
    // The wire log of this session alone: the folder holds nothing else.
    QDir home(m_dovecot.home(user));
    for (const QString &f : home.entryList({QStringLiteral("*.in"), QStringLiteral("*.out")}))
        home.remove(f);

    Pop3Client client;
    client.setTimeout(20000);
    CleanRun run(client.session(), *ui);
    CleanAccount account;
    account.host = QStringLiteral("127.0.0.1:%1").arg(m_dovecot.port());
    account.user = user;
    account.password = QStringLiteral("pw-") + user;
    account.trust.caFile = m_dovecot.certificatePath();
    CleanOptions options;
    options.judgedPath = path;
    options.rescan = rescan;
    const CleanRun::Result result = cleanToEnd(run, account, list, options);
    if (deleted)
        *deleted = run.deletedCount();

    // Dovecot writes the log as the session ends: wait for the QUIT in it.
    QList<QByteArray> commands;
    const auto readLog = [&] {
        commands.clear();
        for (const QString &f : home.entryList({QStringLiteral("*.in")})) {
            QFile in(home.filePath(f));
            if (!in.open(QIODevice::ReadOnly))
                continue;
            // "1797949726.502623 TOP 1 0": each line after the time it came.
            for (const QByteArray &line : in.readAll().replace('\r', "").split('\n'))
                commands << line.mid(line.indexOf(' ') + 1);
        }
        return commands.contains("QUIT");
    };
    QDeadlineTimer deadline(10000);
    while (!readLog() && !deadline.hasExpired())
        QTest::qWait(20);
    *tops = topNumbers(commands);
    if (!commands.contains("QUIT"))
        tops->append(-1); // no whole log: no comparison can pass
    std::sort(tops->begin(), tops->end());
    return result;
}

// Four runs over one mailbox, each building on the file and the messages the one before it left:
// 24 messages less 2 spam leave 22, three arrive to make 25, one goes, and the changed list
// removes one more, leaving 23.
void TestJudgedMemory::repeatedRunsReadOnlyNewHeaders()
{
    const QString user = QStringLiteral("kept");
    // Spam at 6 and 15: their deletion moves every later message down in the next session.
    QList<QByteArray> messages;
    for (int i = 1; i <= 24; ++i)
        messages << (i == 6 || i == 15 ? spam(i) : friendly(i));
    QVERIFY(addDovecotUser(user, messages));
    const QString path = storeAccount(QStringLiteral("Home"), user);

    CountingUi first;
    QList<int> tops;
    int deleted = 0;
    QCOMPARE(runDovecot(user, m_list, path, &first, &tops, &deleted), CleanRun::Result::Completed);
    // No memory exists yet, so every header is read.
    QCOMPARE(tops, range(1, 24));
    QCOMPARE(deleted, 2);
    QVERIFY(QFile::exists(path));

    // New mail arrives at the end: a spam message and two others.
    QVERIFY(m_dovecot.addMessage(user, spam(25)));
    QVERIFY(m_dovecot.addMessage(user, friendly(26)));
    QVERIFY(m_dovecot.addMessage(user, friendly(27)));
    CountingUi second;
    QCOMPARE(runDovecot(user, m_list, path, &second, &tops, &deleted), CleanRun::Result::Completed);
    // The 22 clean messages now hold numbers 1 to 22, and the new ones 23 to 25. Old message 7 has
    // become 6 and old message 24 has become 22, so this passes only if the remembered messages
    // are recognised at their new numbers.
    QCOMPARE(tops, range(23, 25));
    QCOMPARE(deleted, 1);
    QVERIFY(!m_dovecot.messages(user).contains(DovecotFixture::storedForm(spam(25))));
    // Texts and counts of a full scan: the 22 judged before count as examined.
    QCOMPARE(second.judgedBefore, 22);
    QCOMPARE(second.examined, 3);
    QCOMPARE(second.progressMaximum, 25);
    QCOMPARE(second.highestPosition, 25);
    // Any count of new messages is accepted, while the total has to be 25, which includes the 22
    // whose headers were not read.
    QVERIFY2(
        !second.statuses
             .filter(QRegularExpression(QStringLiteral("^You have \\d+ new msg\\(s\\) of 25$")))
             .isEmpty(),
        qPrintable(second.joined()));
    QVERIFY2(second.statuses.contains(
                 QStringLiteral("message: Your mailbox is cleaned! 1 spam messages deleted!")),
             qPrintable(second.joined()));

    // An entry that names an old message: everything is judged again, and it goes.
    SpammerList changed;
    changed.replaceAll({"bulk.example", "friend3@ok.example"});
    CountingUi third;
    QCOMPARE(runDovecot(user, changed, path, &third, &tops, &deleted), CleanRun::Result::Completed);
    QCOMPARE(tops, range(1, 24));
    QCOMPARE(deleted, 1);
    QCOMPARE(third.judgedBefore, 0);
    QVERIFY(!m_dovecot.messages(user).contains(DovecotFixture::storedForm(friendly(3))));

    // Under the changed list again, nothing is left to read.
    CountingUi fourth;
    QCOMPARE(runDovecot(user, changed, path, &fourth, &tops, &deleted),
             CleanRun::Result::Completed);
    // An empty list here means that a complete log held no TOP, since a log without QUIT would
    // have added -1.
    QCOMPARE(tops, QList<int>{});
    QCOMPARE(deleted, 0);
    QCOMPARE(fourth.judgedBefore, 23);
    QCOMPARE(fourth.progressMaximum, 23);
    QVERIFY2(fourth.statuses.contains(QStringLiteral("Done. 0 msgs deleted.")),
             qPrintable(fourth.joined()));
}

// A rescan reads every header however much is remembered, and leaves the memory renewed from
// what it judged, so the run after it reads nothing again.
void TestJudgedMemory::rescanReadsEveryHeader()
{
    const QString user = QStringLiteral("rescan");
    QList<QByteArray> messages;
    for (int i = 1; i <= 10; ++i)
        messages << (i == 4 ? spam(i) : friendly(i));
    QVERIFY(addDovecotUser(user, messages));
    const QString path = storeAccount(QStringLiteral("Rescan"), user);

    CountingUi first;
    QList<int> tops;
    int deleted = 0;
    QCOMPARE(runDovecot(user, m_list, path, &first, &tops, &deleted), CleanRun::Result::Completed);
    QCOMPARE(tops, range(1, 10));
    QCOMPARE(deleted, 1);

    QVERIFY(m_dovecot.addMessage(user, spam(11)));
    QVERIFY(m_dovecot.addMessage(user, friendly(12)));
    CountingUi second;
    QCOMPARE(runDovecot(user, m_list, path, &second, &tops, &deleted, true),
             CleanRun::Result::Completed);
    QCOMPARE(tops, range(1, 11));
    QCOMPARE(deleted, 1);
    QCOMPARE(second.judgedBefore, 0);
    QCOMPARE(second.examined, 11);
    QVERIFY(!m_dovecot.messages(user).contains(DovecotFixture::storedForm(spam(11))));

    // The memory the rescan wrote: the ten left are all known.
    CountingUi third;
    QCOMPARE(runDovecot(user, m_list, path, &third, &tops, &deleted), CleanRun::Result::Completed);
    QCOMPARE(tops, QList<int>{});
    QCOMPARE(deleted, 0);
    QCOMPARE(third.judgedBefore, 10);
}

void TestJudgedMemory::anotherClientsDeletionCostsNoRead()
{
    const QString user = QStringLiteral("phone");
    QList<QByteArray> messages;
    for (int i = 1; i <= 12; ++i)
        messages << friendly(i);
    QVERIFY(addDovecotUser(user, messages));
    const QString path = storeAccount(QStringLiteral("Phone"), user);
    CountingUi first;
    QList<int> tops;
    QCOMPARE(runDovecot(user, m_list, path, &first, &tops), CleanRun::Result::Completed);
    QCOMPARE(tops, range(1, 12));

    // Another client (a phone) deletes message 3: every later message moves down by one.
    {
        RawPop3 phone(m_dovecot.host(), m_dovecot.port());
        QVERIFY(phone.connected());
        QVERIFY(phone.line().startsWith("+OK"));
        QVERIFY(phone.command("USER " + user.toLatin1()).startsWith("+OK"));
        QVERIFY(phone.command("PASS pw-" + user.toLatin1()).startsWith("+OK"));
        QVERIFY(phone.command("DELE 3").startsWith("+OK"));
        QVERIFY(phone.command("QUIT").startsWith("+OK"));
    }
    QVERIFY(!m_dovecot.messages(user).contains(DovecotFixture::storedForm(friendly(3))));
    QVERIFY(m_dovecot.addMessage(user, spam(13)));

    // Only the new message is read, and it goes.
    CountingUi second;
    int deleted = 0;
    QCOMPARE(runDovecot(user, m_list, path, &second, &tops, &deleted), CleanRun::Result::Completed);
    QCOMPARE(tops, QList<int>{12});
    QCOMPARE(deleted, 1);
    QCOMPARE(second.judgedBefore, 11);
    QCOMPARE(second.noUniqueIdsSaid, 0);
    QVERIFY(!m_dovecot.messages(user).contains(DovecotFixture::storedForm(spam(13))));
}

// Two accounts share one mailbox but have a memory file each, so deleting the first can be seen to
// leave the second alone.
void TestJudgedMemory::accountDeletionDropsTheMemory()
{
    const QString user = QStringLiteral("gone");
    QVERIFY(addDovecotUser(user, {friendly(1), friendly(2), friendly(3)}));
    const QString path = storeAccount(QStringLiteral("Work"), user);
    const QString other = storeAccount(QStringLiteral("Other"), user);
    CountingUi ui;
    QList<int> tops;
    QCOMPARE(runDovecot(user, m_list, path, &ui, &tops), CleanRun::Result::Completed);
    QCOMPARE(runDovecot(user, m_list, other, &ui, &tops), CleanRun::Result::Completed);
    QVERIFY(QFile::exists(path));
    QVERIFY(QFile::exists(other));

    Accounts::deleteAccount(QStringLiteral("Work"));
    QVERIFY(!QFile::exists(path));
    QVERIFY(QFile::exists(other)); // another account keeps its own
    // An account made again under that name starts without a memory.
    QCOMPARE(storeAccount(QStringLiteral("Work"), user), path);
    CountingUi again;
    // The account has its old name and path again, and the mailbox still holds the same three
    // messages. Only the missing file makes this run read them all.
    QCOMPARE(runDovecot(user, m_list, path, &again, &tops), CleanRun::Result::Completed);
    QCOMPARE(tops, range(1, 3));

    // Removing all settings removes every account's memory.
    Options::uninstall();
    QVERIFY(!QFile::exists(path));
    QVERIFY(!QFile::exists(other));
}

// Each row names its own user, because the server lives through all rows and a shared mailbox
// would bring along messages from the row before. The damage function takes the bytes of a good
// memory and returns those to put in its place.
void TestJudgedMemory::damagedMemoryMeansAFullScan_data()
{
    QTest::addColumn<QString>("user");
    // The rows wrap their lambdas in exactly this type, as QTest matches a value to its column by
    // type and each bare lambda has a type of its own.
    QTest::addColumn<std::function<QByteArray(const QByteArray &)>>("damage");

    using Damage = std::function<QByteArray(const QByteArray &)>;
    QTest::newRow("one byte of an id changed")
        << QStringLiteral("dmg1") << Damage([](QByteArray b) {
               // The text searched for is three bytes long, so adding 4 lands on the second byte
               // after the blank, inside the id and not on the number.
               const qsizetype at = b.indexOf("\n3 ") + 4;
               // Choosing between two letters makes sure the byte really changes, even if it was
               // an x before.
               b[at] = b[at] == 'x' ? 'y' : 'x';
               return b;
           });
    QTest::newRow("a number changed") << QStringLiteral("dmg2") << Damage([](QByteArray b) {
        // The file keeps its length and its line layout; only the number in front of one id is
        // different.
        b.replace("\n2 ", "\n5 ");
        return b;
    });
    QTest::newRow("cut in half") << QStringLiteral("dmg3") << Damage([](const QByteArray &b) {
        return b.left(b.size() / 2);
    });
    // Nothing but the final byte is lost here, so every entry can still be read in full and only
    // the ending shows that the file is not whole.
    QTest::newRow("last line break missing")
        << QStringLiteral("dmg4") << Damage([](const QByteArray &b) { return b.chopped(1); });
    QTest::newRow("empty") << QStringLiteral("dmg5")
                           << Damage([](const QByteArray &) { return QByteArray(); });
    QTest::newRow("not a memory") << QStringLiteral("dmg6") << Damage([](const QByteArray &) {
        return QByteArray("[General]\nfoo=bar\n");
    });
    // Whole and valid, but written for another mailbox (the account now points elsewhere).
    QTest::newRow("another mailbox") << QStringLiteral("dmg7") << Damage();
}

// Builds a good memory of four clean messages, spoils it, adds a spam message and expects the next
// run to read all five headers. A third run then shows that the second has replaced the spoiled
// file with a usable one.
void TestJudgedMemory::damagedMemoryMeansAFullScan()
{
    QFETCH(QString, user);
    QFETCH(std::function<QByteArray(const QByteArray &)>, damage);
    QVERIFY(addDovecotUser(user, {friendly(1), friendly(2), friendly(3), friendly(4)}));
    const QString path = storeAccount(QStringLiteral("Mine"), user);
    CountingUi first;
    QList<int> tops;
    QCOMPARE(runDovecot(user, m_list, path, &first, &tops), CleanRun::Result::Completed);
    QCOMPARE(tops, range(1, 4));

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    // A row without a damage function gives an empty std::function, which tests as false and leads
    // to the case of the other mailbox.
    if (!damage) {
        // The same ids and version, but written for another user of the same host.
        QVERIFY(QFile::remove(path));
        // The ids are fetched from the server itself, so the memory written below names the real
        // messages. The host text and the list are also those of the next run, which leaves the
        // user name as the difference under test.
        Pop3Client client;
        client.Host = QStringLiteral("127.0.0.1:%1").arg(m_dovecot.port());
        client.UserId = user;
        client.Passwd = QStringLiteral("pw-") + user;
        TlsTrust trust;
        trust.caFile = m_dovecot.certificatePath();
        client.setTrust(trust);
        client.Connect();
        QVERIFY(client.Login());
        client.CountNewMessages();
        QMap<int, qint64> sizes;
        QMap<int, QByteArray> ids;
        client.ListSizesAndIds(&sizes, &ids);
        client.Quit();
        // The listing goes from number to id, while the memory goes from id to number, so the
        // pairs are turned round.
        QHash<QByteArray, int> memory;
        for (auto it = ids.cbegin(); it != ids.cend(); ++it)
            memory.insert(it.value(), it.key());
        QString error;
        QVERIFY2(JudgedMemory::save(path, client.Host, QStringLiteral("someone-else"),
                                    JudgedMemory::version(m_list, nullptr, {}), memory, &error),
                 qPrintable(error));
    } else {
        const QByteArray after = damage(before);
        // Guards against a damage function that found nothing to change: the file would then still
        // be good, and the row would say nothing about damage.
        QVERIFY(after != before);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(after);
        // Closing writes out what is still buffered, so the run below finds the damaged content
        // complete on disk.
        file.close();
    }

    // Becomes message 5. It gives the run something to delete, so the test also sees that judging
    // still works after the memory has been turned down.
    QVERIFY(m_dovecot.addMessage(user, spam(5)));
    CountingUi second;
    int deleted = 0;
    QCOMPARE(runDovecot(user, m_list, path, &second, &tops, &deleted), CleanRun::Result::Completed);
    QCOMPARE(tops, range(1, 5));
    QCOMPARE(second.judgedBefore, 0);
    QCOMPARE(deleted, 1);

    // The run wrote a whole memory again: the next one reads nothing.
    CountingUi third;
    QCOMPARE(runDovecot(user, m_list, path, &third, &tops), CleanRun::Result::Completed);
    QCOMPARE(tops, QList<int>{});
    // The spam message is gone, and the four clean ones are all known again.
    QCOMPARE(third.judgedBefore, 4);
}

// ---- listings a real server does not give ------------------------------------------------

void TestJudgedMemory::listingInDoubtReadsTheHeaders_data()
{
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<QByteArray>("command"); // the command whose answer is replaced
    // The answer, from the ids of the mailbox (1 to 5) and its sizes.
    QTest::addColumn<std::function<ScriptedServer::Reply(const QList<QByteArray> &ids,
                                                         const QList<QByteArray> &sizes)>>("reply");
    QTest::addColumn<QList<int>>("read");

    using Reply = ScriptedServer::Reply;
    using Make = std::function<Reply(const QList<QByteArray> &, const QList<QByteArray> &)>;
    const auto lines = [](const QList<QByteArray> &values, const QList<int> &numbers) {
        QList<QByteArray> out;
        for (int n : numbers)
            out << QByteArray::number(n) + ' ' + values[n - 1];
        return out;
    };
    // In step, the memory holds: only the new message 5 is read.
    QTest::newRow("in step, pipelined") << true << QByteArray() << Make() << QList<int>{5};
    QTest::newRow("in step, lockstep") << false << QByteArray() << Make() << QList<int>{5};
    QTest::newRow("UIDL refused") << true << QByteArray("UIDL")
                                  << Make([](const auto &, const auto &) {
                                         return ScriptedServer::err("not now");
                                     })
                                  << range(1, 5);
    QTest::newRow("one id given twice")
        << true << QByteArray("UIDL") << Make([lines](QList<QByteArray> ids, const auto &) {
               ids[4] = ids[1];
               return ScriptedServer::multi(lines(ids, range(1, 5)));
           })
        << range(1, 5);
    QTest::newRow("a number listed twice")
        << true << QByteArray("UIDL") << Make([lines](QList<QByteArray> ids, const auto &) {
               ids << "another";
               QList<QByteArray> l = lines(ids, range(1, 5));
               l.insert(2, "2 another");
               return ScriptedServer::multi(l);
           })
        << range(1, 5);
    // A listing that disagrees with STAT's count: no number can be trusted, the session ends
    // there without QUIT (read empty: nothing is read, nothing deleted).
    QTest::newRow("UIDL leaves one out")
        << true << QByteArray("UIDL") << Make([lines](const QList<QByteArray> &ids, const auto &) {
               return ScriptedServer::multi(lines(ids, {1, 2, 3, 5}));
           })
        << QList<int>{};
    QTest::newRow("LIST leaves one out")
        << true << QByteArray("LIST")
        << Make([lines](const auto &, const QList<QByteArray> &sizes) {
               return ScriptedServer::multi(lines(sizes, {1, 2, 4, 5}));
           })
        << QList<int>{};
    // Each id once, two judged messages at each other's number: each is known by its id.
    QTest::newRow("two ids swapped")
        << true << QByteArray("UIDL") << Make([lines](QList<QByteArray> ids, const auto &) {
               std::swap(ids[0], ids[2]);
               return ScriptedServer::multi(lines(ids, range(1, 5)));
           })
        << QList<int>{5};
}

void TestJudgedMemory::listingInDoubtReadsTheHeaders()
{
    QFETCH(bool, pipelining);
    QFETCH(QByteArray, command);
    QFETCH(
        std::function<ScriptedServer::Reply(const QList<QByteArray> &, const QList<QByteArray> &)>,
        reply);
    QFETCH(QList<int>, read);

    ScriptedServer server;
    server.setCapabilities(pipelining ? QList<QByteArray>{"USER", "TOP", "UIDL", "PIPELINING"}
                                      : QList<QByteArray>{"USER", "TOP", "UIDL"});
    QList<QByteArray> mailbox{friendly(1), friendly(2), friendly(3), friendly(4)};
    server.setMailbox(mailbox);
    QVERIFY(server.listen());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("memory.judged"));

    Pop3Client client;
    client.setTimeout(5000);
    CountingUi ui;
    CleanRun run(client.session(), ui);
    CleanAccount account;
    account.host = server.hostText();
    account.user = QStringLiteral("user");
    account.password = QStringLiteral("secret");
    CleanOptions options;
    options.judgedPath = path;
    QCOMPARE(cleanToEnd(run, account, m_list, options), CleanRun::Result::Completed);
    QCOMPARE(topNumbers(server.commands()), range(1, 4));

    mailbox << spam(5);
    server.setMailbox(mailbox);
    if (!command.isEmpty()) {
        QList<QByteArray> ids;
        QList<QByteArray> sizes;
        for (const QByteArray &m : mailbox) {
            ids << QCryptographicHash::hash(m, QCryptographicHash::Md5).toHex();
            sizes << QByteArray::number(ScriptedServer::crlf(m).size());
        }
        server.on(command, reply(ids, sizes));
    }
    const int before = int(server.commands().size());
    CountingUi second;
    CleanRun again(client.session(), second);
    if (read.isEmpty()) {
        const int quits = server.committedQuits();
        QCOMPARE(cleanToEnd(again, account, m_list, options), CleanRun::Result::EndedEarly);
        QCOMPARE(topNumbers(server.commands().mid(before)), QList<int>{});
        QVERIFY(!server.commands().mid(before).contains("QUIT"));
        QCOMPARE(server.committedQuits(), quits);
        QCOMPARE(again.deletedCount(), 0);
        QCOMPARE(server.remaining(), mailbox);
        return;
    }
    QCOMPARE(cleanToEnd(again, account, m_list, options), CleanRun::Result::Completed);
    QList<int> tops = topNumbers(server.commands().mid(before));
    std::sort(tops.begin(), tops.end());
    QCOMPARE(tops, read);
    // Whatever was read, the spam went and the counts are those of a full scan.
    QCOMPARE(again.deletedCount(), 1);
    QCOMPARE(server.remaining(), mailbox.mid(0, 4));
    QCOMPARE(second.progressMaximum, 5);
    QCOMPARE(second.judgedBefore + second.examined, 5);
    // Only a server without ids is said to cost a full read every time.
    const bool noIds = QByteArray(QTest::currentDataTag()) == "UIDL refused";
    QCOMPARE(second.noUniqueIdsSaid, noIds ? 1 : 0);
}

void TestJudgedMemory::spamKeptByTheUserIsAskedAgain()
{
    // The user keeps a spam message in the preview: a full scan would ask again, so the next
    // run reads it and asks again; the clean ones are not read.
    ScriptedServer server;
    server.setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
    server.setMailbox({friendly(1), spam(2), friendly(3)});
    QVERIFY(server.listen());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Pop3Client client;
    client.setTimeout(5000);
    CleanAccount account;
    account.host = server.hostText();
    account.user = QStringLiteral("user");
    account.password = QStringLiteral("secret");
    CleanOptions options;
    options.preview = true;
    options.judgedPath = dir.filePath(QStringLiteral("memory.judged"));

    for (int round = 1; round <= 2; ++round) {
        CountingUi ui;
        ui.answer = false;
        CleanRun run(client.session(), ui);
        const int before = int(server.commands().size());
        QCOMPARE(cleanToEnd(run, account, m_list, options), CleanRun::Result::Completed);
        QCOMPARE(ui.questions, 1);
        QCOMPARE(topNumbers(server.commands().mid(before)),
                 round == 1 ? range(1, 3) : QList<int>{2});
        QCOMPARE(server.remaining().size(), 3);
    }
}

void TestJudgedMemory::versionCoversWhatDecides()
{
    SpammerList list;
    list.replaceAll({"bulk.example", "*boss@bulk.example"});
    const QByteArray base = JudgedMemory::version(list, nullptr, {});
    QCOMPARE(JudgedMemory::version(list, nullptr, {}), base);

    SpammerList trustedChanged;
    trustedChanged.replaceAll({"bulk.example", "*chief@bulk.example"});
    QVERIFY(JudgedMemory::version(trustedChanged, nullptr, {}) != base);
    SpammerList joined; // two entries are not one entry of both texts
    joined.replaceAll({"bulk.example*boss@bulk.example"});
    QVERIFY(JudgedMemory::version(joined, nullptr, {}) != base);

    const RuleSet rules = RuleSet::parse({QStringLiteral("delete if subject matches /win/")});
    const RuleSet asking = RuleSet::parse({QStringLiteral("ask if subject matches /win/")});
    QCOMPARE(rules.size(), 1);
    QCOMPARE(asking.size(), 1);
    const QByteArray withRules = JudgedMemory::version(list, &rules, {});
    QVERIFY(withRules != base);
    QVERIFY(JudgedMemory::version(list, &asking, {}) != withRules);
    QVERIFY(JudgedMemory::version(list, &rules, "mx.example") != withRules);
    // The rule's whole text decides: another pattern, another field, another flag.
    for (const QString &edited : {QStringLiteral("delete if subject matches /prize/"),
                                  QStringLiteral("delete if from matches /win/"),
                                  QStringLiteral("delete if subject matches /win/ case")}) {
        const RuleSet other = RuleSet::parse({edited});
        QCOMPARE(other.size(), 1);
        QVERIFY2(JudgedMemory::version(list, &other, {}) != withRules, qPrintable(edited));
    }
    // A comment does not decide.
    const RuleSet commented =
        RuleSet::parse({QStringLiteral("delete if subject matches /win/ # prizes")});
    QCOMPARE(JudgedMemory::version(list, &commented, {}), withRules);
}

QTEST_GUILESS_MAIN(TestJudgedMemory)
#include "tst_judgedmemory.moc"
