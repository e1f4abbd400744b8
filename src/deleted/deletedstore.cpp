/*
 * Keeps copies of deleted mail as files in a Maildir-like folder, with a row for each message in
 * an SQLite index beside them. open() comes first, then beginRun() gives the number that new rows
 * carry. stage() writes a file into tmp/; commitStaged() syncs it, moves it to new/ and inserts
 * its row as pending; setOutcome() records how the deletion ended. Because files come before rows,
 * a crash during a commit leaves a stray file, which applyRetention() clears later together with
 * copies and rows over the limits. The methods share one folder and one named Qt SQL connection.
 */
#include "deletedstore.h"

#include "files/durablefile.h"
#include "messagetext.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QVariant>

#include <atomic>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <csignal>
#include <unistd.h>
#endif

namespace {

// The name is relative to the store's folder; indexPath() joins the two.
const QString IndexName = QStringLiteral("index.sqlite");
// SQLite's result codes for a database it cannot read (SQLITE_CORRUPT, SQLITE_NOTADB) and for
// one another connection holds (SQLITE_BUSY, SQLITE_LOCKED).
bool isDamaged(const QSqlError &e)
{
    const QString code = e.nativeErrorCode();
    return code == QLatin1String("11") || code == QLatin1String("26");
}

// SQLITE_FULL: the journal or the index could not grow.
bool isFull(const QSqlError &e)
{
    // commitStaged() relies on this code to tell a full disk, where leaving out copies can help,
    // from failures where it cannot.
    return e.nativeErrorCode() == QLatin1String("13");
}

bool isLocked(const QSqlError &e)
{
    const QString code = e.nativeErrorCode();
    return code == QLatin1String("5") || code == QLatin1String("6");
}

QString sqlText(const QSqlError &e)
{
    // The database's own text is preferred because isDiskFull() later looks for SQLite's wording
    // in the finished message.
    const QString text = e.databaseText().isEmpty() ? e.text() : e.databaseText();
    return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

QString plainHostName()
{
    // Asked once: it is part of every file name. "/" and ":" are written as octal escapes.
    static const QString cached = [] {
        QString host = QHostInfo::localHostName();
        if (host.isEmpty())
            host = QStringLiteral("localhost");
        host.replace(QLatin1Char('/'), QStringLiteral("\\057"));
        host.replace(QLatin1Char(':'), QStringLiteral("\\072"));
        return host;
    }();
    return cached;
}

DeletedRow::Copy copyFromText(const QString &text)
{
    if (text == QLatin1String("whole"))
        return DeletedRow::Copy::Whole;
    if (text == QLatin1String("cut"))
        return DeletedRow::Copy::Cut;
    // Reads back the words copyName() writes. A text it does not know counts as no copy.
    return DeletedRow::Copy::None;
}

DeletedRow::Outcome outcomeFromText(const QString &text)
{
    if (text == QLatin1String("deleted"))
        return DeletedRow::Outcome::Deleted;
    if (text == QLatin1String("kept"))
        return DeletedRow::Outcome::Kept;
    if (text == QLatin1String("recovered"))
        return DeletedRow::Outcome::Recovered;
    if (text == QLatin1String("unknown"))
        return DeletedRow::Outcome::Unknown;
    // Reads back the words outcomeName() writes. An unknown text falls back to Pending, so a row
    // is not taken for settled on a word the program cannot read.
    return DeletedRow::Outcome::Pending;
}

// rowFrom() reads these columns by position, so a change in this list must be matched by the
// indexes there.
const char *const Columns =
    "id, run, at, account_name, host, user_name, flow, why, entry, number, uidl, size, "
    "from_text, subject, date_text, message_id, file, file_bytes, copy, copy_removed, outcome, "
    "restored_at, restored_to, sha256, restored_damaged";

// Turns the current record of a query over Columns into a row. The query must already stand on a
// record, and folder is the store's folder, needed to make the file path absolute.
DeletedRow rowFrom(const QSqlQuery &q, const QString &folder)
{
    DeletedRow r;
    r.id = q.value(0).toLongLong();
    r.run = q.value(1).toLongLong();
    r.at = QDateTime::fromMSecsSinceEpoch(q.value(2).toLongLong(), Qt::UTC);
    r.accountName = q.value(3).toString();
    r.host = q.value(4).toString();
    r.user = q.value(5).toString();
    r.flow = q.value(6).toString();
    r.why = q.value(7).toString();
    r.entry = q.value(8).toByteArray();
    r.number = q.value(9).toInt();
    r.uidl = q.value(10).toByteArray();
    // insertRow() stores a negative size as NULL, and here NULL turns back into -1, the mark for a
    // size that is not known.
    r.size = q.value(11).isNull() ? -1 : q.value(11).toLongLong();
    r.from = q.value(12).toByteArray();
    r.subject = q.value(13).toByteArray();
    r.date = q.value(14).toByteArray();
    r.messageId = q.value(15).toByteArray();
    const QString file = q.value(16).toString();
    // The index holds paths relative to the folder, such as "new/name". An empty one must stay
    // empty: joined with the folder it would give the folder itself as the copy.
    r.file = file.isEmpty() ? QString() : QDir(folder).filePath(file);
    r.fileBytes = q.value(17).toLongLong();
    r.copy = copyFromText(q.value(18).toString());
    r.copyRemoved = q.value(19).toBool();
    r.outcome = outcomeFromText(q.value(20).toString());
    // NULL means not restored yet; restoredAt then stays an invalid date instead of the start of
    // 1970.
    if (!q.value(21).isNull())
        r.restoredAt = QDateTime::fromMSecsSinceEpoch(q.value(21).toLongLong(), Qt::UTC);
    r.restoredTo = q.value(22).toString();
    r.sha256 = q.value(23).toByteArray();
    r.restoredDamaged = q.value(24).toBool();
    return r;
}

// Qt keeps SQL connections in one table by name for the whole program, so every store needs a name
// of its own. The counter is atomic so that stores made in different threads do not draw the same
// number.
std::atomic<int> connectionCounter{0};

// A text column: an empty text, never NULL (Qt SQL binds a null QString as NULL).
QString text(const QString &value)
{
    // The text columns of the table are NOT NULL, so a null QString bound as it is would make the
    // insert fail.
    return value.isNull() ? QStringLiteral("") : value;
}

} // namespace

// These words are stored in the index and read back by copyFromText(). Renaming one would make the
// rows already written read as having no copy.
QString DeletedRow::copyName(Copy copy)
{
    switch (copy) {
    case Copy::Whole:
        return QStringLiteral("whole");
    case Copy::Cut:
        return QStringLiteral("cut");
    case Copy::None:
        break;
    }
    return QStringLiteral("none");
}

QString DeletedStore::checkName(CopyCheck check)
{
    switch (check) {
    case CopyCheck::Whole:
        return QStringLiteral("whole");
    case CopyCheck::Missing:
        return QStringLiteral("missing");
    case CopyCheck::Damaged:
        return QStringLiteral("damaged");
    case CopyCheck::None:
        break;
    }
    return QStringLiteral("none");
}

// These words are stored in the index, read back by outcomeFromText() and compared in the query of
// unsettledRows(). Two statements also spell them out in their SQL: 'pending' in insertRow() and
// 'recovered' in recoverFromCopies(). A changed word must change in all of these places.
QString DeletedRow::outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Deleted:
        return QStringLiteral("deleted");
    case Outcome::Kept:
        return QStringLiteral("kept");
    case Outcome::Recovered:
        return QStringLiteral("recovered");
    case Outcome::Unknown:
        return QStringLiteral("unknown");
    case Outcome::Pending:
        break;
    }
    return QStringLiteral("pending");
}

QString DeletedStore::defaultFolder()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // Qt may find no such location; the usual path under the home folder then takes its place.
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/Quellmail/Deleted");
}

// The path is made absolute here, so a later change of the working directory does not move the
// store. Nothing on disk is touched before open().
DeletedStore::DeletedStore(const QString &folder)
    : m_folder(QDir::cleanPath(QDir(folder).absolutePath())),
      m_connection(QStringLiteral("quell-deleted-%1").arg(++connectionCounter))
{
}

DeletedStore::~DeletedStore()
{
    if (QSqlDatabase::contains(m_connection)) {
        {
            // The inner block ends the life of this handle before removeDatabase() runs. Qt warns
            // about a connection still in use when a QSqlDatabase object for it remains. The false
            // keeps database() from opening a closed connection just to close it.
            QSqlDatabase db = QSqlDatabase::database(m_connection, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_connection);
    }
}

QString DeletedStore::indexPath() const
{
    return QDir(m_folder).filePath(IndexName);
}

// Makes the folders, opens the index, clears old files from tmp/ and, where the index is new,
// rebuilds rows from the copies found. It may be called again after a failure, for instance once a
// damaged index has been moved aside.
bool DeletedStore::open(QString *error)
{
    // Cleared first, so that a failed reopening leaves the store closed and the methods that test
    // m_open refuse to work.
    m_open = false;
#ifdef Q_OS_UNIX
    // Over a file-size limit a write must fail (and the message be kept), not end the program.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    // The empty entry stands for the store's folder itself and comes first, since the three others
    // lie inside it.
    for (const QString &sub :
         {QString(), QStringLiteral("/tmp"), QStringLiteral("/new"), QStringLiteral("/cur")}) {
        const QString path = m_folder + sub;
        // Its parents too are made owner-only, whatever the umask.
        if (!DurableFile::makeFolder(path, nullptr)) {
            *error = QStringLiteral("Cannot create the deleted-messages folder %1").arg(path);
            return false;
        }
        // Set for folders that existed before as well, since they may have been made with wider
        // permissions.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ExeOwner);
    }
    if (!QFileInfo(m_folder).isWritable()) {
        *error = QStringLiteral("The deleted-messages folder %1 is not writable").arg(m_folder);
        return false;
    }
    if (!openIndex(error))
        return false;
    // Maildir's rule for tmp/: a file untouched for 36 hours was left by a writer that died
    // before its copy was committed; no row names it.
    const QDir tmp(m_folder + QStringLiteral("/tmp"));
    const QDateTime stale = QDateTime::currentDateTimeUtc().addSecs(-UnnamedFileGraceSecs);
    for (const QFileInfo &file : tmp.entryInfoList(QDir::Files | QDir::Hidden))
        if (file.lastModified().toUTC() < stale)
            QFile::remove(file.absoluteFilePath());
    m_open = true;
    // A failed rebuild does not fail open(): it gives 0, the copies stay where they are and new
    // messages can still be recorded.
    m_recovered = recoverFromCopies();
    return true;
}

// Gives an index without runs and rows a row for each readable file in new/ and cur/, all under
// one new run, and returns how many were made. It works in one transaction, so a failure leaves
// the index as empty as before, and a later open() can try again as long as no run has begun.
int DeletedStore::recoverFromCopies()
{
    // Only an index that never saw a run: a store in use (here or in another process) has
    // begun its run before its first copy, so its young files are never taken for lost ones.
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    QSqlQuery q(db);
    // Both tables are counted because a run that deleted nothing leaves a row in runs alone; that
    // is enough to show the index has been in use.
    if (!q.exec(QStringLiteral("SELECT (SELECT COUNT(*) FROM runs) + (SELECT COUNT(*) FROM "
                               "deleted)")) ||
        !q.next() || q.value(0).toLongLong() != 0)
        return 0;
    QList<QFileInfo> copies;
    // Time with Reversed lists the oldest file first, so within each folder the row ids rise with
    // the files' times, as they do for rows written normally.
    for (const QString &sub : {QStringLiteral("new"), QStringLiteral("cur")})
        copies += QDir(m_folder + QLatin1Char('/') + sub)
                      .entryInfoList(QDir::Files | QDir::Hidden, QDir::Time | QDir::Reversed);
    if (copies.isEmpty())
        return 0;
    if (!db.transaction())
        return 0;
    QSqlQuery runs(db);
    runs.prepare(QStringLiteral("INSERT INTO runs (started) VALUES (?)"));
    runs.addBindValue(QDateTime::currentMSecsSinceEpoch());
    if (!runs.exec()) {
        db.rollback();
        return 0;
    }
    const qint64 run = runs.lastInsertId().toLongLong();
    QSqlQuery insert(db);
    // Account, host and user are empty because a copy file does not tell them. The columns left
    // out, such as uidl and size, become NULL. With the outcome 'recovered' these rows are not
    // picked up by unsettledRows().
    insert.prepare(QStringLiteral(
        "INSERT INTO deleted (run, at, account_name, host, user_name, flow, why, number, "
        "from_text, subject, date_text, message_id, file, file_bytes, copy, sha256, outcome) "
        "VALUES (?, ?, '', '', '', ?, ?, 0, ?, ?, ?, ?, ?, ?, 'whole', ?, 'recovered')"));
    int count = 0;
    for (const QFileInfo &info : std::as_const(copies)) {
        QFile file(info.absoluteFilePath());
        // One unreadable file does not stop the others. It gets no row and its file stays; being
        // older than the run just made, it is also passed over by the sweep in applyRetention().
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        insert.addBindValue(run);
        // The file's time stands in for the time of deletion, so retention goes on counting the
        // age of the copy instead of starting again today.
        insert.addBindValue(info.lastModified().toUTC().toMSecsSinceEpoch());
        insert.addBindValue(DeletionFlow::Recovered);
        insert.addBindValue(QStringLiteral("unknown: rebuilt from its copy"));
        insert.addBindValue(MessageText::headerField(bytes, "From"));
        insert.addBindValue(MessageText::headerField(bytes, "Subject"));
        insert.addBindValue(MessageText::headerField(bytes, "Date"));
        insert.addBindValue(MessageText::headerField(bytes, "Message-ID"));
        // Gives "new/name" or "cur/name", the relative form rowFrom() and removeCopyFile() expect.
        insert.addBindValue(QDir(m_folder).relativeFilePath(info.absoluteFilePath()));
        insert.addBindValue(qint64(bytes.size()));
        // The hash is of the bytes as found now, so checkCopy() can notice changes made after the
        // rebuild, but not those made before it.
        insert.addBindValue(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
        if (!insert.exec()) {
            db.rollback();
            return 0;
        }
        ++count;
    }
    if (!db.commit()) {
        db.rollback();
        return 0;
    }
    return count;
}

// The count is set by open() and stays for the life of the opened store, so the same text comes
// back at each call; a caller that wants it shown once must see to that.
QString DeletedStore::recoveredNotice() const
{
    if (m_recovered == 0)
        return QString();
    return QStringLiteral("The deleted-messages index %1 was missing or empty while %2 %3 "
                          "remained: their rows were rebuilt from the copy files (marked "
                          "\"recovered\"; why each message was deleted is unknown)")
        .arg(indexPath())
        .arg(m_recovered)
        .arg(m_recovered == 1 ? QStringLiteral("copy") : QStringLiteral("copies"));
}

// Opens the index and brings its tables up to date. On failure it returns false with a text for
// one of three cases: locked (left alone), damaged (moved aside) or anything else. Only an error
// that says the file itself is unreadable may lead to the move; a lock passes by itself.
bool DeletedStore::openIndex(QString *error)
{
    const QString path = indexPath();
    if (!QFile::exists(path)) {
        // The empty file is made here rather than by SQLite so that its permissions can be
        // narrowed before any row is in it. SQLite takes a file of zero bytes as a new database.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            *error = QStringLiteral("Cannot create the deleted-messages index %1: %2")
                         .arg(path, file.errorString());
            return false;
        }
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        *error = QStringLiteral("The SQLite driver of Qt SQL (libqt6sql6-sqlite) is missing, so "
                                "the deleted-messages index cannot be opened");
        return false;
    }
    QSqlError failure;
    {
        // A second open() finds the connection registered already and reuses it; adding the same
        // name again would make Qt replace it with a warning.
        QSqlDatabase db = QSqlDatabase::contains(m_connection)
                              ? QSqlDatabase::database(m_connection, false)
                              : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
        // The file name and the options take effect when a connection opens, so one still open
        // from an earlier call is closed first. With the timeout of 3000 ms SQLite waits up to
        // three seconds for another program's lock before it reports busy.
        db.close();
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=3000"));
        if (!db.open()) {
            failure = db.lastError();
        } else {
            QSqlQuery q(db);
            // The synchronous setting stands before BEGIN because SQLite does not change it inside
            // a transaction. The CREATE statements name every column in use, so a new index needs
            // none of the additions below.
            const QStringList steps{
                QStringLiteral("PRAGMA synchronous=FULL"),
                // One transaction: a new index costs one sync, not one per table.
                QStringLiteral("BEGIN"),
                QStringLiteral("CREATE TABLE IF NOT EXISTS runs (id INTEGER PRIMARY KEY "
                               "AUTOINCREMENT, started INTEGER NOT NULL)"),
                QStringLiteral(
                    "CREATE TABLE IF NOT EXISTS deleted (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                    "run INTEGER NOT NULL, at INTEGER NOT NULL, account_name TEXT NOT NULL, "
                    "host TEXT NOT NULL, user_name TEXT NOT NULL, flow TEXT NOT NULL, "
                    "why TEXT NOT NULL, entry BLOB, number INTEGER NOT NULL, uidl BLOB, "
                    "size INTEGER, from_text BLOB, subject BLOB, date_text BLOB, "
                    "message_id BLOB, file TEXT NOT NULL, file_bytes INTEGER NOT NULL, "
                    "copy TEXT NOT NULL, copy_removed INTEGER NOT NULL DEFAULT 0, "
                    "outcome TEXT NOT NULL, restored_at INTEGER, restored_to TEXT, "
                    "sha256 BLOB, restored_damaged INTEGER NOT NULL DEFAULT 0)"),
                QStringLiteral("CREATE INDEX IF NOT EXISTS deleted_at ON deleted (at)"),
            };
            // The check comes before any statement that writes. A sound database answers with the
            // single row "ok"; other text describes the damage.
            bool ok = q.exec(QStringLiteral("PRAGMA quick_check"));
            if (ok && q.next() && q.value(0).toString() != QLatin1String("ok")) {
                // The check reports damage as a result, not as an error of the statement. Code 11
                // is put in by hand so that isDamaged() treats both in the same way.
                failure = QSqlError(q.value(0).toString(), q.value(0).toString(),
                                    QSqlError::StatementError, QStringLiteral("11"));
                ok = false;
            } else if (!ok) {
                failure = q.lastError();
            }
            QStringList all = steps;
            // Columns later versions added: an older index gains them, its rows keep NULL (a
            // copy without its hash is checked by its size alone).
            if (ok) {
                QSqlQuery info(db);
                QStringList columns;
                if (info.exec(QStringLiteral("PRAGMA table_info(deleted)")))
                    while (info.next())
                        columns << info.value(1).toString();
                // The column list is empty when the table does not exist yet. CREATE TABLE then
                // makes the column, and adding it once more would fail.
                if (!columns.isEmpty() && !columns.contains(QLatin1String("sha256")))
                    all << QStringLiteral("ALTER TABLE deleted ADD COLUMN sha256 BLOB");
                if (!columns.isEmpty() && !columns.contains(QLatin1String("restored_damaged")))
                    all << QStringLiteral("ALTER TABLE deleted ADD COLUMN restored_damaged "
                                          "INTEGER NOT NULL DEFAULT 0");
            }
            // COMMIT goes in after the added columns, so tables, index and new columns appear
            // together or not at all.
            all << QStringLiteral("COMMIT");
            for (const QString &step : std::as_const(all)) {
                if (!ok)
                    break;
                if (!q.exec(step)) {
                    failure = q.lastError();
                    ok = false;
                }
            }
        }
        // Closing the connection also rolls back a transaction that a failed step left open, and
        // it frees the file before the rename below.
        if (failure.isValid())
            db.close();
    }
    if (!failure.isValid())
        return true;

    if (isLocked(failure)) {
        *error = QStringLiteral("The deleted-messages index %1 is locked by another program (%2); "
                                "no message is deleted while no copy can be recorded")
                     .arg(path, sqlText(failure));
        return false;
    }
    if (isDamaged(failure)) {
        // Never written over: the damaged file moves aside under a name of its own.
        const QString stamp =
            QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        QString aside =
            QDir(m_folder).filePath(QStringLiteral("index.damaged-%1.sqlite").arg(stamp));
        // Two damaged indexes within one second would get the same stamp; the second takes "-2"
        // before the ending, the next "-3", so no earlier one is replaced.
        for (int n = 2; QFile::exists(aside); ++n)
            aside = QDir(m_folder).filePath(
                QStringLiteral("index.damaged-%1-%2.sqlite").arg(stamp).arg(n));
        if (QFile::rename(path, aside)) {
            // SQLite finds a journal by the name of its database. Left behind, the old journal
            // could be played back into the new index that will take this path. Usually there is
            // none, and the failed rename is ignored.
            QFile::rename(path + QStringLiteral("-journal"), aside + QStringLiteral("-journal"));
            *error = QStringLiteral("The deleted-messages index %1 is damaged (%2). It was kept "
                                    "aside as %3; a new index starts with the next run. No "
                                    "message is deleted in this run.")
                         .arg(path, sqlText(failure), aside);
        } else {
            *error = QStringLiteral("The deleted-messages index %1 is damaged (%2) and could not "
                                    "be moved aside; no message is deleted until it is")
                         .arg(path, sqlText(failure));
        }
        // False even after a successful move: this call creates no new index. The next open()
        // does, and recoverFromCopies() then fills it from the files in new/ and cur/.
        return false;
    }
    *error = QStringLiteral("The deleted-messages index %1 cannot be used: %2")
                 .arg(path, sqlText(failure));
    return false;
}

// Starts a run and returns its id. The ids of an AUTOINCREMENT column start at 1, which leaves 0
// free to mean failure. The row also gives applyRetention() the time the index began, so a run
// must begin before its first copy is staged.
qint64 DeletedStore::beginRun(QString *error)
{
    if (!m_open) {
        *error = QStringLiteral("The deleted-messages store is not open");
        return 0;
    }
    QSqlQuery q(QSqlDatabase::database(m_connection));
    q.prepare(QStringLiteral("INSERT INTO runs (started) VALUES (?)"));
    q.addBindValue(QDateTime::currentMSecsSinceEpoch());
    if (!q.exec()) {
        *error = QStringLiteral("Cannot write the deleted-messages index: %1")
                     .arg(sqlText(q.lastError()));
        return 0;
    }
    return q.lastInsertId().toLongLong();
}

// Makes a name that differs between calls, processes and hosts. At 5250 ms, the seventh delivery
// of this store begins "5.M250007P": 5 seconds, then 250 * 1000 + 7 in the place of the
// microseconds. The process id, "Q7" and the host follow. Two stores in one process count
// separately, so a clash remains possible and stage() deals with it.
QString DeletedStore::newFileName()
{
    // The Maildir delivery name: seconds, microseconds, process and a counter, host.
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    const int delivery = ++m_deliveries;
    return QStringLiteral("%1.M%2P%3Q%4.%5")
        .arg(ms / 1000)
        .arg((ms % 1000) * 1000 + delivery % 1000)
        .arg(QCoreApplication::applicationPid())
        .arg(delivery)
        .arg(plainHostName());
}

// Writes the message into tmp/, unless withCopy is false, and fills out with what its row will
// need. No row is written and nothing is synced yet, so the message must not be deleted on the
// server until commitStaged() has given it an id. On failure out is left untouched.
bool DeletedStore::stage(const QString &flow, const DeletedAccount &account,
                         const KeptMessage &message, bool withCopy, StagedCopy *out, QString *error)
{
    if (!m_open) {
        *error = QStringLiteral("The deleted-messages store is not open");
        return false;
    }
    StagedCopy staged;
    staged.flow = flow;
    staged.account = account;
    staged.details = message;
    // The body is on disk after this call, so a batch waiting for its commit does not hold the
    // text of all its messages in memory. The lines below therefore read from message, not from
    // staged.details.
    staged.details.message.clear();
    staged.from = MessageText::headerField(message.message, "From");
    staged.subject = MessageText::headerField(message.message, "Subject");
    staged.date = MessageText::headerField(message.message, "Date");
    staged.messageId = MessageText::headerField(message.message, "Message-ID");
    staged.copy = !withCopy     ? DeletedRow::Copy::None
                  : message.cut ? DeletedRow::Copy::Cut
                                : DeletedRow::Copy::Whole;
    if (withCopy) {
        // Created exclusively: a name taken already (a clock gone back) gets another.
        QString name = newFileName();
        const QString tmp = m_folder + QStringLiteral("/tmp");
        for (int attempt = 1;
             !DurableFile::writeNew(tmp, name, message.message, true, false, error); ++attempt) {
            // A failure is tried again only when the name is really taken, and at most three names
            // are tried. If no such file exists, the cause is another one, such as a full disk,
            // and a new name would not help.
            if (attempt == 3 || !QFile::exists(tmp + QLatin1Char('/') + name))
                return false;
            name = newFileName();
        }
        staged.name = name;
        staged.fileBytes = message.message.size();
        // Size and hash come from the bytes in memory, not from the file, so checkCopy() later
        // compares the disk with what was meant to be written.
        staged.sha256 = QCryptographicHash::hash(message.message, QCryptographicHash::Sha256);
    }
    *out = staged;
    return true;
}

// Starts the syncs in the background and keeps each future in its entry, where commitStaged()
// finds it. Entries without a file, or with a sync already started, are passed over, so the call
// may be repeated as the batch grows.
void DeletedStore::startSyncs(QList<StagedCopy> *staged)
{
    for (StagedCopy &c : *staged)
        if (!c.name.isEmpty() && !c.synced.valid())
            c.synced = DurableFile::syncLater(m_folder + QStringLiteral("/tmp/") + c.name);
}

// Removes the files of a batch that gets no rows. A commit can fail between two renames, with some
// files in new/ and others still in tmp/, so both places are tried and a file that is absent is no
// error. It must not be called for copies whose rows are committed.
void DeletedStore::discardStaged(const QList<StagedCopy> &staged)
{
    for (const StagedCopy &c : staged) {
        if (c.name.isEmpty())
            continue;
        QFile::remove(m_folder + QStringLiteral("/tmp/") + c.name);
        QFile::remove(m_folder + QStringLiteral("/new/") + c.name);
    }
}

// Makes a batch durable and returns one id per entry, in the order of staged, or an empty list
// when nothing was recorded. The steps are sync the files, move them, sync new/ and insert the
// rows. A failure before the rows drops the whole batch and its files, so the caller must then
// keep all of its messages.
QList<qint64> DeletedStore::commitStaged(qint64 run, const QList<StagedCopy> &staged,
                                         QString *error)
{
    QList<qint64> ids;
    if (staged.isEmpty())
        return ids;
    if (!m_open) {
        *error = QStringLiteral("The deleted-messages store is not open");
        discardStaged(staged);
        return ids;
    }
    // Durable before any row names them: the files' data, then their names in new/.
    bool moved = false;
    // Syncs of many files at once let the file system write them in one go; those startSyncs()
    // started ran while the last replies came in.
    QList<std::shared_future<QString>> syncs;
    // Entries without a file keep their invalid future, so syncs stays in step with staged; the
    // loop below skips them. All syncs are started before the first one is waited for.
    for (const StagedCopy &c : staged)
        syncs.append(c.name.isEmpty() || c.synced.valid()
                         ? c.synced
                         : DurableFile::syncLater(m_folder + QStringLiteral("/tmp/") + c.name));
    for (const auto &f : syncs) {
        if (!f.valid())
            continue;
        // Waits for this file's sync. An empty text means success.
        const QString failure = f.get();
        if (!failure.isEmpty()) {
            *error = failure;
            discardStaged(staged);
            return ids;
        }
    }
    for (const StagedCopy &c : staged) {
        if (c.name.isEmpty())
            continue;
        if (!DurableFile::rename(m_folder + QStringLiteral("/tmp/") + c.name,
                                 m_folder + QStringLiteral("/new/") + c.name, error)) {
            discardStaged(staged);
            return ids;
        }
        moved = true;
    }
    // new/ holds the names the rows will give. tmp/ is not synced: after a crash a name left
    // there is the stale tmp/ file open() removes, never a copy a row names.
    if (moved && !DurableFile::syncDirectory(m_folder + QStringLiteral("/new"), error)) {
        discardStaged(staged);
        return ids;
    }
    // On a full disk the index's journal may find no room once the copies took it: the newest
    // copies are left out (their files removed, their messages kept) until the rows of the
    // others fit. Those keep their deletions; a left-out copy has the id 0.
    QList<bool> left(staged.size(), false);
    for (;;) {
        QSqlError failure;
        // Each try is a transaction of its own, and a failed one leaves no rows. With three copies
        // where the rows fit only after the last file is removed, the first try gives nothing and
        // the second gives ids such as 41, 42, 0. The error text of the failed try stays set, so
        // the caller has a reason for the 0.
        ids = insertRows(run, staged, left, error, &failure);
        if (!ids.isEmpty() || !isFull(failure))
            break;
        qsizetype last = staged.size() - 1;
        // Entries without a file are passed over, since leaving them out would free no file space.
        // Each pass leaves out one more copy, so the loop ends at the latest when none remains.
        while (last >= 0 && (left[last] || staged[last].name.isEmpty()))
            --last;
        if (last < 0)
            break;
        left[last] = true;
        discardStaged({staged[last]});
    }
    // The last error may be other than a full disk, or no copy may be left to give up; the files
    // still there then go as well, since no row names them.
    if (ids.isEmpty())
        discardStaged(staged);
    return ids;
}

// Inserts the rows of one try in a single transaction. An empty result means that none was
// written; failure then holds the database error that commitStaged() tests for a full disk, and
// error the text for the user.
QList<qint64> DeletedStore::insertRows(qint64 run, const QList<StagedCopy> &staged,
                                       const QList<bool> &left, QString *error, QSqlError *failure)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    if (!db.transaction()) {
        *failure = db.lastError();
        *error =
            QStringLiteral("Cannot write the deleted-messages index: %1").arg(sqlText(*failure));
        return {};
    }
    QList<qint64> ids;
    QSqlQuery insert(db);
    for (qsizetype i = 0; i < staged.size(); ++i) {
        if (left[i]) {
            // The 0 keeps the ids lined up with staged, whose indexes the caller uses to find the
            // message numbers.
            ids.append(0);
            continue;
        }
        const qint64 id = insertRow(insert, run, staged[i], error);
        if (id == 0) {
            *failure = insert.lastError();
            db.rollback();
            return {};
        }
        ids.append(id);
    }
    // SQLite may find the disk full only at the commit, so its error is reported like that of an
    // insert. The ids gathered so far name no rows then and are not returned.
    if (!db.commit()) {
        *failure = db.lastError();
        *error =
            QStringLiteral("Cannot write the deleted-messages index: %1").arg(sqlText(*failure));
        db.rollback();
        return {};
    }
    return ids;
}

// Tells a full disk by its wording, because callers such as CopyKeeper::count() hold only the
// text. File errors carry the system's message for ENOSPC, which depends on the locale; SQLite's
// own text is fixed.
bool DeletedStore::isDiskFull(const QString &error)
{
    static const QString noSpace = QString::fromLocal8Bit(std::strerror(ENOSPC));
    return error.contains(noSpace) || error.contains(QLatin1String("database or disk is full"));
}

// Stages and commits one message as a batch of its own, with the syncs that takes. Returns the
// row's id, or 0 when the message must be kept; a copy left out for a full disk also gives 0.
qint64 DeletedStore::keep(qint64 run, const QString &flow, const DeletedAccount &account,
                          const KeptMessage &message, QString *error)
{
    StagedCopy staged;
    if (!stage(flow, account, message, true, &staged, error))
        return 0;
    const QList<qint64> ids = commitStaged(run, {staged}, error);
    return ids.isEmpty() ? 0 : ids.first();
}

// The same path as keep() without a file: the empty name makes commitStaged() skip the syncs and
// the move and go straight to the row.
qint64 DeletedStore::logWithoutCopy(qint64 run, const QString &flow, const DeletedAccount &account,
                                    const KeptMessage &message, QString *error)
{
    StagedCopy staged;
    if (!stage(flow, account, message, false, &staged, error))
        return 0;
    const QList<qint64> ids = commitStaged(run, {staged}, error);
    return ids.isEmpty() ? 0 : ids.first();
}

// Writes one staged entry as a pending row and returns its id, or 0 with the error. The query is
// passed in so that one prepared statement serves the whole batch; it must be a fresh one or one
// this method prepared. Values are bound by position, so their order must follow the column list.
qint64 DeletedStore::insertRow(QSqlQuery &q, qint64 run, const StagedCopy &c, QString *error)
{
    // Prepared once per batch.
    if (q.lastQuery().isEmpty())
        q.prepare(QStringLiteral(
            "INSERT INTO deleted (run, at, account_name, host, user_name, flow, why, entry, "
            "number, "
            "uidl, size, from_text, subject, date_text, message_id, file, file_bytes, copy, "
            "sha256, outcome) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending')"));
    q.addBindValue(run);
    q.addBindValue(QDateTime::currentMSecsSinceEpoch());
    q.addBindValue(text(c.account.name));
    q.addBindValue(text(c.account.host));
    q.addBindValue(text(c.account.user));
    q.addBindValue(text(c.flow));
    q.addBindValue(text(c.details.why));
    q.addBindValue(c.details.entry);
    q.addBindValue(c.details.number);
    // No id is stored as NULL, which reads back as an empty uidl; CopyKeeper::settle() uses that
    // to tell rows it cannot look up in a listing.
    q.addBindValue(c.details.uidl.isEmpty() ? QVariant() : QVariant(c.details.uidl));
    q.addBindValue(c.details.size < 0 ? QVariant() : QVariant(c.details.size));
    q.addBindValue(c.from);
    q.addBindValue(c.subject);
    q.addBindValue(c.date);
    q.addBindValue(c.messageId);
    // Names the place the file has already been moved to. The sweep in applyRetention() compares
    // with this exact form, "new/" and the name.
    q.addBindValue(text(c.name.isEmpty() ? QString() : QStringLiteral("new/") + c.name));
    q.addBindValue(c.fileBytes);
    q.addBindValue(DeletedRow::copyName(c.copy));
    q.addBindValue(c.sha256.isEmpty() ? QVariant() : QVariant(c.sha256));
    if (!q.exec()) {
        *error = QStringLiteral("Cannot write the deleted-messages index: %1")
                     .arg(sqlText(q.lastError()));
        return 0;
    }
    return q.lastInsertId().toLongLong();
}

// Sets the same outcome on a list of rows, all or none. An empty list succeeds without touching
// the database, and an id whose row no longer exists changes nothing and is no error.
bool DeletedStore::setOutcome(const QList<qint64> &ids, DeletedRow::Outcome outcome, QString *error)
{
    if (ids.isEmpty())
        return true;
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    if (!db.transaction()) {
        *error = QStringLiteral("Cannot write the deleted-messages index: %1")
                     .arg(sqlText(db.lastError()));
        return false;
    }
    QSqlQuery q(db);
    q.prepare(QStringLiteral("UPDATE deleted SET outcome = ? WHERE id = ?"));
    for (qint64 id : ids) {
        q.addBindValue(DeletedRow::outcomeName(outcome));
        q.addBindValue(id);
        if (!q.exec()) {
            *error = QStringLiteral("Cannot write the deleted-messages index: %1")
                         .arg(sqlText(q.lastError()));
            db.rollback();
            return false;
        }
    }
    if (!db.commit()) {
        *error = QStringLiteral("Cannot write the deleted-messages index: %1")
                     .arg(sqlText(db.lastError()));
        return false;
    }
    return true;
}

// The rows of one mailbox whose deletion is still open, oldest first. Host and user must match as
// they were stored. Rows of the run in progress are pending too and come along;
// CopyKeeper::earlierUnsettled() takes them out. A closed store or a failed query gives an empty
// list, the same as nothing to settle.
QList<DeletedRow> DeletedStore::unsettledRows(const QString &host, const QString &user) const
{
    QList<DeletedRow> out;
    if (!m_open)
        return out;
    QSqlQuery q(QSqlDatabase::database(m_connection));
    q.prepare(QStringLiteral("SELECT %1 FROM deleted WHERE host = ? AND user_name = ? AND "
                             "outcome IN (?, ?) ORDER BY id")
                  .arg(QLatin1String(Columns)));
    q.addBindValue(host);
    q.addBindValue(user);
    q.addBindValue(DeletedRow::outcomeName(DeletedRow::Outcome::Pending));
    q.addBindValue(DeletedRow::outcomeName(DeletedRow::Outcome::Unknown));
    if (!q.exec())
        return out;
    while (q.next())
        out.append(rowFrom(q, m_folder));
    return out;
}

// Moves an old row into the present run for another try at deleting its message. It becomes
// pending again, so the end of this session settles it like a new row. Its time and its copy stay
// as they were.
bool DeletedStore::reclaim(qint64 id, qint64 run, int number, QString *error)
{
    QSqlQuery q(QSqlDatabase::database(m_connection));
    q.prepare(QStringLiteral("UPDATE deleted SET run = ?, number = ?, outcome = ? WHERE id = ?"));
    q.addBindValue(run);
    q.addBindValue(number);
    q.addBindValue(DeletedRow::outcomeName(DeletedRow::Outcome::Pending));
    q.addBindValue(id);
    // An UPDATE that matches no row still succeeds in SQL. The count catches a row that retention
    // has removed meanwhile, so that the message is not deleted without a record.
    if (!q.exec() || q.numRowsAffected() != 1) {
        *error = QStringLiteral("Cannot write the deleted-messages index: %1")
                     .arg(sqlText(q.lastError()));
        return false;
    }
    return true;
}

QList<DeletedRow> DeletedStore::rows(const Filter &filter) const
{
    QList<DeletedRow> out;
    if (!m_open)
        return out;
    // The condition 1=1 is true for every row and lets each filter below be added with AND,
    // whichever of them are set.
    QString sql = QStringLiteral("SELECT %1 FROM deleted WHERE 1=1").arg(QLatin1String(Columns));
    if (!filter.accountName.isEmpty())
        sql += QStringLiteral(" AND account_name = :account");
    if (filter.since.isValid())
        sql += QStringLiteral(" AND at >= :since");
    sql += QStringLiteral(" ORDER BY at DESC, id DESC");
    QSqlQuery q(QSqlDatabase::database(m_connection));
    // The placeholders have names because their positions depend on the filters in use; the two
    // tests below must match those above.
    q.prepare(sql);
    if (!filter.accountName.isEmpty())
        q.bindValue(QStringLiteral(":account"), filter.accountName);
    if (filter.since.isValid())
        q.bindValue(QStringLiteral(":since"), filter.since.toMSecsSinceEpoch());
    if (!q.exec())
        return out;
    while (q.next())
        out.append(rowFrom(q, m_folder));
    return out;
}

std::optional<DeletedRow> DeletedStore::row(qint64 id) const
{
    if (!m_open)
        return std::nullopt;
    QSqlQuery q(QSqlDatabase::database(m_connection));
    q.prepare(QStringLiteral("SELECT %1 FROM deleted WHERE id = ?").arg(QLatin1String(Columns)));
    q.addBindValue(id);
    if (!q.exec() || !q.next())
        return std::nullopt;
    return rowFrom(q, m_folder);
}

// The latest run that has rows, read from deleted and not from runs, so a later run that deleted
// nothing is passed over. MAX over an empty table is NULL, which converts to 0.
qint64 DeletedStore::lastRun() const
{
    if (!m_open)
        return 0;
    QSqlQuery q(QSqlDatabase::database(m_connection));
    if (!q.exec(QStringLiteral("SELECT MAX(run) FROM deleted")) || !q.next())
        return 0;
    return q.value(0).toLongLong();
}

QList<DeletedRow> DeletedStore::runRows(qint64 run) const
{
    QList<DeletedRow> out;
    if (!m_open)
        return out;
    QSqlQuery q(QSqlDatabase::database(m_connection));
    q.prepare(QStringLiteral("SELECT %1 FROM deleted WHERE run = ? ORDER BY id")
                  .arg(QLatin1String(Columns)));
    q.addBindValue(run);
    if (!q.exec())
        return out;
    while (q.next())
        out.append(rowFrom(q, m_folder));
    return out;
}

// Gives the bytes of a copy as they stand on disk, without comparing size or hash; checkCopy()
// does that. The two error texts tell a copy removed later from one that was not made.
bool DeletedStore::messageBytes(const DeletedRow &row, QByteArray *bytes, QString *error) const
{
    if (!row.hasCopy()) {
        *error = row.copyRemoved ? QStringLiteral("The copy of message %1 was removed").arg(row.id)
                                 : QStringLiteral("No copy of message %1 was kept").arg(row.id);
        return false;
    }
    QFile file(row.file);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot read the copy %1: %2").arg(row.file, file.errorString());
        return false;
    }
    *bytes = file.readAll();
    return true;
}

// Compares a copy on disk with the size and hash its row recorded. The result Whole means
// unchanged since then, also for a copy that was stored cut. bytes and why may be null; bytes is
// filled only for Whole, so damaged content does not reach the caller through it.
DeletedStore::CopyCheck DeletedStore::checkCopy(const DeletedRow &row, QByteArray *bytes,
                                                QString *why) const
{
    if (!row.hasCopy())
        return CopyCheck::None;
    QFile file(row.file);
    if (!file.exists()) {
        if (why)
            *why = QStringLiteral("the copy %1 is missing").arg(row.file);
        return CopyCheck::Missing;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        if (why)
            *why =
                QStringLiteral("the copy %1 cannot be read: %2").arg(row.file, file.errorString());
        return CopyCheck::Damaged;
    }
    const QByteArray read = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        if (why)
            *why =
                QStringLiteral("the copy %1 cannot be read: %2").arg(row.file, file.errorString());
        return CopyCheck::Damaged;
    }
    // The size comes before the hash: it costs nothing and lets the message say how much is left,
    // such as 900 bytes of the 1200 kept.
    if (read.size() != row.fileBytes) {
        if (why)
            *why = QStringLiteral("the copy %1 holds %2 bytes of the %3 kept")
                       .arg(row.file)
                       .arg(read.size())
                       .arg(row.fileBytes);
        return CopyCheck::Damaged;
    }
    // Rows of an older index have no hash: their size is all there is to check.
    if (!row.sha256.isEmpty() &&
        QCryptographicHash::hash(read, QCryptographicHash::Sha256) != row.sha256) {
        if (why)
            *why = QStringLiteral("the copy %1 is not the message kept (its SHA-256 differs)")
                       .arg(row.file);
        return CopyCheck::Damaged;
    }
    if (bytes)
        *bytes = read;
    return CopyCheck::Whole;
}

// Records the time and target of a restore. A later restore replaces them, so the row tells the
// latest one; outcome and copy are not changed.
bool DeletedStore::markRestored(qint64 id, const QString &to, QString *error, bool damaged)
{
    QSqlQuery q(QSqlDatabase::database(m_connection));
    q.prepare(QStringLiteral("UPDATE deleted SET restored_at = ?, restored_to = ?, "
                             "restored_damaged = ? WHERE id = ?"));
    q.addBindValue(QDateTime::currentMSecsSinceEpoch());
    q.addBindValue(to);
    q.addBindValue(damaged ? 1 : 0);
    q.addBindValue(id);
    if (!q.exec()) {
        *error = QStringLiteral("Cannot write the deleted-messages index: %1")
                     .arg(sqlText(q.lastError()));
        return false;
    }
    return true;
}

// Removes a copy and marks its row, which itself stays as the log entry. The file goes first: if
// the update then fails, the row still names the file, and the next call passes over the missing
// file and finishes the marking. file is the relative path from the index.
bool DeletedStore::removeCopyFile(qint64 id, const QString &file, QString *error)
{
    const QString path = QDir(m_folder).filePath(file);
    if (QFile::exists(path) && !QFile::remove(path)) {
        *error = QStringLiteral("Cannot remove the copy %1").arg(path);
        return false;
    }
    QSqlQuery q(QSqlDatabase::database(m_connection));
    q.prepare(QStringLiteral("UPDATE deleted SET file = '', copy_removed = 1 WHERE id = ?"));
    q.addBindValue(id);
    if (!q.exec()) {
        *error = QStringLiteral("Cannot write the deleted-messages index: %1")
                     .arg(sqlText(q.lastError()));
        return false;
    }
    return true;
}

// Removes the copy of one message by hand. An id without a row is an error, while a row without a
// copy has nothing to do and succeeds.
bool DeletedStore::removeCopy(qint64 id, QString *error)
{
    QSqlQuery q(QSqlDatabase::database(m_connection));
    q.prepare(QStringLiteral("SELECT file FROM deleted WHERE id = ?"));
    q.addBindValue(id);
    if (!q.exec() || !q.next()) {
        *error = QStringLiteral("No deleted message %1").arg(id);
        return false;
    }
    const QString file = q.value(0).toString();
    if (file.isEmpty())
        return true;
    return removeCopyFile(id, file, error);
}

// Removes the copies older than before, or every copy when before is not a valid date, and returns
// how many. The rows stay. After a failure it returns -1, although copies handled earlier in the
// loop are gone already.
int DeletedStore::purgeCopies(const QDateTime &before, QString *error)
{
    QSqlQuery q(QSqlDatabase::database(m_connection));
    if (before.isValid()) {
        q.prepare(QStringLiteral("SELECT id, file FROM deleted WHERE file <> '' AND at < ? "
                                 "ORDER BY at, id"));
        q.addBindValue(before.toMSecsSinceEpoch());
    } else {
        q.prepare(QStringLiteral("SELECT id, file FROM deleted WHERE file <> '' ORDER BY at, id"));
    }
    if (!q.exec()) {
        *error = QStringLiteral("Cannot read the deleted-messages index: %1")
                     .arg(sqlText(q.lastError()));
        return -1;
    }
    QList<QPair<qint64, QString>> victims;
    // The list is read to its end before the first removal, because removeCopyFile() updates the
    // table this query is reading.
    while (q.next())
        victims.append({q.value(0).toLongLong(), q.value(1).toString()});
    int removed = 0;
    for (const auto &v : victims) {
        if (!removeCopyFile(v.first, v.second, error))
            return -1;
        ++removed;
    }
    return removed;
}

// Applies the limits in turn: age, total size, number of rows, then files no row names. An error
// ends it at that point with the counts reached so far; the next call starts again from what the
// index holds, so nothing needs undoing. now is passed in and sets both the age limit and the
// grace period.
RetentionReport DeletedStore::applyRetention(const RetentionLimits &limits, const QDateTime &now,
                                             QString *error)
{
    RetentionReport report;
    if (!m_open) {
        *error = QStringLiteral("The deleted-messages store is not open");
        return report;
    }
    const int old = purgeCopies(now.addDays(-limits.days), error);
    if (old < 0)
        return report;
    report.copiesRemoved += old;

    QSqlDatabase db = QSqlDatabase::database(m_connection);
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT id, file, file_bytes FROM deleted WHERE file <> '' "
                               "ORDER BY at DESC, id DESC"))) {
        *error = QStringLiteral("Cannot read the deleted-messages index: %1")
                     .arg(sqlText(q.lastError()));
        return report;
    }
    // Newest first: everything after the running total passes the cap goes, oldest first.
    qint64 total = 0;
    QList<QPair<qint64, QString>> over;
    while (q.next()) {
        total += q.value(2).toLongLong();
        // With a cap of 500 and copies of 200 each, the totals run 200, 400, 600, so the third
        // newest and all older ones go. Prepending puts the oldest in front, so if a removal fails
        // midway, the newer copies are those still there.
        if (total > limits.totalBytes)
            over.prepend({q.value(0).toLongLong(), q.value(1).toString()});
    }
    for (const auto &v : over) {
        if (!removeCopyFile(v.first, v.second, error))
            return report;
        ++report.copiesRemoved;
    }

    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM deleted")) || !q.next()) {
        *error = QStringLiteral("Cannot read the deleted-messages index: %1")
                     .arg(sqlText(q.lastError()));
        return report;
    }
    // With 20005 rows and a limit of 20000 the excess is 5, and the five oldest rows go, together
    // with any copies they still have.
    const qint64 excess = q.value(0).toLongLong() - limits.rowLimit;
    if (excess > 0) {
        QSqlQuery pick(db);
        pick.prepare(QStringLiteral("SELECT id, file FROM deleted ORDER BY at, id LIMIT ?"));
        pick.addBindValue(excess);
        if (!pick.exec()) {
            *error = QStringLiteral("Cannot read the deleted-messages index: %1")
                         .arg(sqlText(pick.lastError()));
            return report;
        }
        QList<QPair<qint64, QString>> rowsToGo;
        while (pick.next())
            rowsToGo.append({pick.value(0).toLongLong(), pick.value(1).toString()});
        db.transaction();
        QSqlQuery del(db);
        del.prepare(QStringLiteral("DELETE FROM deleted WHERE id = ?"));
        for (const auto &v : rowsToGo) {
            del.addBindValue(v.first);
            if (!del.exec()) {
                *error = QStringLiteral("Cannot write the deleted-messages index: %1")
                             .arg(sqlText(del.lastError()));
                db.rollback();
                return report;
            }
        }
        if (!db.commit()) {
            *error = QStringLiteral("Cannot write the deleted-messages index: %1")
                         .arg(sqlText(db.lastError()));
            return report;
        }
        // The files go once their rows are gone: a crash in between leaves a file no row
        // names, never a row naming a file that is missing.
        for (const auto &v : rowsToGo) {
            // A failure here is not reported. A file left in new/ has no row any more and falls to
            // the sweep below once it is old enough.
            if (!v.second.isEmpty())
                QFile::remove(QDir(m_folder).filePath(v.second));
        }
        report.rowsRemoved = int(rowsToGo.size());
    }

    // A crash between the move into new/ and the commit leaves a file no row names. Young ones
    // may belong to a commit still under way (here or in another process): they get the grace
    // period tmp/ gets. Old ones count only when written since this index's first run: one
    // written before was kept under an earlier index (damaged and kept aside, or gone) and is
    // the only copy of its message.
    if (!q.exec(QStringLiteral("SELECT MIN(started) FROM runs")) || !q.next()) {
        *error = QStringLiteral("Cannot read the deleted-messages index: %1")
                     .arg(sqlText(q.lastError()));
        return report;
    }
    // Without a run there is no time to compare the files with, so none of them is touched.
    if (q.value(0).isNull())
        return report;
    const QDateTime indexBegan = QDateTime::fromMSecsSinceEpoch(q.value(0).toLongLong(), Qt::UTC);
    const QDateTime stale = now.addSecs(-UnnamedFileGraceSecs);
    QList<QFileInfo> oldFiles;
    for (const QFileInfo &file :
         QDir(m_folder + QStringLiteral("/new")).entryInfoList(QDir::Files | QDir::Hidden)) {
        const QDateTime written = file.lastModified().toUTC();
        // Both bounds must hold. For an index begun ten days ago, a file written three days ago is
        // looked at, one from an hour ago may still get its row, and one from twelve days ago
        // belongs to an earlier index and stays.
        if (written < stale && written >= indexBegan)
            oldFiles.append(file);
    }
    // The names are read from the index only when there are old files to compare, which saves
    // going through the table otherwise.
    if (!oldFiles.isEmpty()) {
        if (!q.exec(QStringLiteral("SELECT file FROM deleted WHERE file <> ''"))) {
            *error = QStringLiteral("Cannot read the deleted-messages index: %1")
                         .arg(sqlText(q.lastError()));
            return report;
        }
        // The names are gathered in a set first, so each file costs one lookup instead of a query
        // of its own.
        QSet<QString> named;
        while (q.next())
            named.insert(q.value(0).toString());
        for (const QFileInfo &file : std::as_const(oldFiles))
            if (!named.contains(QStringLiteral("new/") + file.fileName()) &&
                QFile::remove(file.absoluteFilePath()))
                ++report.unnamedRemoved;
    }
    return report;
}
