#pragma once

#include "binsettings.h"
#include "deletedstore.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>

// The step before each DELE of a run, for every flow that deletes: the decision how much of the
// message to fetch, the durable copy and its row, and the count of messages kept because no
// copy could be made. One keeper per session (one account, one connection).
//
// Life of a run:
//   begin()         opens the store (a store opened here for the first time gets its
//                   retention, as at the program's start) and starts a run. When the store
//                   cannot be used, every
//                   later mayDelete*() says no: the run keeps every message and says why.
//   fetchFor(size)  what to ask the server for before a deletion: the whole message (RETR) up to
//                   the whole-message limit, else the header and the first CutLines body lines
//                   (TOP n CutLines), marked cut.
//   keepCopy()      the reply came: the copy is written (staged, not yet synced); true when it
//                   was. False: that message is kept, the reason counted.
//   keepLogOnly()   copies off (--no-copy, or the setting): only the row is staged.
//   commit()        syncs the staged copies, moves them into place and commits their rows in
//                   one transaction: the message numbers whose DELE may go out now. Batches
//                   make the copies cheap: one sync for many files instead of three per file.
//   finish()        the session's end: committed (QUIT answered +OK) marks the rows deleted
//                   (but those whose DELE was refused), a lost answer to QUIT unknown,
//                   otherwise kept on the server; then the retention runs.
class CopyKeeper
{
public:
    static constexpr int CutLines = 200;

    enum class Fetch
    {
        Whole, // RETR n
        Cut    // TOP n CutLines
    };

    // store: the one to use; null opens DeletedStore::defaultFolder(). copies: false for a run
    // without copies (the log row is still written).
    CopyKeeper(const QString &flow, const DeletedAccount &account, const BinSettings &settings,
               bool copies, DeletedStore *store = nullptr);
    ~CopyKeeper();
    CopyKeeper(const CopyKeeper &) = delete;
    CopyKeeper &operator=(const CopyKeeper &) = delete;

    // False with the reason (also in problem()) when the store cannot be used.
    bool begin();
    // begin() at the first call, for a run that writes only when it deletes: a run without
    // copies that deletes nothing opens (and syncs) no index.
    void beginOnce()
    {
        if (!m_begun)
            begin();
    }
    bool begun() const { return m_begun; }
    bool usable() const { return m_run != 0; }
    bool copies() const { return m_copies; }
    QString problem() const { return m_problem; }

    // The flow the next rows name (the session window deletes by size and by hand).
    void setFlow(const QString &flow) { m_flow = flow; }

    Fetch fetchFor(qint64 size) const;
    // The command that fetches the copy of message n of that size.
    QByteArray fetchCommand(int number, qint64 size) const;

    // The message's copy from the fetch reply's body (as Pop3Reply::body: dot-stuffed, with the
    // "." line). True when it was staged; its DELE waits for commit(). judgedHeader: the
    // "TOP n 0" reply body the decision was made on, empty where none was read. A copy whose
    // header fields are not those (line ends aside), or a whole one whose size does not agree
    // with details.size within line ends and dot-stuffing, is another message: not staged,
    // and "the server sent a different message for n" is the reason.
    bool keepCopy(const KeptMessage &details, const QByteArray &replyBody, Fetch fetched,
                  const QByteArray &judgedHeader = {});
    // Whether message (dot-stuffing undone) can be the one judged; see keepCopy.
    static bool sameMessage(const QByteArray &message, Fetch fetched, qint64 listedSize,
                            const QByteArray &judgedHeader);
    // The fetch failed (refused, connection trouble): the message is kept; the reason counted.
    void copyFailed(int number, const QString &reason);
    // Copies off: the row alone (details.message holds what is known of the header, may be
    // empty). True when it was staged.
    bool keepLogOnly(const KeptMessage &details);
    // Makes the staged copies and rows durable; the numbers of their messages, whose DELE may
    // go out now. On failure none, and every staged message counts as kept; when the index
    // finds no room, the copies left out to make it count as kept, the others go on.
    QList<int> commit();
    int staged() const { return int(m_staged.size() + m_reclaims.size()); }
    // Starts the syncs of the copies staged so far, for a caller about to wait: commit() then
    // finds them done.
    void startSyncs();

    // The rows of earlier sessions on this mailbox whose end is not known ("pending": the
    // program ended between the copy and QUIT's answer; "unknown": QUIT's answer was lost),
    // settled by this session's listing before anything is deleted: an id no longer listed is
    // "deleted", one still listed "kept" (and its copy stands for the message should it be
    // deleted now: reuseCopy). ids: the listing's unique ids, none when the server gives none
    // or the listing is in doubt; empty: the mailbox is empty (STAT said 0), so every row with
    // an id is gone. Rows without an id, or with ids unknown, become (or stay) "unknown" for
    // good. Opens the store only where its index exists already.
    struct Settled
    {
        int deleted = 0;
        int kept = 0;
        int unknown = 0; // no unique id to tell by
    };
    enum class Ids
    {
        Listed, // ids is the listing
        Empty,  // the mailbox is empty
        None    // no ids to tell by
    };
    Settled settle(const QList<QByteArray> &ids, Ids kind);
    // Whether rows of this mailbox wait to be settled (the run then lists the unique ids).
    bool hasUnsettled();
    // The message details.uidl has a row that settle() found still on the server, with a copy
    // that is still whole and holds the header judged (or, with copies off, a row alone): that
    // row stands for this deletion (committed with the next commit(), no fetch). False: fetch.
    bool reuseCopy(const KeptMessage &details, const QByteArray &judgedHeader);

    // refused: message numbers whose DELE the server refused (kept on the server).
    void finish(bool committed, const QSet<int> &refused = {})
    {
        finish(committed ? DeletedRow::Outcome::Deleted : DeletedRow::Outcome::Kept, refused);
    }
    // The session's end as the rows of the DELEs not refused say it: Deleted (QUIT answered
    // "+OK"), Kept (no QUIT went out, or it was refused) or Unknown (QUIT's answer was lost).
    void finish(DeletedRow::Outcome outcome, const QSet<int> &refused);

    // Messages kept because no copy could be made, and the reasons (distinct, in order).
    int keptCount() const { return m_keptCount; }
    // A full disk is one reason with its count: "the disk holding the deleted messages is full:
    // 12 kept".
    QStringList keptReasons() const;
    // The end-of-run line, empty when none was kept: "2 msgs kept: no copy could be made (...)";
    // after the store's notice when begin() opened a store that rebuilt its index from the
    // copies (DeletedStore::recoveredNotice).
    QString keptReport() const;
    // Rows written in this session, in order.
    QList<qint64> rowIds() const { return m_ids; }
    qint64 run() const { return m_run; }
    DeletedStore *store() const { return m_store; }

private:
    void count(const QString &reason);
    void applyRetention();
    // Opens the store (its retention, as at the program's start, and its notice) unless open.
    bool openStore();
    // The unsettled rows of this mailbox but this session's own.
    QList<DeletedRow> earlierUnsettled() const;

    QString m_flow;
    DeletedAccount m_account;
    BinSettings m_settings;
    bool m_copies;
    std::unique_ptr<DeletedStore> m_ownStore;
    DeletedStore *m_store;
    qint64 m_run = 0;
    QString m_problem;
    QList<DeletedStore::StagedCopy> m_staged;
    QList<qint64> m_ids;
    QList<int> m_numbers; // the message number of each row
    int m_keptCount = 0;
    QStringList m_reasons; // an empty text stands for the full disk
    int m_fullCount = 0;
    QString m_notice;
    bool m_finished = false;
    bool m_begun = false;
    QHash<QByteArray, DeletedRow> m_reusable; // settled "kept": unique id -> its row
    struct Reclaim
    {
        qint64 id;
        int number;
    };
    QList<Reclaim> m_reclaims; // rows reused, committed with the next batch
};
