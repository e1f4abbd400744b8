#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

class QSqlError;
class QSqlQuery;

#include <future>
#include <optional>

// Where a deletion came from, as the log names it.
namespace DeletionFlow {
inline const QString BySender = QStringLiteral("by sender"); // the cleaning run by sender
inline const QString BySize = QStringLiteral("by size");     // the session window, automatic
inline const QString ByHand = QStringLiteral("by hand");     // the session window's menu
inline const QString CliClean = QStringLiteral("cli clean"); // quellmail-cli clean
inline const QString CliSize = QStringLiteral("cli size");   // quellmail-cli size
inline const QString Recovered = QStringLiteral("unknown");  // a row rebuilt from its copy
} // namespace DeletionFlow

struct DeletedAccount
{
    QString name; // the stored account's name; empty for the fields or typed options
    QString host;
    QString user;
};

// One message about to be deleted, as the run hands it over.
struct KeptMessage
{
    QString why;        // the program's words: the matched entry, or the size and the limit
    QByteArray entry;   // the list entry that matched; empty for a deletion by size or by hand
    int number = 0;     // the message number in that session
    QByteArray uidl;    // empty where the server offers no UIDL
    qint64 size = -1;   // octets, as LIST says; -1 when not known
    QByteArray message; // the bytes as sent, dot-stuffing undone (MessageText::fromReplyBody)
    bool cut = false;   // only the header and the first body lines (over the whole-message limit)
};

// One row of the log: a copy kept before a deletion (or, with copies off, the deletion alone).
struct DeletedRow
{
    enum class Copy
    {
        Whole,
        Cut,
        None // copies were off for that run
    };
    enum class Outcome
    {
        Pending,   // copy kept, DELE asked for; the session's end has not been recorded
        Deleted,   // the server accepted QUIT: the message is gone from the server
        Kept,      // the session ended without a committed QUIT: the message is still there
        Recovered, // rebuilt from its copy file after the index was lost: the rest is unknown
        Unknown    // QUIT went out, its answer was lost: deleted or not, the next session on the
                   // account tells by UIDL (for good where the server gives no unique ids)
    };

    qint64 id = 0;
    qint64 run = 0;
    QDateTime at; // when the copy was kept (UTC)
    QString accountName;
    QString host;
    QString user;
    QString flow;
    QString why;
    QByteArray entry;
    int number = 0;
    QByteArray uidl;
    qint64 size = -1;
    QByteArray from;
    QByteArray subject;
    QByteArray date;
    QByteArray messageId;
    QString file; // absolute path; empty when there is none or it was removed
    qint64 fileBytes = 0;
    Copy copy = Copy::None;
    bool copyRemoved = false; // by retention, purge or "Delete for good"
    Outcome outcome = Outcome::Pending;
    QDateTime restoredAt; // invalid while not restored
    QString restoredTo;
    bool restoredDamaged = false; // restored from a copy that failed its check (--force)
    QByteArray sha256;            // of the copy's bytes as kept; empty in rows of older indexes

    bool hasCopy() const { return !file.isEmpty(); }
    static QString copyName(Copy copy);
    static QString outcomeName(Outcome outcome);
};

struct RetentionLimits
{
    int days = 30;
    qint64 totalBytes = 500LL * 1024 * 1024;
    int rowLimit = 20000; // log rows kept after their copies are gone
};

// Files in new/ or tmp/ that no row names are left alone this long: a writer (this process or
// another) may be between moving its copy into place and committing its row.
constexpr qint64 UnnamedFileGraceSecs = 36 * 3600;

struct RetentionReport
{
    int copiesRemoved = 0;
    int rowsRemoved = 0;
    int unnamedRemoved = 0; // files in new/ that no row names, past the grace period
};

// The deleted-messages store: one Maildir folder (new/, cur/, tmp/; folder 0700, files 0600)
// of message copies and an SQLite index of them (Qt SQL, "index.sqlite" in the same folder).
//
// Durable before destructive: keep() returns only after the file and its directory are synced
// and the row is committed; a caller sends DELE only after keep() succeeded. A copy that cannot
// be made leaves no row and no file.
//
// Each row holds its copy's size and SHA-256, so a copy cut, emptied or overwritten since is seen
// (checkCopy). A damaged index is never overwritten: open() moves it aside (a new name beside it,
// said in the error) and fails; the next open() starts a new index, whose rows are rebuilt from
// the copies that remain (as for an index that is gone or empty). A locked index (another program
// holds it) fails open() or the write with a clear error. Without an open store the caller deletes
// nothing.
//
// One thread; several processes (the window and quellmail-cli) may use the same store: SQLite
// locks the index, waiting a few seconds for the other.
class DeletedStore
{
public:
    // $XDG_DATA_HOME/Quellmail/Deleted (the generic data location elsewhere).
    static QString defaultFolder();

    explicit DeletedStore(const QString &folder = defaultFolder());
    ~DeletedStore();
    DeletedStore(const DeletedStore &) = delete;
    DeletedStore &operator=(const DeletedStore &) = delete;

    QString folder() const { return m_folder; }
    QString indexPath() const;

    // Creates the folders and the index when missing and checks the index. False with a clear
    // *error when the folder cannot be made, or the index is damaged (then kept aside) or locked.
    // An index that is gone or empty (it never saw a run) while copies remain in new/ or cur/
    // gets a row for each of them, rebuilt from the file: outcome "recovered", flow and why
    // unknown, From, Subject, Date and Message-ID from its header, the size and SHA-256 of the
    // file as it is. recoveredNotice() says so, once: at the open that rebuilt them.
    bool open(QString *error);
    bool isOpen() const { return m_open; }
    int recoveredCount() const { return m_recovered; }
    QString recoveredNotice() const;

    // A new run: its rows share the number, "Undo last run" restores them.
    qint64 beginRun(QString *error);
    // Writes the copy and its row; the row's id, or 0 with *error (no row, no file left).
    qint64 keep(qint64 run, const QString &flow, const DeletedAccount &account,
                const KeptMessage &message, QString *error);
    // The row alone, for a run with copies off (message holds at least the header, or nothing).
    qint64 logWithoutCopy(qint64 run, const QString &flow, const DeletedAccount &account,
                          const KeptMessage &message, QString *error);

    // The same in batches, for a run that keeps many copies: stage() writes the file into tmp/
    // (no row yet); startSyncs() starts the syncs of staged files on worker threads (while the
    // caller waits for the network anyway); commitStaged() syncs the batch's files (in
    // parallel, those not started yet), moves them into new/, syncs that folder and commits all
    // rows in one transaction; their ids in order, or none (with *error, and the batch's files
    // removed). When the index finds no room on a full disk, the newest copies are left out
    // (files removed, id 0 in their place, *error says the disk is full) until the others'
    // rows fit. keep() is a batch of one. A batch costs about one sync where one at a time
    // costs three per message.
    struct StagedCopy
    {
        QString flow;
        DeletedAccount account;
        KeptMessage details; // without the message bytes
        QByteArray from, subject, date, messageId;
        QString name; // the file's name in tmp/, then new/; empty without copy
        qint64 fileBytes = 0;
        QByteArray sha256; // of the copy's bytes
        DeletedRow::Copy copy = DeletedRow::Copy::None;
        std::shared_future<QString> synced; // startSyncs(): empty text once it is on disk
    };
    bool stage(const QString &flow, const DeletedAccount &account, const KeptMessage &message,
               bool withCopy, StagedCopy *out, QString *error);
    void startSyncs(QList<StagedCopy> *staged);
    QList<qint64> commitStaged(qint64 run, const QList<StagedCopy> &staged, QString *error);
    void discardStaged(const QList<StagedCopy> &staged);
    // Whether an error of this store says the disk is full (a copy's write, the index's).
    static bool isDiskFull(const QString &error);
    // The session's end for these rows.
    bool setOutcome(const QList<qint64> &ids, DeletedRow::Outcome outcome, QString *error);
    // The rows of the mailbox (host and user) whose session's end is not known: "pending" (the
    // program ended between the copy and QUIT's answer) and "unknown" (QUIT's answer was lost).
    QList<DeletedRow> unsettledRows(const QString &host, const QString &user) const;
    // The row joins run as "pending" under this session's message number: its copy stands for
    // the message again, whose earlier deletion did not take effect (no second copy, no second
    // row).
    bool reclaim(qint64 id, qint64 run, int number, QString *error);

    struct Filter
    {
        QString accountName; // empty: all
        QDateTime since;     // invalid: all
    };
    // Newest first.
    QList<DeletedRow> rows(const Filter &filter = {}) const;
    std::optional<DeletedRow> row(qint64 id) const;
    qint64 lastRun() const; // 0 when the log is empty
    QList<DeletedRow> runRows(qint64 run) const;

    // The copy's bytes; false with *error when the row has none or the file cannot be read.
    bool messageBytes(const DeletedRow &row, QByteArray *bytes, QString *error) const;
    // Whether the copy is still the message kept: its file is there, of the size and (in rows
    // that carry one) the SHA-256 written in its row. Whole gives its bytes in *bytes; Missing
    // and Damaged give the reason in *why.
    enum class CopyCheck
    {
        None, // the row has no copy (copies off, or removed)
        Whole,
        Missing,
        Damaged
    };
    CopyCheck checkCopy(const DeletedRow &row, QByteArray *bytes, QString *why) const;
    static QString checkName(CopyCheck check);
    // damaged: restored from a copy that failed its check, at the user's word.
    bool markRestored(qint64 id, const QString &to, QString *error, bool damaged = false);
    // "Delete for good": the copy's file goes, the row stays in the log.
    bool removeCopy(qint64 id, QString *error);
    // Removes the copies kept before `before` (all when invalid); returns how many.
    int purgeCopies(const QDateTime &before, QString *error);

    // Copies older than limits.days and those beyond limits.totalBytes (oldest first) are
    // removed; then the oldest rows beyond limits.rowLimit; then the files in new/ that no row
    // names, older than UnnamedFileGraceSecs and written since this index's first run (a crash
    // between the move into new/ and the commit of their rows; an older one was kept under an
    // earlier index and stays).
    RetentionReport applyRetention(const RetentionLimits &limits, const QDateTime &now,
                                   QString *error);

    // Owner-only permissions that open() gives the folder and keep() the files.
    static constexpr int FolderMode = 0700;
    static constexpr int FileMode = 0600;

private:
    bool openIndex(QString *error);
    bool removeCopyFile(qint64 id, const QString &file, QString *error);
    qint64 insertRow(QSqlQuery &query, qint64 run, const StagedCopy &copy, QString *error);
    QString newFileName();
    int recoverFromCopies();
    QList<qint64> insertRows(qint64 run, const QList<StagedCopy> &staged, const QList<bool> &left,
                             QString *error, QSqlError *failure);

    QString m_folder;
    QString m_connection;
    bool m_open = false;
    int m_deliveries = 0;
    int m_recovered = 0;
};
