// The deleted-messages store: Maildir copies, the SQLite index, retention and restore, on real
// files in temporary folders.
#include "deleted/binsettings.h"
#include "deleted/deletedstore.h"
#include "deleted/messagetext.h"
#include "deleted/restoretarget.h"
#include "settings/store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The sample message behind most of the expectations. Each oddity serves a check: the Subject is
// folded over two lines, the Return-Path differs from the From address so the mbox sender can be
// told apart, and the body holds a line starting with From, one already quoted, and one with a
// leading dot. Changing a byte here changes the expected header values, the mbox body and the
// hashes computed from it.
const QByteArray Spam = "Return-Path: <bounce@spam.example>\r\n"
                        "From: Offers <offers@spam.example>\r\n"
                        "To: ann@local\r\n"
                        "Subject: Cheap\r\n things\r\n"
                        "Date: Tue, 22 Dec 2026 04:00:00 +0000\r\n"
                        "Message-ID: <1@spam.example>\r\n"
                        "\r\n"
                        "Body line one.\r\n"
                        "From the desk of nobody\r\n"
                        ">From quoted already\r\n"
                        ".leading dot\r\n";

// Passed to every keep and log call here, and compared field by field with what a second store
// reads back from the index.
const DeletedAccount Account{QStringLiteral("Home"), QStringLiteral("mail.example"),
                             QStringLiteral("ann")};

// Builds what the caller of the store would hand over for one deletion. The number also shapes the
// UIDL, so kept(Spam, 7) carries "uid-7". The size equals the message length unless a test
// overrides it, as the one for cut copies does. No header field is set here, so the sender,
// subject, date and message id in a row must come from the message bytes.
KeptMessage kept(const QByteArray &message, int number = 1)
{
    KeptMessage m;
    m.why = QStringLiteral("entry \"spam.example\"");
    m.entry = "spam.example";
    m.number = number;
    m.uidl = "uid-" + QByteArray::number(number);
    m.size = message.size();
    m.message = message;
    return m;
}

// Returns the nine permission bits, or -1 when the path cannot be read, which matches no expected
// mode and so fails the comparison instead of passing by chance.
int mode(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

QStringList filesIn(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files);
}

// A file that cannot be opened gives a marker text and not an empty array, so a missing file is
// never mistaken for an empty one in a comparison.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// A second, raw connection to the index, as another program (or an older day) would use it.
class RawIndex
{
public:
    // Qt keeps SQL connections in a table by name, and adding a second one under the same name
    // replaces the first. The counter therefore gives raw-1, raw-2 and so on, which lets several
    // objects live in one program.
    explicit RawIndex(const QString &path) : m_name(QStringLiteral("raw-%1").arg(++s_count))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        m_ok = db.open();
    }
    // The handle sits in an inner block so that it is destroyed before removeDatabase runs. Qt
    // warns that a connection is still in use, and its queries stop working, when a handle
    // outlives the removal.
    ~RawIndex()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    // The query object is local, so its statement is finished on return and holds no lock
    // afterwards. A transaction opened by the SQL itself stays open on the connection until it is
    // ended by another call.
    bool exec(const QString &sql)
    {
        QSqlQuery q(QSqlDatabase::database(m_name));
        return q.exec(sql);
    }
    bool ok() const { return m_ok; }

private:
    static inline int s_count = 0;
    QString m_name;
    bool m_ok = false;
};

} // namespace

// Qt Test runs the private slots in the order declared. A slot whose name ends in _data fills the
// table for the slot of the same name, which then runs once per row. Each test makes its own
// temporary folder where it needs files, so no test depends on another having run.
class TestDeletedStore : public QObject
{
    Q_OBJECT
private slots:
    void fromReplyBody_data();
    void fromReplyBody();
    void headerFields_data();
    void headerFields();
    void senderAddress_data();
    void senderAddress();

    void keepWritesADurableMaildirCopy();
    void cutCopiesAndCopiesOff();
    void copiesCarryTheirSizeAndHash();
    void anOlderIndexGainsTheColumns();
    void openFailsOnAFolderThatCannotBeMade();
    void damagedIndexIsKeptAside_data();
    void damagedIndexIsKeptAside();
    void lockedIndexRefusesWithAClearError();
    void fileSizeLimitLeavesNothingHalfWritten_data();
    void fileSizeLimitLeavesNothingHalfWritten();
    void runsOutcomesAndRemoval();

    void retention_data();
    void retention();
    void unnamedFilesInNewGoAfterTheGracePeriod();
    void copiesOfAnEarlierIndexStay_data();
    void copiesOfAnEarlierIndexStay();

    void detectTarget_data();
    void detectTarget();
    void restoreIntoFolderMaildirAndMbox();
    void makeRestorePlace_data();
    void makeRestorePlace();
    void trustedEntry_data();
    void trustedEntry();

    void settingsDefaultsAndRoundTrip();
};

// The bodies begin with the line feed left over from the reply's status line and end with the lone
// dot that closes a multi-line POP3 reply. Both must go.
void TestDeletedStore::fromReplyBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("plain") << QByteArray("\nA: b\r\n\r\nbody\r\n.\r\n")
                           << QByteArray("A: b\r\n\r\nbody\r\n");
    // A line that starts with a dot is sent with one more in front, so exactly one is taken off:
    // "..x" becomes ".x", ".." becomes "." and "..." becomes "..". The line ".." must not be taken
    // for the closing dot, or the message would end there.
    QTest::newRow("stuffed dots") << QByteArray("\nA: b\r\n\r\n..x\r\n..\r\n...\r\n.\r\n")
                                  << QByteArray("A: b\r\n\r\n.x\r\n.\r\n..\r\n");
    QTest::newRow("LF only") << QByteArray("\nA: b\n\nbody\n.\n") << QByteArray("A: b\n\nbody\n");
    // Nothing lies between the status line and the closing dot, so the result is an empty message.
    QTest::newRow("empty") << QByteArray("\n.\r\n") << QByteArray();
    QTest::newRow("dot inside a line")
        << QByteArray("\nA: b.c\r\n\r\nx . y\r\n.\r\n") << QByteArray("A: b.c\r\n\r\nx . y\r\n");
}

void TestDeletedStore::fromReplyBody()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, message);
    QCOMPARE(MessageText::fromReplyBody(body), message);
}

void TestDeletedStore::headerFields_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");
    // Unfolding drops the line break and keeps the space that begins the next line: "Cheap", CR
    // LF, " things" reads as "Cheap things". A field that is not there gives an empty value, as
    // the last row shows.
    QTest::newRow("folded") << QByteArray("Subject") << QByteArray("Cheap things");
    QTest::newRow("any case") << QByteArray("message-id") << QByteArray("<1@spam.example>");
    QTest::newRow("first of its name")
        << QByteArray("From") << QByteArray("Offers <offers@spam.example>");
    QTest::newRow("body not read") << QByteArray("From the desk of nobody") << QByteArray();
    QTest::newRow("missing") << QByteArray("Cc") << QByteArray();
}

void TestDeletedStore::headerFields()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    QCOMPARE(MessageText::headerField(Spam, name), value);
}

void TestDeletedStore::senderAddress_data()
{
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("address");
    QTest::newRow("angle") << QByteArray("Offers <offers@spam.example>")
                           << QByteArray("offers@spam.example");
    QTest::newRow("bare") << QByteArray("offers@spam.example") << QByteArray("offers@spam.example");
    QTest::newRow("comment") << QByteArray("offers@spam.example (Offers)")
                             << QByteArray("offers@spam.example");
    // The at sign inside the quoted name must not win over the address in angle brackets. A search
    // for the first word with an at sign would give a@b here.
    QTest::newRow("quoted name with at")
        << QByteArray("\"a@b\" <real@example.org>") << QByteArray("real@example.org");
    // Text without an address gives an empty result, which trustedEntryFor depends on to make no
    // entry for such a sender.
    QTest::newRow("none") << QByteArray("Undisclosed") << QByteArray();
}

void TestDeletedStore::senderAddress()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, address);
    QCOMPARE(MessageText::senderAddress(from), address);
}

void TestDeletedStore::copiesCarryTheirSizeAndHash()
{
    QTemporaryDir temp;
    DeletedStore store(temp.filePath(QStringLiteral("Deleted")));
    QString error;
    QVERIFY2(store.open(&error), qPrintable(error));
    const qint64 run = store.beginRun(&error);
    const qint64 id = store.keep(run, DeletionFlow::BySender, Account, kept(Spam, 7), &error);
    QVERIFY2(id > 0, qPrintable(error));
    // A snapshot of the row. The later checks use the size and hash recorded here while the file
    // on disk changes underneath, which is how checkCopy can tell Whole, Damaged and Missing
    // apart.
    const DeletedRow row = *store.row(id);
    QCOMPARE(row.fileBytes, qint64(Spam.size()));
    QCOMPARE(row.sha256, QCryptographicHash::hash(Spam, QCryptographicHash::Sha256));
    QByteArray bytes;
    QString why;
    QCOMPARE(store.checkCopy(row, &bytes, &why), DeletedStore::CopyCheck::Whole);
    QCOMPARE(bytes, Spam);

    // The same size, other bytes.
    QByteArray other = Spam;
    // The message ends in "dot", CR, LF, so the third byte from the end is the "t" and becomes
    // "x". The choice between "x" and "y" guarantees a real change whatever letter stands there.
    // The length stays the same, so the size check passes and only the hash can find the damage.
    other[other.size() - 3] = other[other.size() - 3] == 'x' ? 'y' : 'x';
    QFile f(row.file);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(other);
    // Closing writes out the buffered bytes. Without it checkCopy could read a file that is still
    // empty.
    f.close();
    QCOMPARE(store.checkCopy(row, &bytes, &why), DeletedStore::CopyCheck::Damaged);
    QVERIFY2(why.contains(QStringLiteral("SHA-256")), qPrintable(why));
    QVERIFY(QFile::remove(row.file));
    QCOMPARE(store.checkCopy(row, &bytes, &why), DeletedStore::CopyCheck::Missing);
}

// An index written before copies carried their hash: opened, it gains the columns; its rows read
// as before, and their copies are checked by their size.
void TestDeletedStore::anOlderIndexGainsTheColumns()
{
    QTemporaryDir temp;
    const QString folder = temp.filePath(QStringLiteral("Deleted"));
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/new")));
    QFile copy(folder + QStringLiteral("/new/1.M1P1Q1.host"));
    QVERIFY(copy.open(QIODevice::WriteOnly));
    copy.write(Spam);
    copy.close();
    {
        // Lives in its own block so the raw connection is closed before the store opens the same
        // file and alters its tables.
        RawIndex raw(folder + QStringLiteral("/index.sqlite"));
        QVERIFY(raw.ok());
        QVERIFY(raw.exec(QStringLiteral(
            "CREATE TABLE runs (id INTEGER PRIMARY KEY AUTOINCREMENT, started INTEGER NOT NULL)")));
        // This table has no column for the hash and none for the mark that a damaged copy was
        // restored. Opening the store has to add both without touching the rows that are there.
        QVERIFY(raw.exec(
            QStringLiteral("CREATE TABLE deleted (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                           "run INTEGER NOT NULL, at INTEGER NOT NULL, account_name TEXT NOT NULL, "
                           "host TEXT NOT NULL, user_name TEXT NOT NULL, flow TEXT NOT NULL, "
                           "why TEXT NOT NULL, entry BLOB, number INTEGER NOT NULL, uidl BLOB, "
                           "size INTEGER, from_text BLOB, subject BLOB, date_text BLOB, "
                           "message_id BLOB, file TEXT NOT NULL, file_bytes INTEGER NOT NULL, "
                           "copy TEXT NOT NULL, copy_removed INTEGER NOT NULL DEFAULT 0, "
                           "outcome TEXT NOT NULL, restored_at INTEGER, restored_to TEXT)")));
        QVERIFY(raw.exec(QStringLiteral("INSERT INTO runs (started) VALUES (1000)")));
        // The row points at the run inserted just above, which gets id 1 in a fresh table. The
        // file is named relative to the store's folder, and file_bytes is the true length of the
        // copy, so the size check has something correct to compare with.
        QVERIFY(raw.exec(
            QStringLiteral("INSERT INTO deleted (run, at, account_name, host, user_name, flow, "
                           "why, number, file, file_bytes, copy, outcome) VALUES (1, 1000, "
                           "'Home', 'h', 'ann', 'by sender', 'entry', 3, 'new/1.M1P1Q1.host', "
                           "%1, 'whole', 'deleted')")
                .arg(Spam.size())));
    }
    DeletedStore store(folder);
    QString error;
    QVERIFY2(store.open(&error), qPrintable(error));
    const QList<DeletedRow> rows = store.rows();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].number, 3);
    QVERIFY(rows[0].sha256.isEmpty());
    QVERIFY(!rows[0].restoredDamaged);
    QString why;
    // With no hash recorded, an equal length is all that is needed for Whole. The null pointer
    // shows that a caller can ask for the verdict without taking the bytes.
    QCOMPARE(store.checkCopy(rows[0], nullptr, &why), DeletedStore::CopyCheck::Whole);
    QVERIFY(copy.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Ten bytes against the recorded full length: even without a hash, a shortened copy is
    // reported as Damaged.
    copy.write(Spam.left(10));
    copy.close();
    QCOMPARE(store.checkCopy(rows[0], nullptr, &why), DeletedStore::CopyCheck::Damaged);

    // New rows carry their hash beside the old ones.
    const qint64 run = store.beginRun(&error);
    const qint64 id = store.keep(run, DeletionFlow::BySender, Account, kept(Spam, 7), &error);
    QVERIFY2(id > 0, qPrintable(error));
    QCOMPARE(store.row(id)->sha256, QCryptographicHash::hash(Spam, QCryptographicHash::Sha256));
    // The last argument records that the copy was restored although damaged. Setting it on the old
    // row proves that the added column can be written for rows that were there before it.
    QVERIFY(store.markRestored(rows[0].id, QStringLiteral("/restored"), &error, true));
    QVERIFY(store.row(rows[0].id)->restoredDamaged);
}

void TestDeletedStore::keepWritesADurableMaildirCopy()
{
    QTemporaryDir temp;
    // Two levels are missing below the temporary folder, so open has to create the parent as well.
    const QString folder = temp.filePath(QStringLiteral("Quellmail/Deleted"));
    DeletedStore store(folder);
    QString error;
    QVERIFY2(store.open(&error), qPrintable(error));
    const qint64 run = store.beginRun(&error);
    QVERIFY2(run > 0, qPrintable(error));
    const qint64 id = store.keep(run, DeletionFlow::BySender, Account, kept(Spam, 7), &error);
    QVERIFY2(id > 0, qPrintable(error));

    // Only the owner may enter the folders or, further down, read the copies and the index, since
    // they hold private mail.
    for (const QString &dir : {folder, folder + "/new", folder + "/cur", folder + "/tmp"})
        QCOMPARE(mode(dir), 0700);
    // A Maildir delivery is written in tmp/ and then moved into new/, so a finished keep leaves
    // nothing behind in tmp/.
    QCOMPARE(filesIn(folder + "/tmp"), QStringList());
    const QStringList files = filesIn(folder + "/new");
    QCOMPARE(files.size(), 1);
    // The name is seconds, then M, P and Q parts with digits, then a host part. The host part may
    // hold no slash, which would make it a path, and no colon, which in Maildir names starts the
    // flags.
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d+\\.M\\d+P\\d+Q\\d+\\.[^/:]+$"))
                 .match(files.first())
                 .hasMatch(),
             qPrintable(files.first()));
    QCOMPARE(mode(folder + "/new/" + files.first()), 0600);
    QCOMPARE(readAll(folder + "/new/" + files.first()), Spam);

    // A second store (another process's view) reads the committed row.
    DeletedStore other(folder);
    QVERIFY2(other.open(&error), qPrintable(error));
    const std::optional<DeletedRow> row = other.row(id);
    QVERIFY(row);
    QCOMPARE(row->run, run);
    QCOMPARE(row->accountName, Account.name);
    QCOMPARE(row->host, Account.host);
    QCOMPARE(row->user, Account.user);
    QCOMPARE(row->flow, DeletionFlow::BySender);
    QCOMPARE(row->why, QStringLiteral("entry \"spam.example\""));
    QCOMPARE(row->entry, QByteArray("spam.example"));
    QCOMPARE(row->number, 7);
    QCOMPARE(row->uidl, QByteArray("uid-7"));
    QCOMPARE(row->size, qint64(Spam.size()));
    // From here to the message id the values were read out of the message by keep, with the folded
    // subject joined into one line.
    QCOMPARE(row->from, QByteArray("Offers <offers@spam.example>"));
    QCOMPARE(row->subject, QByteArray("Cheap things"));
    QCOMPARE(row->date, QByteArray("Tue, 22 Dec 2026 04:00:00 +0000"));
    QCOMPARE(row->messageId, QByteArray("<1@spam.example>"));
    QCOMPARE(row->file, folder + "/new/" + files.first());
    QCOMPARE(row->copy, DeletedRow::Copy::Whole);
    // A row starts as Pending because the copy is kept before the server has confirmed anything.
    // It changes only when setOutcome is called with the result.
    QCOMPARE(row->outcome, DeletedRow::Outcome::Pending);
    QVERIFY(!row->restoredAt.isValid());
    // The time of the row cannot be known exactly, so a minute of slack either way is allowed.
    QVERIFY(qAbs(row->at.secsTo(QDateTime::currentDateTimeUtc())) < 60);
    QCOMPARE(mode(store.indexPath()), 0600);
}

void TestDeletedStore::cutCopiesAndCopiesOff()
{
    QTemporaryDir temp;
    DeletedStore store(temp.path());
    QString error;
    QVERIFY2(store.open(&error), qPrintable(error));
    const qint64 run = store.beginRun(&error);
    // A cut copy holds the headers alone, while the size still tells what the whole message took
    // on the server. The row must keep the two apart: 5242880 for the size, although the file is
    // only as long as the header block.
    KeptMessage cut = kept(MessageText::headerBlock(Spam));
    cut.cut = true;
    cut.size = 5 * 1024 * 1024;
    const qint64 cutId = store.keep(run, DeletionFlow::BySize, Account, cut, &error);
    QVERIFY2(cutId > 0, qPrintable(error));
    // Logs the deletion when copies are turned off. The headers are still read for the row, so the
    // subject is known although no file is written.
    const qint64 logId =
        store.logWithoutCopy(run, DeletionFlow::CliClean, Account, kept(Spam), &error);
    QVERIFY2(logId > 0, qPrintable(error));

    QCOMPARE(store.row(cutId)->copy, DeletedRow::Copy::Cut);
    QCOMPARE(store.row(cutId)->size, qint64(5 * 1024 * 1024));
    QCOMPARE(store.row(logId)->copy, DeletedRow::Copy::None);
    QVERIFY(!store.row(logId)->hasCopy());
    QCOMPARE(store.row(logId)->subject, QByteArray("Cheap things"));
    // Two rows but one file: only the cut copy reached new/.
    QCOMPARE(filesIn(temp.path() + "/new").size(), 1);
    QByteArray bytes;
    QVERIFY(!store.messageBytes(*store.row(logId), &bytes, &error));
    QVERIFY2(error.contains(QLatin1String("No copy")), qPrintable(error));
}

void TestDeletedStore::openFailsOnAFolderThatCannotBeMade()
{
    QTemporaryDir temp;
    QFile blocker(temp.filePath(QStringLiteral("file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The path runs through a regular file, so the folder can't be created whatever rights the
    // test has. A folder with its write permission removed would not stop a test run as root.
    DeletedStore store(temp.filePath(QStringLiteral("file/Deleted")));
    QString error;
    QVERIFY(!store.open(&error));
    QVERIFY2(error.contains(QLatin1String("Cannot create the deleted-messages folder")),
             qPrintable(error));
    QVERIFY(!store.isOpen());
    // On a store that did not open, both calls return 0, the same value as any other failure. A
    // caller that deletes only after an id above 0 is therefore stopped here too.
    QCOMPARE(store.beginRun(&error), qint64(0));
    QCOMPARE(store.keep(1, DeletionFlow::BySender, Account, kept(Spam), &error), qint64(0));
}

// An SQLite file starts with a header of 100 bytes. One case destroys it, so the file is no longer
// recognised as a database. The other leaves it whole and ruins everything after it, so the damage
// shows only once the pages are read.
void TestDeletedStore::damagedIndexIsKeptAside_data()
{
    QTest::addColumn<bool>("keepHeader");
    QTest::newRow("not a database") << false;
    QTest::newRow("pages overwritten") << true;
}

void TestDeletedStore::damagedIndexIsKeptAside()
{
    QFETCH(bool, keepHeader);
    QTemporaryDir temp;
    QString error;
    {
        DeletedStore store(temp.path());
        QVERIFY2(store.open(&error), qPrintable(error));
        const qint64 run = store.beginRun(&error);
        for (int i = 1; i <= 50; ++i)
            QVERIFY(store.keep(run, DeletionFlow::BySender, Account, kept(Spam, i), &error) > 0);
    }
    const QString index = temp.filePath(QStringLiteral("index.sqlite"));
    {
        QFile f(index);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        // Fills the bytes with a fixed pattern, 7 at position 0, 138 at position 1 and so on, so
        // each run damages the file in the same way. The length does not change. The start is
        // either 0 or just past the header.
        for (qsizetype i = keepHeader ? 100 : 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 131 + 7) & 0xff);
        QVERIFY(f.seek(0));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    // Taken before open sees the file, so the one set aside can be compared byte for byte. Moving
    // it must not repair or alter anything.
    const QByteArray damaged = readAll(index);

    DeletedStore store(temp.path());
    QVERIFY(!store.open(&error));
    QVERIFY2(error.contains(QLatin1String("damaged")), qPrintable(error));
    QVERIFY2(error.contains(QLatin1String("No message is deleted")), qPrintable(error));
    const QStringList aside =
        QDir(temp.path()).entryList({QStringLiteral("index.damaged-*.sqlite")}, QDir::Files);
    // Exactly one file is set aside, the error names it so the user can find it, and the old path
    // is free for a new index. This store itself stays refused: it does not quietly go on with an
    // empty index.
    QCOMPARE(aside.size(), 1);
    QVERIFY2(error.contains(aside.first()), qPrintable(error));
    QCOMPARE(readAll(temp.filePath(aside.first())), damaged);
    QVERIFY(!QFile::exists(index));
    QCOMPARE(store.keep(1, DeletionFlow::BySender, Account, kept(Spam), &error), qint64(0));

    // The next start begins a new index; the damaged one stays as it was. Copies it named get
    // rows rebuilt from their files, marked recovered.
    DeletedStore next(temp.path());
    QVERIFY2(next.open(&error), qPrintable(error));
    const QList<DeletedRow> rebuilt = next.rows();
    // Every file in new/ and cur/ gets one row, so the number of rows follows from the files and
    // not from what the lost index held.
    QCOMPARE(rebuilt.size(), qsizetype(filesIn(temp.filePath(QStringLiteral("new"))).size() +
                                       filesIn(temp.filePath(QStringLiteral("cur"))).size()));
    for (const DeletedRow &r : rebuilt)
        QCOMPARE(r.outcome, DeletedRow::Outcome::Recovered);
    QCOMPARE(readAll(temp.filePath(aside.first())), damaged);
}

void TestDeletedStore::lockedIndexRefusesWithAClearError()
{
    QTemporaryDir temp;
    QString error;
    DeletedStore store(temp.path());
    QVERIFY2(store.open(&error), qPrintable(error));
    const qint64 run = store.beginRun(&error);
    QVERIFY(run > 0);

    RawIndex other(store.indexPath());
    QVERIFY(other.ok());
    // The raw connection takes the database lock and holds it until the ROLLBACK below. Another
    // program in the middle of a write looks the same to the store.
    QVERIFY(other.exec(QStringLiteral("BEGIN EXCLUSIVE")));

    DeletedStore second(temp.path());
    // A lock is a passing state and must be told apart from damage. If it were taken for damage, a
    // sound index in use by another process would be moved aside.
    QVERIFY(!second.open(&error));
    QVERIFY2(error.contains(QLatin1String("locked")), qPrintable(error));

    // Clears the text left by the failed open, so that the word looked for next can only come from
    // keep.
    error.clear();
    QCOMPARE(store.keep(run, DeletionFlow::BySender, Account, kept(Spam), &error), qint64(0));
    QVERIFY2(error.contains(QLatin1String("locked")), qPrintable(error));
    // No row, so no file either: a copy the index does not name would never be found.
    QCOMPARE(filesIn(temp.path() + "/new"), QStringList());
    QCOMPARE(filesIn(temp.path() + "/tmp"), QStringList());

    QVERIFY(other.exec(QStringLiteral("ROLLBACK")));
    // The store that was refused works again once the lock is gone, without being opened anew.
    QVERIFY2(store.keep(run, DeletionFlow::BySender, Account, kept(Spam), &error) > 0,
             qPrintable(error));
}

void TestDeletedStore::fileSizeLimitLeavesNothingHalfWritten_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("copy") << "copy";
    QTest::newRow("mbox append") << "mbox";
}

// A file-size limit (setrlimit) in a child process: the write fails instead of ending the
// program, and what was being written is gone or cut back.
void TestDeletedStore::fileSizeLimitLeavesNothingHalfWritten()
{
    QFETCH(QString, where);
    QTemporaryDir temp;
    QString error;
    QByteArray big = Spam;
    // The message must be larger than the limit of 100000 bytes set in the child, while the index
    // and the first small copy stay below it. Otherwise the child would fail at opening the store
    // and not at the write under test.
    while (big.size() < 200000)
        big += "Another body line to make the message large.\r\n";
    const QString mbox = temp.filePath(QStringLiteral("inbox.mbox"));
    qint64 run = 0;
    qint64 id = 0;
    {
        DeletedStore store(temp.path());
        QVERIFY2(store.open(&error), qPrintable(error));
        run = store.beginRun(&error);
        id = store.keep(run, DeletionFlow::BySender, Account, kept(Spam), &error);
        QVERIFY(id > 0);
        QFile f(mbox);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(MessageText::mboxEntry(Spam, "a@b", 0));
    }
    const QByteArray mboxBefore = readAll(mbox);

    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // Sets both the soft and the hard limit, in the child only, so the rest of the test
        // program can still write files of any size. By default the system ends a process that
        // passes this limit with a signal, and the child installs no handler of its own here.
        struct rlimit limit = {100000, 100000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        DeletedStore store(temp.path());
        QString e;
        // The child leaves through _exit, which runs no destructors. A normal return would destroy
        // its copy of the temporary folder object and delete the folder while the parent still
        // needs it. The codes tell where it went wrong: 10 for open, 11 for the copy, 12 for the
        // mbox.
        if (!store.open(&e))
            ::_exit(10);
        if (where == QLatin1String("copy")) {
            const qint64 got = store.keep(run, DeletionFlow::BySender, Account, kept(big, 2), &e);
            ::_exit(got == 0 && e.contains(QLatin1String("large")) ? 0 : 11);
        }
        RestoreTarget target{RestoreTarget::Kind::Mbox, mbox};
        // An empty row is enough, because the message bytes are passed separately.
        DeletedRow row;
        QString written;
        const bool ok = restoreMessage(row, big, target, &written, &e);
        ::_exit(!ok && e.contains(QLatin1String("large")) ? 0 : 12);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // False when a signal ended the child, which is what happens if the limit's signal is not
    // dealt with during the write.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);

    DeletedStore store(temp.path());
    QVERIFY2(store.open(&error), qPrintable(error));
    // Only the message kept before the fork is there. The failed one has left no row, no file in
    // new/ and no part in tmp/.
    QCOMPARE(store.rows().size(), 1);
    QCOMPARE(store.rows().first().id, id);
    QCOMPARE(filesIn(temp.path() + "/new").size(), 1);
    QCOMPARE(filesIn(temp.path() + "/tmp"), QStringList());
    // The append had passed the limit part of the way, so the mbox must be cut back to its old
    // length and its lock file removed. In the copy case the mbox was never touched and the check
    // holds anyway.
    QCOMPARE(readAll(mbox), mboxBefore);
    QVERIFY(!QFile::exists(mbox + ".lock"));
}

void TestDeletedStore::runsOutcomesAndRemoval()
{
    QTemporaryDir temp;
    DeletedStore store(temp.path());
    QString error;
    QVERIFY(store.open(&error));
    // With no run begun yet the answer is 0, which no real run uses since ids start above it.
    QCOMPARE(store.lastRun(), qint64(0));
    const qint64 first = store.beginRun(&error);
    const qint64 a = store.keep(first, DeletionFlow::BySender, Account, kept(Spam, 1), &error);
    const qint64 second = store.beginRun(&error);
    QVERIFY(second > first);
    const qint64 b = store.keep(second, DeletionFlow::BySize, Account, kept(Spam, 2), &error);
    const qint64 c = store.keep(second, DeletionFlow::BySize, Account, kept(Spam, 3), &error);
    QVERIFY(a > 0 && b > 0 && c > 0);

    QCOMPARE(store.lastRun(), second);
    QList<qint64> ids;
    for (const DeletedRow &r : store.runRows(second))
        ids << r.id;
    // The rows of one run come in the order they were kept, while the full list further down comes
    // newest first. Both orders are part of what callers see.
    QCOMPARE(ids, (QList<qint64>{b, c}));
    ids.clear();
    for (const DeletedRow &r : store.rows())
        ids << r.id;
    QCOMPARE(ids, (QList<qint64>{c, b, a})); // newest first

    QVERIFY(store.setOutcome({b, c}, DeletedRow::Outcome::Deleted, &error));
    QVERIFY(store.setOutcome({a}, DeletedRow::Outcome::Kept, &error));
    QCOMPARE(store.row(b)->outcome, DeletedRow::Outcome::Deleted);
    QCOMPARE(store.row(a)->outcome, DeletedRow::Outcome::Kept);

    QVERIFY(store.markRestored(b, QStringLiteral("/somewhere"), &error));
    QVERIFY(store.row(b)->restoredAt.isValid());
    QCOMPARE(store.row(b)->restoredTo, QStringLiteral("/somewhere"));

    // The path is read before the copy is removed, since the file has to be looked for afterwards.
    const QString file = store.row(c)->file;
    QVERIFY(QFile::exists(file));
    QVERIFY(store.removeCopy(c, &error));
    QVERIFY(!QFile::exists(file));
    QVERIFY(store.row(c)->copyRemoved);
    QVERIFY(!store.row(c)->hasCopy());
    // Removing a copy deletes the file and marks the row. The row itself stays as the record of
    // the deletion, so there are still three.
    QCOMPARE(store.rows().size(), 3);

    // The conditions add up: the same account name stays set while the time is moved. A minute
    // before now takes in all three rows and a minute after now none, so the speed of the test
    // does not matter.
    DeletedStore::Filter filter;
    filter.accountName = QStringLiteral("Other");
    QVERIFY(store.rows(filter).isEmpty());
    filter.accountName = Account.name;
    filter.since = QDateTime::currentDateTimeUtc().addSecs(-60);
    QCOMPARE(store.rows(filter).size(), 3);
    filter.since = QDateTime::currentDateTimeUtc().addSecs(60);
    QVERIFY(store.rows(filter).isEmpty());
}

// The position in ages and sizes identifies a message, and the last two columns list the positions
// whose copy and whose row survive. Age and total size take away copies but keep the rows; only
// the row limit removes rows.
void TestDeletedStore::retention_data()
{
    QTest::addColumn<QList<int>>("ages");  // days, one row each, oldest first
    QTest::addColumn<QList<int>>("sizes"); // KB of each copy
    QTest::addColumn<int>("days");
    QTest::addColumn<int>("totalKb");
    QTest::addColumn<int>("rowLimit");
    QTest::addColumn<QList<int>>("withCopy"); // indexes whose copy stays
    QTest::addColumn<QList<int>>("rowsLeft"); // indexes whose row stays

    QTest::newRow("age") << QList<int>{40, 31, 29, 1} << QList<int>{1, 1, 1, 1} << 30 << 100000
                         << 100 << QList<int>{2, 3} << QList<int>{0, 1, 2, 3};
    // Counted from the newest, two copies make 200 KB and a third would make 300, over the cap of
    // 250. So the copies at 3 and 4 stay and the three oldest go.
    QTest::newRow("total size, oldest first")
        << QList<int>{5, 4, 3, 2, 1} << QList<int>{100, 100, 100, 100, 100} << 30 << 250 << 100
        << QList<int>{3, 4} << QList<int>{0, 1, 2, 3, 4};
    // Age takes the first copy, leaving 200 + 100 + 100 = 400 KB. Dropping the next oldest brings
    // that to 200, which is within 250, so the copies at 2 and 3 stay.
    QTest::newRow("age, then size")
        << QList<int>{40, 10, 5, 1} << QList<int>{10, 200, 100, 100} << 30 << 250 << 100
        << QList<int>{2, 3} << QList<int>{0, 1, 2, 3};
    // 100 + 100 + 50 is exactly 250 KB. The cap is passed only by more than that, so nothing is
    // removed.
    QTest::newRow("exactly at the cap stays")
        << QList<int>{3, 2, 1} << QList<int>{100, 100, 50} << 30 << 250 << 100
        << QList<int>{0, 1, 2} << QList<int>{0, 1, 2};
    // Five rows with a limit of three: the two oldest rows go, and their files go with them, since
    // a file left behind would have no row naming it.
    QTest::newRow("row limit") << QList<int>{5, 4, 3, 2, 1} << QList<int>{1, 1, 1, 1, 1} << 30
                               << 100000 << 3 << QList<int>{2, 3, 4} << QList<int>{2, 3, 4};
    QTest::newRow("nothing to do") << QList<int>{2, 1} << QList<int>{1, 1} << 30 << 100000 << 100
                                   << QList<int>{0, 1} << QList<int>{0, 1};
}

void TestDeletedStore::retention()
{
    QFETCH(QList<int>, ages);
    QFETCH(QList<int>, sizes);
    QFETCH(int, days);
    QFETCH(int, totalKb);
    QFETCH(int, rowLimit);
    QFETCH(QList<int>, withCopy);
    QFETCH(QList<int>, rowsLeft);

    QTemporaryDir temp;
    DeletedStore store(temp.path());
    QString error;
    QVERIFY(store.open(&error));
    const qint64 run = store.beginRun(&error);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<qint64> ids;
    QStringList files;
    RawIndex raw(store.indexPath());
    for (int i = 0; i < ages.size(); ++i) {
        QByteArray message = Spam;
        // Pads the message to exactly the wanted number of kilobytes, so the sums in the table are
        // exact. This relies on the sample message being shorter than 1 KB; a negative count would
        // add nothing.
        message += QByteArray(sizes[i] * 1024 - message.size(), 'x');
        const qint64 id =
            store.keep(run, DeletionFlow::BySender, Account, kept(message, i + 1), &error);
        QVERIFY2(id > 0, qPrintable(error));
        ids << id;
        files << store.row(id)->file;
        // The store stamps a row with the current time, so the age is set from outside. The extra
        // minute puts each row just past its full number of days, and the column holds
        // milliseconds since 1970.
        QVERIFY(raw.exec(QStringLiteral("UPDATE deleted SET at = %1 WHERE id = %2")
                             .arg(now.addDays(-ages[i]).addSecs(-60).toMSecsSinceEpoch())
                             .arg(id)));
    }
    RetentionLimits limits;
    limits.days = days;
    limits.totalBytes = qint64(totalKb) * 1024;
    limits.rowLimit = rowLimit;
    // The same moment that was used for the ages is passed in, so the outcome does not depend on
    // how long the setup took.
    const RetentionReport report = store.applyRetention(limits, now, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    int copiesGone = 0;
    for (int i = 0; i < ids.size(); ++i) {
        const std::optional<DeletedRow> row = store.row(ids[i]);
        QCOMPARE(bool(row), rowsLeft.contains(i));
        QCOMPARE(QFile::exists(files[i]), withCopy.contains(i));
        if (row) {
            QCOMPARE(row->hasCopy(), withCopy.contains(i));
            QCOMPARE(row->copyRemoved, !withCopy.contains(i));
        }
        // A copy that went together with its row is counted under the rows only. For the row limit
        // case this expects 0 copies and 2 rows in the report, although two files are gone.
        if (!withCopy.contains(i) && rowsLeft.contains(i))
            ++copiesGone;
    }
    QCOMPARE(report.copiesRemoved, copiesGone);
    QCOMPARE(report.rowsRemoved, int(ids.size() - rowsLeft.size()));
    // A second pass finds nothing more to do.
    const RetentionReport again = store.applyRetention(limits, now, &error);
    QCOMPARE(again.copiesRemoved + again.rowsRemoved, 0);
}

// A crash between the move into new/ and the commit of the rows leaves files no row names:
// retention removes them once they are older than the grace period, never a named one or a
// young one (a commit may be under way in another process).
void TestDeletedStore::unnamedFilesInNewGoAfterTheGracePeriod()
{
    QTemporaryDir temp;
    DeletedStore store(temp.path());
    QString error;
    QVERIFY(store.open(&error));
    const qint64 run = store.beginRun(&error);
    const qint64 id = store.keep(run, DeletionFlow::BySender, Account, kept(Spam, 1), &error);
    QVERIFY2(id > 0, qPrintable(error));
    const QString named = store.row(id)->file;

    const QDateTime now = QDateTime::currentDateTimeUtc();
    // One time is an hour past the grace period and the other an hour short of it. An hour is far
    // more than the test takes, so neither can cross the line while it runs.
    const QDateTime old = now.addSecs(-UnnamedFileGraceSecs - 3600);
    const QDateTime young = now.addSecs(-UnnamedFileGraceSecs + 3600);
    // The run began before the crash that left the files, as any run of this index does.
    {
        RawIndex raw(store.indexPath());
        // Sets the start of the only run to an hour before the old file's time. Otherwise the run
        // would have begun after that file was written, which is the case of copies from an
        // earlier index, tested separately below.
        QVERIFY(raw.exec(QStringLiteral("UPDATE runs SET started = %1")
                             .arg(old.addSecs(-3600).toMSecsSinceEpoch())));
    }
    // Returns an empty path on failure because QVERIFY returns without a value and can't be used
    // in a lambda that returns one. The caller checks both paths.
    auto place = [&](const QString &name, const QDateTime &when) {
        const QString path = temp.filePath(QStringLiteral("new/") + name);
        QFile f(path);
        // The flush has to come before the time is set. Bytes still in the buffer would be written
        // at closing and give the file the current time again.
        if (!f.open(QIODevice::WriteOnly) || f.write(Spam) != Spam.size() || !f.flush())
            return QString();
        if (!f.setFileTime(when, QFileDevice::FileModificationTime))
            return QString();
        return path;
    };
    const QString oldUnnamed = place(QStringLiteral("1000.M1P1Q1.host"), old);
    const QString youngUnnamed = place(QStringLiteral("1000.M2P1Q2.host"), young);
    QVERIFY(!oldUnnamed.isEmpty() && !youngUnnamed.isEmpty());
    {
        // The named copy is made as old as the unnamed one, so it can survive only because a row
        // names it. Opening for reading and writing leaves its content as it is.
        QFile f(named);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(old, QFileDevice::FileModificationTime));
    }

    // About a hundred years and 2^40 bytes, so neither age nor size can remove anything and only
    // the rule for unnamed files is at work. The cast comes before the shift because a 32-bit int
    // can't hold the result.
    RetentionLimits generous;
    generous.days = 36500;
    generous.totalBytes = qint64(1) << 40;
    const RetentionReport report = store.applyRetention(generous, now, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(report.unnamedRemoved, 1);
    QCOMPARE(report.copiesRemoved + report.rowsRemoved, 0);
    QVERIFY(!QFile::exists(oldUnnamed));
    QVERIFY(QFile::exists(youngUnnamed));
    QVERIFY(QFile::exists(named));
    QByteArray bytes;
    QVERIFY2(store.messageBytes(*store.row(id), &bytes, &error), qPrintable(error));
    QCOMPARE(bytes, Spam);
}

// A new index (the old one damaged and kept aside, or gone) names none of the copies kept
// under the old one. They are the only copies of messages deleted on the server: retention
// never takes them for the leftovers of a crash, however old they are.
void TestDeletedStore::copiesOfAnEarlierIndexStay_data()
{
    QTest::addColumn<bool>("damaged"); // else the index file is gone
    QTest::newRow("index damaged and kept aside") << true;
    QTest::newRow("index removed") << false;
}

void TestDeletedStore::copiesOfAnEarlierIndexStay()
{
    QFETCH(bool, damaged);
    QTemporaryDir temp;
    QString error;
    QStringList copies;
    {
        DeletedStore store(temp.path());
        QVERIFY2(store.open(&error), qPrintable(error));
        const qint64 run = store.beginRun(&error);
        for (int i = 1; i <= 3; ++i) {
            const qint64 id =
                store.keep(run, DeletionFlow::BySender, Account, kept(Spam, i), &error);
            QVERIFY2(id > 0, qPrintable(error));
            copies << store.row(id)->file;
        }
    }
    const QString index = temp.filePath(QStringLiteral("index.sqlite"));
    if (damaged) {
        QFile f(index);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 131 + 7) & 0xff);
        QVERIFY(f.seek(0));
        QCOMPARE(f.write(bytes), bytes.size());
        f.close();
        // This failing open is the step that moves the damaged file aside. Without it the store
        // opened further down would be the one to refuse, and no new index would be made.
        DeletedStore refusing(temp.path());
        QVERIFY(!refusing.open(&error));
    } else {
        QVERIFY(QFile::remove(index));
    }
    // The copies were kept two days ago.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QString &path : std::as_const(copies)) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        // Twelve hours past the grace period, so these files would be old enough to go if
        // retention saw them as leftovers.
        QVERIFY(f.setFileTime(now.addSecs(-UnnamedFileGraceSecs - 12 * 3600),
                              QFileDevice::FileModificationTime));
    }

    // The new index names them again, rebuilt from their files (why each went is unknown).
    DeletedStore next(temp.path());
    // Opening makes the new index and fills it from the files in one step, for a damaged index and
    // for a missing one alike. Each recovered row must point to one of the three known paths.
    QVERIFY2(next.open(&error), qPrintable(error));
    const QList<DeletedRow> rebuilt = next.rows();
    QCOMPARE(rebuilt.size(), copies.size());
    for (const DeletedRow &r : rebuilt) {
        QCOMPARE(r.outcome, DeletedRow::Outcome::Recovered);
        QVERIFY2(copies.contains(r.file), qPrintable(r.file));
    }
    QCOMPARE(next.recoveredCount(), 3);
    // Gives the new index a run that starts now, later than the file times set above. Retention
    // therefore meets copies older than every run the index knows.
    QVERIFY2(next.beginRun(&error) > 0, qPrintable(error));
    error.clear();
    RetentionLimits generous;
    generous.days = 36500;
    generous.totalBytes = qint64(1) << 40;
    const RetentionReport report = next.applyRetention(generous, now, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The files have rows again, so none counts as unnamed. The content is checked as well, since
    // the recovery must only read the copies.
    QCOMPARE(report.unnamedRemoved, 0);
    for (const QString &path : std::as_const(copies)) {
        QVERIFY2(QFile::exists(path), qPrintable(path));
        QCOMPARE(readAll(path), Spam);
    }
}

// The setup word is also the name of the path below the temporary folder. A missing file in an
// existing folder is taken as a new mbox, but "missing/inbox" is refused because its parent is not
// there, and a file with other text is refused so that nothing is appended to it.
void TestDeletedStore::detectTarget_data()
{
    QTest::addColumn<QString>("setup"); // what the path is
    QTest::addColumn<int>("kind");      // -1: refused
    QTest::newRow("folder") << "folder" << int(RestoreTarget::Kind::EmlFolder);
    QTest::newRow("maildir") << "maildir" << int(RestoreTarget::Kind::Maildir);
    QTest::newRow("empty file") << "empty" << int(RestoreTarget::Kind::Mbox);
    QTest::newRow("mbox file") << "mbox" << int(RestoreTarget::Kind::Mbox);
    QTest::newRow("new file") << "new" << int(RestoreTarget::Kind::Mbox);
    QTest::newRow("other file") << "text" << -1;
    QTest::newRow("missing folder") << "missing/inbox" << -1;
    QTest::newRow("nothing chosen") << "" << -1;
}

void TestDeletedStore::detectTarget()
{
    QFETCH(QString, setup);
    QFETCH(int, kind);
    QTemporaryDir temp;
    QString path = setup.isEmpty() ? QString() : temp.filePath(setup);
    // A failed check in here leaves only the lambda, not the test, though Qt Test still records
    // the failure.
    auto write = [&](const QByteArray &bytes) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    if (setup == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));
    if (setup == QLatin1String("maildir"))
        for (const char *sub : {"cur", "new", "tmp"})
            QVERIFY(QDir().mkpath(path + '/' + sub));
    if (setup == QLatin1String("empty"))
        write({});
    if (setup == QLatin1String("mbox"))
        write("From a@b Thu Jan  1 00:00:00 1970\nSubject: x\n\nbody\n\n");
    if (setup == QLatin1String("text"))
        write("Subject: not an mbox\n");

    RestoreTarget target;
    QString error;
    const bool ok = RestoreTarget::detect(path, &target, &error);
    QCOMPARE(ok, kind >= 0);
    if (ok)
        QCOMPARE(int(target.kind), kind);
    else
        QVERIFY(!error.isEmpty());
}

void TestDeletedStore::restoreIntoFolderMaildirAndMbox()
{
    QTemporaryDir temp;
    DeletedStore store(temp.filePath(QStringLiteral("bin")));
    QString error;
    QVERIFY(store.open(&error));
    const qint64 run = store.beginRun(&error);
    // Made for the hard cases of an mbox: a body that begins with From, a line quoted twice
    // already, and no line end after the last line.
    const QByteArray second = "From: Bob <bob@example.org>\r\nSubject: Two\r\n\r\n"
                              "From here on\r\n>>From twice\r\nlast line without end";
    const qint64 a = store.keep(run, DeletionFlow::BySender, Account, kept(Spam, 1), &error);
    const qint64 b = store.keep(run, DeletionFlow::BySender, Account, kept(second, 2), &error);
    QVERIFY(a > 0 && b > 0);

    // .eml files: CR LF, one new file per restore, never one written over.
    const QString folder = temp.filePath(QStringLiteral("saved"));
    QVERIFY(QDir().mkpath(folder));
    const RestoreTarget eml{RestoreTarget::Kind::EmlFolder, folder};
    QString written;
    QVERIFY2(restoreFromStore(store, a, eml, &written, &error), qPrintable(error));
    QCOMPARE(written, folder + QStringLiteral("/deleted-%1.eml").arg(a));
    QCOMPARE(readAll(written), Spam);
    QString again;
    // A second restore of the same message picks another name, leaves the first file as it was,
    // and makes the row point to the newer one.
    QVERIFY(restoreFromStore(store, a, eml, &again, &error));
    QVERIFY(again != written);
    QCOMPARE(readAll(written), Spam);
    QCOMPARE(store.row(a)->restoredTo, again);

    // A Maildir: delivered into new/ with LF line ends, nothing left in tmp/.
    const QString maildir = temp.filePath(QStringLiteral("Maildir"));
    for (const char *sub : {"cur", "new", "tmp"})
        QVERIFY(QDir().mkpath(maildir + '/' + sub));
    QVERIFY(restoreFromStore(store, b, {RestoreTarget::Kind::Maildir, maildir}, &written, &error));
    QCOMPARE(QFileInfo(written).absolutePath(), maildir + "/new");
    // The store keeps CR LF as received, while a Maildir on disk uses LF, so the delivered file is
    // compared with the converted text.
    QCOMPARE(readAll(written), MessageText::toLf(second));
    QCOMPARE(filesIn(maildir + "/tmp"), QStringList());

    // An mbox that a real reader parses: two appends, quoting of From lines.
    const QString mbox = temp.filePath(QStringLiteral("inbox"));
    // The mbox doesn't exist at first: this call creates it and the next appends to it. Both must
    // release the lock file.
    QVERIFY(restoreFromStore(store, a, {RestoreTarget::Kind::Mbox, mbox}, &written, &error));
    QVERIFY(restoreFromStore(store, b, {RestoreTarget::Kind::Mbox, mbox}, &written, &error));
    QVERIFY(!QFile::exists(mbox + ".lock"));
    QProcess python;
    // Python's mailbox module serves as a reader that shares no code with the writer. The test
    // needs python3 on the path; without it the wait below returns false and the test fails.
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import mailbox, json, sys\n"
                                 "out = []\n"
                                 "for m in mailbox.mbox(sys.argv[1]):\n"
                                 "    out.append({'from': m['From'], 'subject': m['Subject'],\n"
                                 "                'sender': m.get_from(),\n"
                                 "                'body': m.get_payload()})\n"
                                 "print(json.dumps(out))\n"),
                  mbox});
    QVERIFY(python.waitForFinished(30000));
    QCOMPARE(python.exitCode(), 0);
    const QJsonArray parsed = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    QCOMPARE(parsed.size(), 2);
    QCOMPARE(parsed[0][QStringLiteral("from")].toString(),
             QStringLiteral("Offers <offers@spam.example>"));
    QVERIFY(parsed[0][QStringLiteral("sender")].toString().startsWith(
        QLatin1String("bounce@spam.example ")));
    // Every line made of any number of ">" and then "From " gets one more ">", so ">From" becomes
    // ">>From" and a reader can undo it by taking one off. The leading dot stays, since it has no
    // meaning in an mbox.
    QCOMPARE(parsed[0][QStringLiteral("body")].toString(),
             QStringLiteral("Body line one.\n>From the desk of nobody\n>>From quoted already\n"
                            ".leading dot\n"));
    QCOMPARE(parsed[1][QStringLiteral("subject")].toString(), QStringLiteral("Two"));
    // The last line had no end of its own and gets one. Without it, a message appended later would
    // start on the same line and not be recognised.
    QCOMPARE(parsed[1][QStringLiteral("body")].toString(),
             QStringLiteral(">From here on\n>>>From twice\nlast line without end\n"));
}

// The result is the sender's address with a star in front, and it needs both parts: a row without
// an entry, or a sender without an address, gives an empty result.
void TestDeletedStore::trustedEntry_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("trusted");
    QTest::newRow("entry and address")
        << QByteArray("spam.example") << QByteArray("Offers <offers@spam.example>")
        << QByteArray("*offers@spam.example");
    QTest::newRow("deleted by size") << QByteArray() << QByteArray("a@b.example") << QByteArray();
    QTest::newRow("no address") << QByteArray("x") << QByteArray("Undisclosed") << QByteArray();
}

void TestDeletedStore::trustedEntry()
{
    QFETCH(QByteArray, entry);
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, trusted);
    DeletedRow row;
    row.entry = entry;
    row.from = from;
    QCOMPARE(trustedEntryFor(row), trusted);
}

void TestDeletedStore::settingsDefaultsAndRoundTrip()
{
    QTemporaryDir temp;
    // Points the settings at a file in the temporary folder, so the test neither reads nor changes
    // the user's own. The last line of the test takes this back.
    RegistryKey::setStoreFileOverride(temp.filePath(QStringLiteral("settings.ini")));
    // Nothing has been written yet, so these are the built-in defaults, which the garbled values
    // further down must fall back to.
    BinSettings s = BinSettings::load();
    QCOMPARE(s.keepCopies, true);
    QCOMPARE(s.wholeLimitKb, qint64(2048));
    QCOMPARE(s.retentionDays, 30);
    QCOMPARE(s.totalSizeMb, qint64(500));
    QCOMPARE(s.rowLimit, 20000);
    QCOMPARE(s.restoreTarget, QString());

    s.keepCopies = false;
    s.wholeLimitKb = 64;
    s.retentionDays = 7;
    s.totalSizeMb = 20;
    s.rowLimit = 250;
    s.restoreTarget = QStringLiteral("/home/ann/Mail/inbox");
    s.save();
    const BinSettings back = BinSettings::load();
    QCOMPARE(back.keepCopies, false);
    QCOMPARE(back.wholeLimitKb, qint64(64));
    QCOMPARE(back.retentionDays, 7);
    QCOMPARE(back.totalSizeMb, qint64(20));
    QCOMPARE(back.rowLimit, 250);
    QCOMPARE(back.restoreTarget, s.restoreTarget);
    // The retention a run applies is the one stored.
    QCOMPARE(back.retention().days, 7);
    // Stored in megabytes but applied in bytes: 20 becomes 20971520. The 64-bit type matters for
    // larger settings, as 2048 MB would no longer fit in a 32-bit int.
    QCOMPARE(back.retention().totalBytes, qint64(20) * 1024 * 1024);
    QCOMPARE(back.retention().rowLimit, 250);

    // Garbage never turns the copies off nor sets a limit of its own.
    {
        // The block destroys the key before the settings are loaded again, so the load starts from
        // what was written.
        RegistryKey key;
        QVERIFY(key.openKey(BinSettings::kKey, true));
        key.writeString(QStringLiteral("KeepCopies"), QStringLiteral("maybe"));
        key.writeString(QStringLiteral("RetentionDays"), QStringLiteral("-3"));
        key.writeString(QStringLiteral("WholeLimitKB"), QStringLiteral("lots"));
        // Too large for a 32-bit int. It must become the default of 20000 and not whatever number
        // the cut-off bits would give. The other three are a word that is neither yes nor no, a
        // negative number and a text.
        key.writeString(QStringLiteral("RowLimit"), QStringLiteral("99999999999"));
    }
    const BinSettings garbled = BinSettings::load();
    QCOMPARE(garbled.keepCopies, true);
    QCOMPARE(garbled.retentionDays, 30);
    QCOMPARE(garbled.wholeLimitKb, qint64(2048));
    QCOMPARE(garbled.rowLimit, 20000);
    {
        RegistryKey key;
        QVERIFY(key.openKey(BinSettings::kKey, true));
        // A negative limit is tried separately, because this setting held the oversized number
        // before.
        key.writeString(QStringLiteral("RowLimit"), QStringLiteral("-1"));
    }
    QCOMPARE(BinSettings::load().rowLimit, 20000);
    RegistryKey::setStoreFileOverride(QString());
}

// Makes a main function with a QCoreApplication, so the tests run without a display. The tests
// defined after it still run, as they are declared in the class above. The moc file included at
// the end is needed because the class with Q_OBJECT is defined in a source file and not in a
// header.
QTEST_GUILESS_MAIN(TestDeletedStore)
// A place named as a kind: made when missing, an empty folder becomes a Maildir, a place of
// another kind is refused and left as it is.
void TestDeletedStore::makeRestorePlace_data()
{
    QTest::addColumn<QString>(
        "existing"); // "", "folder", "empty folder", "maildir", "mbox", "text"
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("refusal"); // empty: made or taken
    const int eml = int(RestoreTarget::Kind::EmlFolder);
    const int maildir = int(RestoreTarget::Kind::Maildir);
    const int mbox = int(RestoreTarget::Kind::Mbox);
    QTest::newRow("missing folder") << "" << eml << "";
    QTest::newRow("missing Maildir") << "" << maildir << "";
    QTest::newRow("missing mbox") << "" << mbox << "";
    QTest::newRow("folder as folder") << "folder" << eml << "";
    // A Maildir is a folder too, so .eml files may be put in it, and the target then has the kind
    // that was asked for. The reverse holds only for an empty folder: one with files in it is
    // refused as a Maildir.
    QTest::newRow("Maildir taken as a folder") << "maildir" << eml << "";
    QTest::newRow("empty folder as Maildir") << "empty folder" << maildir << "";
    QTest::newRow("folder with files as Maildir")
        << "folder" << maildir << "is a folder, not a Maildir";
    QTest::newRow("mbox as folder") << "mbox" << eml << "is an mbox file, not a folder";
    QTest::newRow("Maildir as mbox") << "maildir" << mbox << "is a Maildir, not an mbox file";
    QTest::newRow("a text file as mbox") << "text" << mbox << "is not an mbox file";
}

void TestDeletedStore::makeRestorePlace()
{
    QFETCH(QString, existing);
    QFETCH(int, kind);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    // For the missing cases the parent folder is missing as well, so make has to create the whole
    // path. This differs from detect, which refuses a file whose parent is not there.
    const QString place = dir.filePath(existing.isEmpty() ? "new/place" : "place");
    auto write = [](const QString &path, const QByteArray &bytes) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    if (existing == "folder" || existing == "empty folder" || existing == "maildir")
        QVERIFY(QDir().mkpath(place));
    if (existing == "folder")
        write(place + "/note.eml", "x");
    if (existing == "maildir")
        for (const char *sub : {"cur", "new", "tmp"})
            QVERIFY(QDir().mkpath(place + '/' + sub));
    if (existing == "mbox")
        write(place, "From a@b Mon Jan  4 00:00:00 2027\n\nx\n");
    if (existing == "text")
        write(place, "notes\n");
    // The names at the top of the temporary folder, compared after a refusal to show that nothing
    // was created, renamed or removed beside the place.
    const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    RestoreTarget target;
    QString error;
    const bool made = RestoreTarget::make(RestoreTarget::Kind(kind), place, &target, &error);
    QCOMPARE(made, refusal.isEmpty());
    if (!made) {
        QVERIFY2(error.contains(refusal), qPrintable(error));
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
        return;
    }
    QCOMPARE(int(target.kind), kind);
    // The target holds the absolute path, so it stays valid if the working folder changes later.
    QCOMPARE(target.path, QFileInfo(place).absoluteFilePath());
    QVERIFY2(target.check(&error), qPrintable(error));
    // Asks detect for a second opinion: a Maildir just made, or an empty folder turned into one,
    // must be recognised as such the next time it is chosen.
    if (kind == int(RestoreTarget::Kind::Maildir)) {
        RestoreTarget detected;
        QVERIFY(RestoreTarget::detect(place, &detected, &error));
        QCOMPARE(detected.kind, RestoreTarget::Kind::Maildir);
    }
}

#include "tst_deletedstore.moc"
