/*
 * Keeps a spammer list's bytes ready for writing and reads the list back only when the file may
 * differ from it. The list's signals patch a row of text pieces and count up m_version; save()
 * hands the pieces to a worker thread as a job, and the outcome returns as a queued call to
 * written(), which keeps the file's stamp for reload() to compare with. The mutex guards the job
 * queue and the writer's flags; pieces, versions and stamps are used without it, so they belong to
 * the object's own thread.
 */
#include "spammerlistfile.h"

#include "files/durablefile.h"
#include "spammerlist.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace {

// Pieces of the image hold about this many entries; a piece twice as large is split.
constexpr int PieceEntries = 1024;
// The coarsest timestamps of the file systems a work folder may be on (FAT: two seconds).
constexpr qint64 TimestampGranularityNs = 2'000'000'000;
// As SpammerList::readFile.
constexpr qint64 MaxListFileSize = 256 * 1024 * 1024;

qint64 nowNs()
{
    return QDateTime::currentMSecsSinceEpoch() * 1'000'000;
}

bool writeWhole(const QString &path, const QList<QByteArray> &pieces, FileStamp *stamp)
{
    qsizetype total = 0;
    for (const QByteArray &p : pieces)
        total += p.size();
    QByteArray bytes;
    bytes.reserve(total);
    for (const QByteArray &p : pieces)
        bytes += p;
    if (!DurableFile::writeWhole(path, bytes, nullptr))
        return false;
    // commit synced the data; the rename lasts once the folder is synced too.
    DurableFile::syncDirectory(QFileInfo(path).absolutePath(), nullptr);
    *stamp = FileStamp::statusOf(path);
    if (stamp->valid && stamp->size == bytes.size())
        stamp->hash = FileStamp::hashOf(bytes);
    else
        stamp->valid = false; // another program wrote it in the meantime
    // True even when the stamp is not valid: the bytes landed, only the file's status is in doubt,
    // and the next reload() reads the file.
    return true;
}

} // namespace

FileStamp FileStamp::statusOf(const QString &path)
{
    FileStamp s;
    // The clock is read before the status, so a change made between the two looks newer than
    // takenAt and settled() answers no.
    s.takenAt = nowNs();
#ifndef Q_OS_WIN
    struct stat st;
    // A missing file or anything but a regular one gives an invalid stamp, which sameStatus()
    // never matches.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return s;
    s.size = st.st_size;
    s.modified = qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.changed = qint64(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    s.inode = quint64(st.st_ino);
#else
    const QFileInfo info(path);
    if (!info.isFile())
        return s;
    s.size = info.size();
    s.modified = info.lastModified().toMSecsSinceEpoch() * 1'000'000;
    s.changed = info.metadataChangeTime().toMSecsSinceEpoch() * 1'000'000;
#endif
    s.valid = true;
    return s;
}

bool FileStamp::sameStatus(const FileStamp &o) const
{
    return valid && o.valid && size == o.size && modified == o.modified && changed == o.changed &&
           inode == o.inode;
}

bool FileStamp::settled() const
{
    // Taken 3 s after the later of the two times, a stamp is settled; at 1.5 s or exactly 2 s it
    // is not. One taken right after a write is therefore unsettled, and reload() compares the
    // content.
    return valid && takenAt - std::max(modified, changed) > TimestampGranularityNs;
}

quint64 FileStamp::hashOf(const QByteArray &bytes)
{
    // The seed is fixed so that writeWhole() and reload() get the same hash for the same bytes.
    return quint64(
        qHashBits(bytes.constData(), size_t(bytes.size()), size_t(0x5ca1ab1e0ddba11ULL)));
}

SpammerListFile::SpammerListFile(SpammerList *list, QObject *parent) : QObject(parent), m_list(list)
{
    connect(list, &SpammerList::inserted, this, &SpammerListFile::insertIntoImage);
    connect(list, &SpammerList::aboutToRemove, this, &SpammerListFile::removeFromImage);
    connect(list, &SpammerList::replaced, this, &SpammerListFile::rebuildImage);
    connect(list, &SpammerList::changed, this, [this] { ++m_version; });
    rebuildImage();
    // Started last, when the image and the members run() uses are in place.
    m_worker = std::thread([this] { run(); });
}

SpammerListFile::~SpammerListFile()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    // The worker writes what is still queued first: a change made just before the end is kept.
    m_worker.join();
}

// For 2500 entries this makes pieces of 1024, 1024 and 452; an empty list has no piece at all.
void SpammerListFile::rebuildImage()
{
    m_pieces.clear();
    const QList<QByteArray> &entries = m_list->entries();
    for (int row = 0; row < entries.size(); row += PieceEntries) {
        Piece piece;
        const int end = std::min(int(entries.size()), row + PieceEntries);
        qsizetype bytes = 0;
        for (int i = row; i < end; ++i)
            bytes += entries.at(i).size() + 2;
        piece.text.reserve(bytes);
        for (int i = row; i < end; ++i) {
            piece.text += entries.at(i);
            piece.text += "\r\n";
        }
        piece.count = end - row;
        m_pieces.push_back(std::move(piece));
    }
}

// With two pieces of 1024, row 1024 gives the second piece and first row 1024; so does row 2048,
// one past the end, which is how an appended entry finds its place.
std::size_t SpammerListFile::pieceOf(int row, int *firstRow) const
{
    int first = 0;
    for (std::size_t p = 0; p < m_pieces.size(); ++p) {
        if (row < first + m_pieces[p].count || p + 1 == m_pieces.size()) {
            *firstRow = first;
            return p;
        }
        first += m_pieces[p].count;
    }
    *firstRow = 0;
    return 0;
}

qsizetype SpammerListFile::offsetIn(std::size_t, int firstRow, int row) const
{
    // The entries before row in the piece are the list's own: their sizes give the offset.
    const QList<QByteArray> &entries = m_list->entries();
    // The 2 is for CR LF: after entries of 2 and 3 bytes the next one starts at 4 + 5 = 9.
    qsizetype offset = 0;
    for (int i = firstRow; i < row; ++i)
        offset += entries.at(i).size() + 2;
    return offset;
}

// Runs once the list holds the new entry at row. The entries before row have not moved, so their
// sizes still fit the piece's text.
void SpammerListFile::insertIntoImage(int row)
{
    const QByteArray &entry = m_list->entries().at(row);
    if (m_pieces.empty())
        m_pieces.emplace_back();
    int first = 0;
    const std::size_t p = pieceOf(row, &first);
    Piece &piece = m_pieces[p];
    // A piece a writer still holds is copied here, one piece only.
    piece.text.insert(offsetIn(p, first, row), entry + "\r\n");
    ++piece.count;
    // At 2048 entries the piece keeps the first 1024 and the rest becomes a new piece right behind
    // it, so the order of rows holds. The cut is measured in the list, which already has the new
    // entry, as the text does by now.
    if (piece.count >= 2 * PieceEntries) {
        const int half = piece.count / 2;
        const qsizetype cut = offsetIn(p, first, first + half);
        Piece tail;
        tail.text = piece.text.mid(cut);
        tail.count = piece.count - half;
        piece.text.truncate(cut);
        piece.text.squeeze();
        piece.count = half;
        m_pieces.insert(m_pieces.begin() + std::ptrdiff_t(p) + 1, std::move(tail));
    }
}

// Has to run while the list still holds the entry, whose size tells how many bytes to cut out.
void SpammerListFile::removeFromImage(int row)
{
    if (m_pieces.empty())
        return;
    int first = 0;
    const std::size_t p = pieceOf(row, &first);
    Piece &piece = m_pieces[p];
    piece.text.remove(offsetIn(p, first, row), m_list->entries().at(row).size() + 2);
    if (--piece.count == 0)
        m_pieces.erase(m_pieces.begin() + std::ptrdiff_t(p));
}

QByteArray SpammerListFile::image() const
{
    QByteArray out;
    for (const Piece &p : m_pieces)
        out += p.text;
    return out;
}

quint64 SpammerListFile::save(const QString &path)
{
    Job job;
    job.path = path;
    job.version = m_version;
    job.pieces.reserve(qsizetype(m_pieces.size()));
    // Appending shares the text by Qt's implicit sharing, so no bytes are copied here; a later
    // change to a piece detaches it from the job.
    for (const Piece &p : m_pieces)
        job.pieces.append(p.text);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An unwritten older version of the same file is not written any more.
        if (!m_jobs.empty() && m_jobs.back().path == path)
            m_jobs.back() = std::move(job);
        else
            m_jobs.push_back(std::move(job));
    }
    m_queued = m_version;
    m_wake.notify_one();
    return m_version;
}

void SpammerListFile::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Stopping alone does not end the loop: jobs still queued are taken first.
        m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
        if (m_jobs.empty())
            return; // stopping, nothing left
        Job job = std::move(m_jobs.front());
        m_jobs.erase(m_jobs.begin());
        m_busy = true;
        if (m_hold && !m_stop) {
            m_parked = true;
            m_idle.notify_all();
            m_wake.wait(lock, [this] { return !m_hold || m_stop; });
            m_parked = false;
        }
        // Unlocked while writing, so save() and writing() do not wait for the disk.
        lock.unlock();
        FileStamp stamp;
        const bool ok = writeWhole(job.path, job.pieces, &stamp);
        job.pieces.clear(); // the pieces go here, not on the window's thread
        const quint64 version = job.version;
        const QString path = job.path;
        lock.lock();
        m_busy = false;
        m_idle.notify_all();
        // Posted under the same lock that cleared m_busy: once flush() returns, the call to
        // written() is already in the event queue. While stopping nothing is posted, since the
        // object is going.
        if (!m_stop) {
            QMetaObject::invokeMethod(
                this, [this, version, ok, stamp, path] { written(version, ok, stamp, path); },
                Qt::QueuedConnection);
        }
    }
}

void SpammerListFile::written(quint64 version, bool ok, const FileStamp &stamp, const QString &path)
{
    // A result older than one already reported is dropped.
    if (version < m_doneVersion)
        return;
    m_doneVersion = version;
    m_doneOk = ok;
    if (ok && stamp.valid) {
        m_stamp = stamp;
        m_stampVersion = version;
        m_stampPath = path;
    } else if (ok) {
        // Written, but its status is unknown: without a stamp the next reload() reads the file.
        m_stamp = FileStamp();
    }
    emit saved(version, ok);
}

bool SpammerListFile::writing() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_busy || !m_jobs.empty();
}

bool SpammerListFile::waiting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_busy && !m_jobs.empty();
}

void SpammerListFile::holdWriter(bool hold)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = hold;
    }
    m_wake.notify_all();
}

void SpammerListFile::waitUntilWriterHeld()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_parked; });
}

void SpammerListFile::flush()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return !m_busy && m_jobs.empty(); });
}

bool SpammerListFile::isSaved(quint64 version, bool *ok) const
{
    if (m_doneVersion < version)
        return false;
    *ok = m_doneOk;
    return true;
}

bool SpammerListFile::reload(const QString &path)
{
    m_reloaded = false;
    if (writing()) {
        // The list as it is now is on its way to the file: nothing there to read.
        if (m_queued == m_version)
            return true;
        // An older version is: let it land, then compare as always.
        flush();
        // Delivers the posted written() now, so that m_stamp is that write's before the comparison
        // below.
        QCoreApplication::sendPostedEvents(this);
    }
    const FileStamp before = FileStamp::statusOf(path);
    // The stamp speaks for the list only if the list has not changed since and the path is the
    // same.
    const bool listIsStamp = m_stamp.valid && m_stampVersion == m_version && m_stampPath == path;
    if (listIsStamp && before.sameStatus(m_stamp) && m_stamp.settled())
        return true;

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxListFileSize)
        return false;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return false;
    file.close();
    FileStamp after = FileStamp::statusOf(path);
    after.hash = FileStamp::hashOf(bytes);
    // The status before and after must agree, or the file was written during the read and the
    // bytes may belong to neither state.
    const bool readWhole = after.sameStatus(before) && after.size == bytes.size();
    // Also the usual way after a save, whose stamp is unsettled. Taking the later stamp lets the
    // next reload() return without reading, once the last change is over two seconds old.
    if (listIsStamp && bytes.size() == m_stamp.size && after.hash == m_stamp.hash) {
        // Touched or rewritten with the same content: the list already is the file.
        if (readWhole)
            m_stamp = after;
        return true;
    }
    QList<QByteArray> entries = SpammerList::parse(bytes);
    // Named with their lines in the file, before the list sorts them.
    m_entriesWarning = SpammerList::entriesWarning(QFileInfo(path).fileName(), entries);
    m_list->replaceAll(std::move(entries));
    m_reloaded = true;
    // m_version is read after replaceAll(), so the changes the list reported on the way are
    // counted in it.
    if (readWhole) {
        m_stamp = after;
        m_stampVersion = m_version;
        m_stampPath = path;
    } else {
        m_stamp = FileStamp();
    }
    return true;
}
