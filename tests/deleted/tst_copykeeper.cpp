// The step before each DELE: what to fetch, the copy and its row, the messages kept for want of
// a copy, and the session's end, on a real store in a temporary folder.
#include "deleted/copykeeper.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

namespace {

// Drives a CopyKeeper over a real DeletedStore in a temporary folder, with server replies given as
// literal bytes, so no mail server is involved. The order under test is begin(), then keepCopy()
// or keepLogOnly() to stage each message, commit() to turn the batch into rows and name the
// messages that may be deleted, and finish() to record how the session ended. A message that
// cannot be staged or committed is counted as kept, with a reason for the report. Results are
// checked both through the keeper and in the store's rows and its new/ and tmp/ folders.
const DeletedAccount Account{QStringLiteral("Home"), QStringLiteral("mail.example"),
                             QStringLiteral("ann")};

// Builds a message with the fields the tests have in common; the number is what commit() later
// returns and what the kept reasons name. Tests that need a listed size or a unique id set it on
// the result.
KeptMessage details(int number)
{
    KeptMessage m;
    m.why = QStringLiteral("entry \"spam.example\"");
    m.entry = "spam.example";
    m.number = number;
    m.size = -1; // not listed: the copies below are checked for their header only
    return m;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and calls a slot ending in _data
// first to fill the table for the slot of the same name.
class TestCopyKeeper : public QObject
{
    Q_OBJECT
private slots:
    void fetchFor_data();
    void fetchFor();
    void copiesAreUnstuffedAndMarked();
    void anUnusableStoreKeepsEveryMessage();
    void aFailedCopyKeepsThatMessageOnly();
    void finishRecordsTheSessionsEnd_data();
    void finishRecordsTheSessionsEnd();
    void aFailedCommitKeepsTheWholeBatch();
    void aRebuiltIndexIsToldOnceInTheReport();
    void oneCauseIsSaidOnce();
    void theCopyMustBeTheMessageJudged_data();
    void theCopyMustBeTheMessageJudged();
    void settleTellsEarlierSessionsRows_data();
    void settleTellsEarlierSessionsRows();
};

// The copy against what was judged: the header fields of TOP n 0 (line ends aside; body text a
// server sent after the fields without an empty line is no field), and a whole copy's size
// against LIST's within line ends and stuffing dots.
void TestCopyKeeper::theCopyMustBeTheMessageJudged_data()
{
    QTest::addColumn<QByteArray>("judged"); // TOP n 0 reply body
    QTest::addColumn<QByteArray>("copy");   // RETR reply body
    QTest::addColumn<qint64>("listed");
    QTest::addColumn<bool>("cut");
    QTest::addColumn<bool>("same");
    // Both replies begin with the line feed that ends the server's status line and close with the
    // lone dot. Neither belongs to the message, so the sizes below leave them out.
    const QByteArray top = "\nFrom: a@spam.example\r\nSubject: win\r\n \tbig\r\n\r\n.\r\n";
    const QByteArray retr = "\nFrom: a@spam.example\r\nSubject: win\r\n \tbig\r\n\r\n"
                            "..dot\r\nbody\r\n.\r\n";
    // Counted per line with its CR LF: 22 + 14 + 7 + 2 for the header and the empty line, then 6
    // for ".dot" and 6 for "body", which makes 57.
    const qint64 crlf = 57; // the message as LIST counts it: CR LF, stuffing undone
    QTest::newRow("the same") << top << retr << crlf << false << true;
    // The message has six lines, so a server that counts bare LF lists 51. One that counts the
    // single stuffing dot lists 58. Both must pass as the same message.
    QTest::newRow("LF counted") << top << retr << crlf - 6 << false << true;
    QTest::newRow("stuffing counted") << top << retr << crlf + 1 << false << true;
    // Here the copy itself has bare line feeds and is 51 bytes long against a listing of 57, and
    // its header must still match a judged header that has CR LF.
    QTest::newRow("LF line ends on RETR")
        << top << QByteArray(retr).replace("\r\n", "\n") << crlf << false << true;
    QTest::newRow("size not listed") << top << retr << qint64(-1) << false << true;
    QTest::newRow("nothing judged") << QByteArray() << retr << crlf << false << true;
    // With no empty line to end the header, "body text" directly follows the fields. Were it
    // compared as a field or a continuation, the good copy would be refused.
    QTest::newRow("top without empty line")
        << QByteArray("\nFrom: a@spam.example\r\nSubject: win\r\n \tbig\r\nbody text\r\n.\r\n")
        << retr << crlf << false << true;
    QTest::newRow("another sender")
        << top << QByteArray(retr).replace("a@spam", "b@spam") << crlf << false << false;
    // The size is left unlisted in this row and the next, so only the header comparison can refuse
    // the copy.
    QTest::newRow("a field more") << top << QByteArray(retr).replace("\nFrom", "\nX-A: 1\r\nFrom")
                                  << qint64(-1) << false << false;
    QTest::newRow("a continuation less")
        << top << QByteArray(retr).replace(" \tbig\r\n", "") << qint64(-1) << false << false;
    QTest::newRow("listed much larger") << top << retr << qint64(300000) << false << false;
    // 37 is below even the 51 bytes of the LF count, so no way of counting line ends explains it.
    QTest::newRow("listed smaller") << top << retr << crlf - 20 << false << false;
    // A cut copy is shorter than the message by design, so its size proves nothing. The header is
    // still compared, as the next row shows.
    QTest::newRow("cut copy: size not checked") << top << retr << qint64(300000) << true << true;
    QTest::newRow("cut copy of another")
        << top << QByteArray(retr).replace("win", "lose") << qint64(300000) << true << false;
}

void TestCopyKeeper::theCopyMustBeTheMessageJudged()
{
    QFETCH(QByteArray, judged);
    QFETCH(QByteArray, copy);
    QFETCH(qint64, listed);
    QFETCH(bool, cut);
    QFETCH(bool, same);
    QTemporaryDir temp;
    DeletedStore store(temp.path());
    CopyKeeper keeper(DeletionFlow::CliClean, Account, BinSettings(), true, &store);
    QVERIFY(keeper.begin());
    KeptMessage m = details(7);
    m.size = listed;
    const CopyKeeper::Fetch fetch = cut ? CopyKeeper::Fetch::Cut : CopyKeeper::Fetch::Whole;
    QCOMPARE(keeper.keepCopy(m, copy, fetch, judged), same);
    // A refused copy must not stay staged, or the next commit() would return its number and the
    // message would be deleted without a matching copy.
    QCOMPARE(keeper.staged(), same ? 1 : 0);
    QCOMPARE(keeper.keptCount(), same ? 0 : 1);
    if (!same)
        QCOMPARE(keeper.keptReasons(),
                 QStringList{QStringLiteral("the server sent a different message for 7")});
}

Q_DECLARE_METATYPE(DeletedRow::Outcome)
Q_DECLARE_METATYPE(CopyKeeper::Ids)

void TestCopyKeeper::settleTellsEarlierSessionsRows_data()
{
    QTest::addColumn<DeletedRow::Outcome>("left");  // how the earlier session left its row
    // The test lists the ids "a" and "b", so a row with "b" is still on the server and one with
    // "z" is gone.
    QTest::addColumn<QByteArray>("uidl");           // the row's unique id
    QTest::addColumn<CopyKeeper::Ids>("kind");      // what this session's listing gives
    QTest::addColumn<DeletedRow::Outcome>("after"); // the row once settled
    using O = DeletedRow::Outcome;
    using I = CopyKeeper::Ids;
    QTest::newRow("pending, still listed") << O::Pending << QByteArray("b") << I::Listed << O::Kept;
    QTest::newRow("unknown, still listed") << O::Unknown << QByteArray("b") << I::Listed << O::Kept;
    QTest::newRow("unknown, gone") << O::Unknown << QByteArray("z") << I::Listed << O::Deleted;
    QTest::newRow("pending, gone") << O::Pending << QByteArray("z") << I::Listed << O::Deleted;
    // The id "b" is in the list handed over here too, yet the row becomes Deleted: for an empty
    // mailbox the kind decides, not the ids.
    QTest::newRow("pending, mailbox empty")
        << O::Pending << QByteArray("b") << I::Empty << O::Deleted;
    // Without an id the row can't be looked up in the listing, so its end can't be told and it
    // moves from Pending to Unknown.
    QTest::newRow("pending, no id recorded")
        << O::Pending << QByteArray() << I::Listed << O::Unknown;
    QTest::newRow("unknown, no ids listed")
        << O::Unknown << QByteArray("b") << I::None << O::Unknown;
    // Kept and Deleted are final. Both rows carry an id that would give the opposite outcome if
    // settle() looked at them again.
    QTest::newRow("kept already") << O::Kept << QByteArray("z") << I::Listed << O::Kept;
    QTest::newRow("deleted already") << O::Deleted << QByteArray("b") << I::Listed << O::Deleted;
}

// A session settles the rows that earlier sessions on its mailbox left pending or unknown, by
// its listing; its own rows, still waiting for its QUIT, are left alone (a message it marked is
// no longer listed, yet not deleted), and so are other mailboxes' rows.
void TestCopyKeeper::settleTellsEarlierSessionsRows()
{
    QFETCH(DeletedRow::Outcome, left);
    QFETCH(QByteArray, uidl);
    QFETCH(CopyKeeper::Ids, kind);
    QTemporaryDir temp;
    DeletedStore store(temp.path());
    // Shares the user name with Account and differs in host, so matching rows by user alone would
    // wrongly settle this mailbox's row.
    const DeletedAccount elsewhere{QString(), QStringLiteral("other.example"), Account.user};
    qint64 earlierRow = 0;
    qint64 otherRow = 0;
    // Plays one earlier session per mailbox, each leaving a single committed row in the same
    // store. Copies are switched off since only the rows matter here.
    for (const DeletedAccount &account : {Account, elsewhere}) {
        CopyKeeper earlier(DeletionFlow::CliClean, account, BinSettings(), false, &store);
        QVERIFY(earlier.begin());
        KeptMessage m = details(1);
        m.uidl = uidl;
        QVERIFY(earlier.keepLogOnly(m));
        QCOMPARE(earlier.commit(), QList<int>{1});
        (account.host == Account.host ? earlierRow : otherRow) = earlier.rowIds().first();
        // Rows are Pending from commit() on, so leaving out finish() gives the state of a session
        // that broke off before recording its end.
        if (left != DeletedRow::Outcome::Pending)
            earlier.finish(left, {});
    }
    CopyKeeper now(DeletionFlow::CliClean, Account, BinSettings(), false, &store);
    QVERIFY(now.begin());
    KeptMessage own = details(2);
    // This id is missing from the list given to settle(), so the row would turn Deleted if the
    // session's own rows were not left out.
    own.uidl = "own";
    QVERIFY(now.keepLogOnly(own));
    QCOMPARE(now.commit(), QList<int>{2});
    now.settle({"a", "b"}, kind);
    QFETCH(DeletedRow::Outcome, after);
    QCOMPARE(store.row(earlierRow)->outcome, after);
    QCOMPARE(store.row(otherRow)->outcome, left);
    QCOMPARE(store.row(now.rowIds().first())->outcome, DeletedRow::Outcome::Pending);
}

// Copies that fail for one cause are named once, by their folder, not once per file name.
void TestCopyKeeper::oneCauseIsSaidOnce()
{
    QTemporaryDir temp;
    DeletedStore store(temp.path());
    CopyKeeper keeper(DeletionFlow::CliClean, Account, BinSettings(), true, &store);
    QVERIFY(keeper.begin());
    struct rlimit old = {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Only the soft limit is lowered, which lets the process raise it again afterwards. With 8
    // bytes allowed per file, neither message below can be written in full.
    struct rlimit tiny = old;
    tiny.rlim_cur = 8;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // The results are stored and checked only after the limit is restored. QVERIFY returns from
    // the test on failure, which would leave the limit in force for the whole process and the
    // tests that follow.
    const bool first =
        keeper.keepCopy(details(1), "\nSubject: a\r\n\r\nbody\r\n.\r\n", CopyKeeper::Fetch::Whole);
    const bool second =
        keeper.keepCopy(details(2), "\nSubject: b\r\n\r\nbody\r\n.\r\n", CopyKeeper::Fetch::Whole);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &old), 0);
    QVERIFY(!first && !second);
    QCOMPARE(keeper.keptCount(), 2);
    // Two messages are kept but one reason is listed. The reason names the store's folder, because
    // a file name would differ for each copy and defeat the merging of equal texts.
    QCOMPARE(keeper.keptReasons().size(), 1);
    QVERIFY2(keeper.keptReasons().first().contains(QStringLiteral("a copy in ") + store.folder()),
             qPrintable(keeper.keptReasons().first()));
    QVERIFY2(keeper.keptReasons().first().contains(QStringLiteral("File too large")),
             qPrintable(keeper.keptReasons().first()));
}

// The run that opens a store whose index was lost says so in its end-of-run report (the hook
// the window and the terminal show); the next run does not.
void TestCopyKeeper::aRebuiltIndexIsToldOnceInTheReport()
{
    QTemporaryDir temp;
    {
        // The block closes this store before its index file is removed below, so that the next
        // store has to open the folder afresh.
        DeletedStore store(temp.path());
        CopyKeeper keeper(DeletionFlow::BySender, Account, BinSettings(), true, &store);
        QVERIFY(keeper.begin());
        QVERIFY(keeper.keepCopy(details(1), "\nSubject: a\r\n\r\nbody\r\n.\r\n",
                                CopyKeeper::Fetch::Whole));
        QCOMPARE(keeper.commit(), QList<int>{1});
        keeper.finish(true);
        // A new folder has no index either, but no copies, so nothing was lost and nothing is
        // reported.
        QCOMPARE(keeper.keptReport(), QString());
    }
    QVERIFY(QFile::remove(temp.filePath(QStringLiteral("index.sqlite"))));
    {
        DeletedStore store(temp.path());
        CopyKeeper keeper(DeletionFlow::BySender, Account, BinSettings(), true, &store);
        QVERIFY(keeper.begin());
        keeper.finish(true);
        QVERIFY2(keeper.keptReport().contains(QStringLiteral("was missing or empty while 1 "
                                                             "copy remained")),
                 qPrintable(keeper.keptReport()));
        // The row is rebuilt from the copy left in the folder. Its outcome is Recovered, as the
        // Deleted recorded by the first run went with the index.
        QCOMPARE(store.rows().size(), 1);
        QCOMPARE(store.rows().first().outcome, DeletedRow::Outcome::Recovered);
    }
    DeletedStore store(temp.path());
    CopyKeeper keeper(DeletionFlow::BySender, Account, BinSettings(), true, &store);
    QVERIFY(keeper.begin());
    keeper.finish(true);
    QCOMPARE(keeper.keptReport(), QString());
}

void TestCopyKeeper::fetchFor_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("small") << qint64(10) << QByteArray("RETR 7");
    // The limit with default settings is 2048 * 1024 = 2097152 bytes and is inclusive; one byte
    // more switches to TOP with 200 lines. An unknown size counts as too large, so a huge message
    // is never fetched whole by surprise.
    QTest::newRow("at the limit") << qint64(2048 * 1024) << QByteArray("RETR 7");
    QTest::newRow("over the limit") << qint64(2048 * 1024 + 1) << QByteArray("TOP 7 200");
    QTest::newRow("size unknown") << qint64(-1) << QByteArray("TOP 7 200");
}

void TestCopyKeeper::fetchFor()
{
    QFETCH(qint64, size);
    QFETCH(QByteArray, command);
    QTemporaryDir temp;
    DeletedStore store(temp.path());
    CopyKeeper keeper(DeletionFlow::BySender, Account, BinSettings(), true, &store);
    // Choosing the command needs no begin(): it depends on the message's number and size and on
    // the settings.
    QCOMPARE(keeper.fetchCommand(7, size), command);
}

void TestCopyKeeper::copiesAreUnstuffedAndMarked()
{
    QTemporaryDir temp;
    DeletedStore store(temp.path());
    CopyKeeper keeper(DeletionFlow::BySize, Account, BinSettings(), true, &store);
    QVERIFY2(keeper.begin(), qPrintable(keeper.problem()));
    QVERIFY(keeper.keepCopy(details(1), "\nSubject: a\r\n\r\n..dot\r\n.\r\n",
                            CopyKeeper::Fetch::Whole));
    QVERIFY(
        keeper.keepCopy(details(2), "\nSubject: b\r\n\r\nfirst\r\n.\r\n", CopyKeeper::Fetch::Cut));
    // Staged only: no row, no file in new/ until the batch commits.
    QVERIFY(keeper.rowIds().isEmpty());
    QVERIFY(store.rows().isEmpty());
    QCOMPARE(QDir(temp.path() + "/new").entryList(QDir::Files), QStringList());
    // commit() returns the numbers in the order they were staged. Only these may be sent a DELE,
    // since only they now have a row.
    QCOMPARE(keeper.commit(), (QList<int>{1, 2}));
    QCOMPARE(keeper.rowIds().size(), 2);
    QCOMPARE(QDir(temp.path() + "/new").entryList(QDir::Files).size(), 2);
    QCOMPARE(QDir(temp.path() + "/tmp").entryList(QDir::Files), QStringList());
    const DeletedRow whole = *store.row(keeper.rowIds()[0]);
    const DeletedRow cut = *store.row(keeper.rowIds()[1]);
    QByteArray bytes;
    QString error;
    QVERIFY(store.messageBytes(whole, &bytes, &error));
    // The status line's end and the closing dot are gone, and "..dot" has lost its stuffing dot.
    QCOMPARE(bytes, QByteArray("Subject: a\r\n\r\n.dot\r\n"));
    QCOMPARE(whole.copy, DeletedRow::Copy::Whole);
    QCOMPARE(cut.copy, DeletedRow::Copy::Cut);
    QCOMPARE(whole.run, keeper.run());
    QCOMPARE(cut.flow, DeletionFlow::BySize);
    QCOMPARE(keeper.keptCount(), 0);
    QCOMPARE(keeper.keptReport(), QString());
}

void TestCopyKeeper::anUnusableStoreKeepsEveryMessage()
{
    QTemporaryDir temp;
    // A plain file stands where the store's path needs a folder, so creating "file/Deleted" fails
    // whatever rights the test runs with.
    QFile blocker(temp.filePath(QStringLiteral("file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    DeletedStore store(temp.filePath(QStringLiteral("file/Deleted")));
    // Log-only mode must refuse as well: without a store there is no row, and a message must not
    // be deleted without a record.
    for (bool copies : {true, false}) {
        CopyKeeper keeper(DeletionFlow::BySender, Account, BinSettings(), copies, &store);
        QVERIFY(!keeper.begin());
        QVERIFY(keeper.problem().contains(QLatin1String("Cannot create")));
        if (copies) {
            QVERIFY(!keeper.keepCopy(details(1), "\nA: b\r\n\r\n.\r\n", CopyKeeper::Fetch::Whole));
            QVERIFY(!keeper.keepCopy(details(2), "\nA: b\r\n\r\n.\r\n", CopyKeeper::Fetch::Whole));
        } else {
            QVERIFY(!keeper.keepLogOnly(details(1)));
            QVERIFY(!keeper.keepLogOnly(details(2)));
        }
        QCOMPARE(keeper.keptCount(), 2);
        // Both messages fail for the cause begin() already found, so it is listed once although
        // the count is 2.
        QCOMPARE(keeper.keptReasons(), QStringList{keeper.problem()});
        QVERIFY(
            keeper.keptReport().startsWith(QLatin1String("2 msgs kept: no copy could be made (")));
    }
}

void TestCopyKeeper::aFailedCopyKeepsThatMessageOnly()
{
    QTemporaryDir temp;
    DeletedStore store(temp.path());
    CopyKeeper keeper(DeletionFlow::CliClean, Account, BinSettings(), true, &store);
    QVERIFY(keeper.begin());
    keeper.copyFailed(1, QStringLiteral("The server refused RETR 1"));
    QVERIFY(keeper.keepCopy(details(2), "\nA: b\r\n\r\n.\r\n", CopyKeeper::Fetch::Whole));
    // The text is word for word that of message 1, so the report counts two messages but gives one
    // reason. Message 2, staged between the failures, is still committed.
    keeper.copyFailed(3, QStringLiteral("The server refused RETR 1"));
    QCOMPARE(keeper.commit(), QList<int>{2});
    QCOMPARE(keeper.keptCount(), 2);
    QCOMPARE(keeper.keptReport(),
             QStringLiteral("2 msgs kept: no copy could be made (The server refused RETR 1)"));
    QCOMPARE(keeper.rowIds().size(), 1);
}

void TestCopyKeeper::finishRecordsTheSessionsEnd_data()
{
    QTest::addColumn<bool>("committed");
    QTest::addColumn<int>("outcome");
    QTest::newRow("QUIT accepted") << true << int(DeletedRow::Outcome::Deleted);
    QTest::newRow("ended without QUIT") << false << int(DeletedRow::Outcome::Kept);
}

void TestCopyKeeper::finishRecordsTheSessionsEnd()
{
    QFETCH(bool, committed);
    QFETCH(int, outcome);
    QTemporaryDir temp;
    DeletedStore store(temp.path());
    BinSettings settings;
    // Retention removes the copy's file but not its row, so the outcome can still be read after
    // finish(), along with the copyRemoved mark.
    settings.totalSizeMb = 0; // the retention after the run removes every copy
    CopyKeeper keeper(DeletionFlow::BySender, Account, settings, true, &store);
    QVERIFY(keeper.begin());
    QVERIFY(keeper.keepCopy(details(1), "\nA: b\r\n\r\n.\r\n", CopyKeeper::Fetch::Whole));
    // A keeper that makes copies also accepts a log-only message; both kinds commit in one batch
    // and get the same outcome at the end.
    QVERIFY(keeper.keepLogOnly(details(2)));
    QCOMPARE(keeper.commit(), (QList<int>{1, 2}));
    // Staged after the last commit: no DELE went out for it, so finish() leaves no trace of it.
    QVERIFY(keeper.keepCopy(details(3), "\nA: c\r\n\r\n.\r\n", CopyKeeper::Fetch::Whole));
    QCOMPARE(int(store.row(keeper.rowIds()[0])->outcome), int(DeletedRow::Outcome::Pending));
    keeper.finish(committed);
    for (qint64 id : keeper.rowIds())
        QCOMPARE(int(store.row(id)->outcome), outcome);
    // Two rows, not three: message 3 was never committed. Its staged file must be gone from tmp/
    // too, as checked below.
    QCOMPARE(store.rows().size(), 2);
    QVERIFY(store.row(keeper.rowIds()[0])->copyRemoved);
    QCOMPARE(QDir(temp.path() + "/tmp").entryList(QDir::Files), QStringList());
}

void TestCopyKeeper::aFailedCommitKeepsTheWholeBatch()
{
    QTemporaryDir temp;
    DeletedStore store(temp.path());
    CopyKeeper keeper(DeletionFlow::BySender, Account, BinSettings(), true, &store);
    QVERIFY(keeper.begin());
    QVERIFY(keeper.keepCopy(details(1), "\nA: b\r\n\r\n.\r\n", CopyKeeper::Fetch::Whole));
    QVERIFY(keeper.keepCopy(details(2), "\nA: c\r\n\r\n.\r\n", CopyKeeper::Fetch::Whole));
    const QString connection = QStringLiteral("other program");
    {
        // A second connection holds an exclusive lock on the index, so commit() can't write its
        // rows. The inner block destroys the query and the database handle before
        // removeDatabase(), which Qt requires for a connection no longer in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(store.indexPath());
        QVERIFY(db.open());
        QSqlQuery lock(db);
        QVERIFY(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));
        QCOMPARE(keeper.commit(), QList<int>());
        lock.exec(QStringLiteral("ROLLBACK"));
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    // The batch stands or falls as one: no number is returned, both messages count as kept, and
    // neither rows nor files in new/ or tmp/ remain of them.
    QCOMPARE(keeper.keptCount(), 2);
    QVERIFY2(keeper.keptReport().contains(QLatin1String("locked")),
             qPrintable(keeper.keptReport()));
    QVERIFY(store.rows().isEmpty());
    QCOMPARE(QDir(temp.path() + "/new").entryList(QDir::Files), QStringList());
    QCOMPARE(QDir(temp.path() + "/tmp").entryList(QDir::Files), QStringList());
}

// Runs with a QCoreApplication, so no display is needed. The .moc include is required because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCopyKeeper)
#include "tst_copykeeper.moc"
