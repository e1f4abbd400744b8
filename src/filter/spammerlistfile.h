#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class SpammerList;

// What a list file looked like when the list last agreed with it: enough to tell, mostly
// without reading it, that no program has written it since.
struct FileStamp
{
    bool valid = false;
    qint64 size = -1;
    qint64 modified = 0; // ns since the epoch
    qint64 changed = 0;  // the status change time, ns: a program can set the modification time
                         // back, never this one
    quint64 inode = 0;
    quint64 hash = 0;   // of the whole content
    qint64 takenAt = 0; // the wall clock, ns, when the status was read

    // The status of path (not valid when it cannot be read); the hash is left to the caller.
    static FileStamp statusOf(const QString &path);
    bool sameStatus(const FileStamp &other) const;
    // Whether a later write would show in the status: the last change lies further back than
    // the file system's timestamp granularity when the status was read. A write within that
    // time can leave size and times as they were, so only the hash tells.
    bool settled() const;
    static quint64 hashOf(const QByteArray &bytes);
};

// The main window's "Spamers.txt" for a SpammerList that changes in place: each change is
// written whole (a new file renamed over the old one and synced) on a worker thread, from the
// list's bytes kept beside it in pieces, so taking a version to write costs the window nothing
// at any list size. Changes made while a write runs are written together next. The object
// writes what is still pending before it goes.
//
// It also remembers which file the list holds, so reading the file again when nothing wrote
// it since (same size and times, or else the same content by hash) is skipped.
class SpammerListFile : public QObject
{
    Q_OBJECT
public:
    explicit SpammerListFile(SpammerList *list, QObject *parent = nullptr);
    ~SpammerListFile() override;

    // Queues the list as it is now to be written to path; returns the version queued.
    quint64 save(const QString &path);
    // Whether version (or a later one) has been written, without waiting; *ok then says whether
    // it landed. Until then saved() tells when it is.
    bool isSaved(quint64 version, bool *ok) const;
    // Blocks until every queued version is written.
    void flush();
    bool writing() const;
    // Whether a version waits while an earlier one is being written.
    bool waiting() const;
    // For tests: while held, the writer stops before each version it takes up, so a test can
    // queue the next one while that write is still due. Ending the object lets it go on.
    void holdWriter(bool hold);
    // Blocks until the held writer has taken up a version and stopped before writing it.
    void waitUntilWriterHeld();

    // Replaces the list with the file at path unless the list already holds that file as it
    // is; false when it cannot be read (the list stays). reloaded() tells whether it read.
    bool reload(const QString &path);
    bool reloaded() const { return m_reloaded; }
    // After a reload that read the file: the warning naming its questionable entries
    // (SpammerList::entriesWarning), empty when there is none.
    QString entriesWarning() const { return m_entriesWarning; }

    // The bytes the list would be written as (for tests: the pieces joined).
    QByteArray image() const;

signals:
    void saved(quint64 version, bool ok);

private:
    struct Piece
    {
        QByteArray text; // the piece's entries, each followed by CR LF
        int count = 0;
    };
    struct Job
    {
        QString path;
        QList<QByteArray> pieces;
        quint64 version = 0;
    };

    void rebuildImage();
    void insertIntoImage(int row);
    void removeFromImage(int row);
    // The piece holding row (or the last piece for a row past the end), its first row and
    // the byte offset of row in it.
    std::size_t pieceOf(int row, int *firstRow) const;
    qsizetype offsetIn(std::size_t piece, int firstRow, int row) const;
    void written(quint64 version, bool ok, const FileStamp &stamp, const QString &path);
    void run();

    SpammerList *m_list;
    std::vector<Piece> m_pieces;
    quint64 m_version = 0;      // counts the list's changes
    quint64 m_queued = 0;       // the last version queued for writing
    quint64 m_doneVersion = 0;  // the last version whose write ended
    bool m_doneOk = true;       // and how
    FileStamp m_stamp;          // the file as the list last agreed with it
    quint64 m_stampVersion = 0; // the list's version that agreed
    QString m_stampPath;
    bool m_reloaded = false;
    QString m_entriesWarning;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::vector<Job> m_jobs; // at most one: a newer version replaces an unwritten one
    bool m_busy = false;
    bool m_stop = false;
    bool m_hold = false;   // holdWriter()
    bool m_parked = false; // the writer waits before a write because of the hold
    std::thread m_worker;
};
