/*
 * Puts bytes on disk by replacing a file whole, creating one that must not exist yet, or appending
 * to one under locks, and turns each failure into text for the caller. The POSIX branches work on
 * raw descriptors and copy errno before any cleanup call can change it; the Windows branches rely
 * on Qt's file classes. A new file takes several steps: writeNew creates it, syncLater can sync
 * its data if that was left out, and moveInto or syncDirectory makes its name in the folder
 * durable. appendLocked does its whole job in one call, from taking the locks to cutting back a
 * failed write.
 */
#include "durablefile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>
#include <QThreadPool>

#include <cerrno>
#include <cstring>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QString systemText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

#ifndef Q_OS_WIN
// write may take fewer bytes than asked, so the loop goes on from where it stopped: of 10000 bytes
// with 4096 taken, the next call offers 5904 from offset 4096. After false some bytes may already
// be in the file, and undoing them is the caller's job. *code is set only on failure.
bool writeAll(int fd, const QByteArray &bytes, int *code)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            // A signal came before any byte was taken, so the same range is tried again.
            if (errno == EINTR)
                continue;
            *code = errno;
            return false;
        }
        done += n;
    }
    return true;
}

// The dot-lock of an mbox: path.lock made exclusively; one older than five minutes is taken as
// left by a program that died.
class DotLock
{
public:
    explicit DotLock(const QString &path) : m_path(path + QStringLiteral(".lock")) {}
    ~DotLock()
    {
        // After a failed acquire the lock file belongs to another program and must stay.
        if (m_held)
            QFile::remove(m_path);
    }
    bool acquire(QString *error)
    {
        const QByteArray name = QFile::encodeName(m_path);
        // 100 tries with a pause of 100 ms give a living holder about ten seconds.
        for (int attempt = 0; attempt < 100; ++attempt) {
            // O_EXCL makes test and creation one step, so two programs cannot both get the lock.
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) {
                const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
                int code = 0;
                // The result does not matter here: the lock is the file's existence, not its text.
                writeAll(fd, pid, &code);
                ::close(fd);
                m_held = true;
                return true;
            }
            // Only EEXIST means that somebody holds the lock. A missing folder or a lack of
            // permission would not pass by waiting, so it ends the attempt at once.
            if (errno != EEXIST) {
                setError(error, QStringLiteral("Cannot create the lock file %1: %2")
                                    .arg(m_path, systemText(errno)));
                return false;
            }
            // The holder may have removed the file since the open failed; exists() is then false
            // and the loop just waits and tries again. An age of 300 s still waits, 301 s removes
            // the file and retries without a pause.
            const QFileInfo info(m_path);
            if (info.exists() && info.lastModified().secsTo(QDateTime::currentDateTime()) > 300)
                QFile::remove(m_path);
            else
                QThread::msleep(100);
        }
        setError(error, QStringLiteral("%1 is locked by another program").arg(m_path));
        return false;
    }

private:
    QString m_path;
    bool m_held = false;
};
#endif

} // namespace

namespace DurableFile {

bool writeWhole(const QString &path, const QByteArray &bytes, QString *error)
{
    // Has to be asked before commit() puts a file at path, after which a new file and an old one
    // look the same.
    const bool existed = QFileInfo::exists(path);
    QSaveFile file(path);
    // Unbuffered: every write reaches the file system at once and its error is seen here. On a
    // full disk Qt 6.4's commit() returns true for a buffered write that failed, and the old
    // file is replaced by an empty one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        setError(error, QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    // A new file is the user's alone, whatever the umask; an existing one keeps its mode.
    if (!existed)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const bool written =
        file.write(bytes) == bytes.size() && file.flush() && file.error() == QFileDevice::NoError;
    if (!written) {
        setError(error, QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        setError(error, QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

bool makeFolder(const QString &dir, QString *error)
{
    // The walk upwards below needs an absolute path without a trailing slash: the parent of "a/b/"
    // would come out as "a/b", the same folder again.
    const QString path = QDir::cleanPath(QDir(dir).absolutePath());
#ifdef Q_OS_WIN
    if (!QDir().mkpath(path)) {
        setError(error, QStringLiteral("Cannot create the folder %1").arg(path));
        return false;
    }
    return true;
#else
    // Each missing folder is made owner-only (mkdir's mode, which the umask can only narrow);
    // folders that exist keep their mode.
    QStringList missing;
    // Climbs to the first folder that exists. For /home/u/a/b with only /home/u present it
    // collects /home/u/a/b, then /home/u/a; prepending puts the parent first, as mkdir needs it.
    for (QString at = path; !QFileInfo(at).isDir(); at = QFileInfo(at).path()) {
        // The root is its own parent, so the climb has to end here.
        if (at == QLatin1String("/") || at.isEmpty())
            break;
        missing.prepend(at);
    }
    for (const QString &at : std::as_const(missing)) {
        // EEXIST is let through because another program may have made the folder since the check
        // above.
        if (::mkdir(QFile::encodeName(at).constData(), 0700) != 0 && errno != EEXIST) {
            setError(error,
                     QStringLiteral("Cannot create the folder %1: %2").arg(at, systemText(errno)));
            return false;
        }
    }
    // A plain file of that name also gives EEXIST, so only this check tells that a folder is
    // really there.
    if (!QFileInfo(path).isDir()) {
        setError(error, QStringLiteral("Cannot create the folder %1").arg(path));
        return false;
    }
    return true;
#endif
}

// Success says nothing about the folder entry, which is not synced here; a caller that needs the
// name to survive a crash follows with syncDirectory or moveInto.
bool writeNew(const QString &dir, const QString &name, const QByteArray &bytes, bool ownerOnly,
              bool sync, QString *error)
{
    const QString path = QDir(dir).filePath(name);
#ifdef Q_OS_WIN
    Q_UNUSED(ownerOnly);
    Q_UNUSED(sync);
    if (QFile::exists(path)) {
        setError(error, QStringLiteral("%1 exists already").arg(path));
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        setError(error, QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
#else
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          ownerOnly ? 0600 : 0644);
    if (fd < 0) {
        setError(error, QStringLiteral("Cannot create %1: %2").arg(path, systemText(errno)));
        return false;
    }
    int code = 0;
    bool ok = writeAll(fd, bytes, &code);
    if (ok && sync && ::fsync(fd) != 0) {
        code = errno;
        ok = false;
    }
    // close comes first in the condition so that the descriptor is released in every case. Its own
    // error, which can be a delayed write error, counts only when no earlier one is held in code.
    if (::close(fd) != 0 && ok) {
        code = errno;
        ok = false;
    }
    // Removing the partial file also frees the name; otherwise a retry would be refused by O_EXCL.
    if (!ok) {
        ::unlink(encoded.constData());
        setError(error, QStringLiteral("Cannot write %1: %2").arg(path, systemText(code)));
        return false;
    }
    return true;
#endif
}

std::shared_future<QString> syncLater(const QString &path)
{
    // Made once, at the first call, and never deleted, so nothing waits for its workers at program
    // exit: whoever needs the result must wait on the future.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(16);
        return p;
    }();
    // Shared, so that the task can be copied and the promise outlives this function until the
    // worker has answered.
    auto promise = std::make_shared<std::promise<QString>>();
    std::shared_future<QString> result = promise->get_future().share();
    pool->start([path, promise] {
#ifdef Q_OS_WIN
        QFile file(path);
        promise->set_value(file.open(QIODevice::ReadWrite) && file.flush()
                               ? QString()
                               : QStringLiteral("Cannot sync %1").arg(path));
#else
        // A descriptor opened for reading is enough, since fsync acts on the file and not on what
        // this descriptor wrote.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // Each way out of the task must set the value, or a waiting caller would get a
            // broken-promise exception instead of a text.
            promise->set_value(QStringLiteral("Cannot open %1: %2").arg(path, systemText(errno)));
            return;
        }
        const bool ok = ::fsync(fd) == 0;
        const int code = errno;
        ::close(fd);
        promise->set_value(ok ? QString()
                              : QStringLiteral("Cannot write %1: %2").arg(path, systemText(code)));
#endif
    });
    return result;
}

// An existing target is replaced on POSIX, while QFile::rename on Windows refuses it.
bool rename(const QString &from, const QString &to, QString *error)
{
#ifdef Q_OS_WIN
    if (!QFile::rename(from, to)) {
        setError(error, QStringLiteral("Cannot move %1 to %2").arg(from, to));
        return false;
    }
    return true;
#else
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        setError(error,
                 QStringLiteral("Cannot move %1 to %2: %3").arg(from, to, systemText(errno)));
        return false;
    }
    return true;
#endif
}

// False does not always mean that nothing moved: when only the directory sync fails, the file is
// already at its new name. The folder it left is not synced.
bool moveInto(const QString &from, const QString &to, QString *error)
{
    return rename(from, to, error) && syncDirectory(QFileInfo(to).absolutePath(), error);
}

bool syncDirectory(const QString &dir, QString *error)
{
#ifdef Q_OS_WIN
    Q_UNUSED(dir);
    Q_UNUSED(error);
    return true;
#else
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        setError(error,
                 QStringLiteral("Cannot open the folder %1: %2").arg(dir, systemText(errno)));
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    const int code = errno;
    ::close(fd);
    if (!ok)
        setError(error, QStringLiteral("Cannot sync the folder %1: %2").arg(dir, systemText(code)));
    return ok;
#endif
}

bool appendLocked(const QString &path, const QByteArray &bytes,
                  QByteArray (*prefixFor)(const QByteArray &tail), QString *error)
{
#ifdef Q_OS_WIN
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) {
        setError(error, QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()));
        return false;
    }
    const qint64 oldSize = file.size();
    QByteArray tail;
    if (oldSize > 0) {
        // A file of one byte starts at 0 and gives a tail of one byte.
        file.seek(std::max<qint64>(0, oldSize - 2));
        tail = file.read(2);
    }
    const QByteArray all = prefixFor(tail) + bytes;
    file.seek(oldSize);
    if (file.write(all) != all.size() || !file.flush()) {
        file.resize(oldSize);
        setError(error, QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
#else
    // Declared before the descriptor is opened, so it is released last, when the function returns
    // and the fcntl lock has gone with close.
    DotLock dotLock(path);
    if (!dotLock.acquire(error))
        return false;
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::open(encoded.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        setError(error, QStringLiteral("Cannot open %1: %2").arg(path, systemText(errno)));
        return false;
    }
    // Start and length stay zero, which locks from the first byte to the end however far the file
    // grows, the appended bytes included.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLKW, &lock) != 0) {
        setError(error, QStringLiteral("Cannot lock %1: %2").arg(path, systemText(errno)));
        ::close(fd);
        return false;
    }
    // Measured only under both locks, because this length is where the write starts and what a
    // failure cuts back to; an append by another program in between would be overwritten or cut
    // off.
    const off_t oldSize = ::lseek(fd, 0, SEEK_END);
    QByteArray tail;
    if (oldSize > 0) {
        char last[2] = {0, 0};
        // A size of 500 reads two bytes from 498, a size of 1 reads one byte from 0.
        const off_t from = oldSize >= 2 ? oldSize - 2 : 0;
        const ssize_t n = ::pread(fd, last, size_t(oldSize - from), from);
        if (n > 0)
            tail = QByteArray(last, int(n));
    }
    // prefixFor is called for an empty file too, so it must not be null. Separator and message go
    // out as one buffer, and a cut removes both.
    const QByteArray all = prefixFor(tail) + bytes;
    int code = 0;
    bool ok = oldSize >= 0 && ::lseek(fd, oldSize, SEEK_SET) == oldSize;
    if (!ok)
        code = errno;
    ok = ok && writeAll(fd, all, &code);
    // Data that cannot be synced counts as not written and is cut off as well.
    if (ok && ::fsync(fd) != 0) {
        code = errno;
        ok = false;
    }
    // If a file of 1000 bytes took 120 of 300 before the disk filled, it goes from 1120 back to
    // 1000. This happens before close, while the lock still keeps others out, and code already
    // holds the first error.
    if (!ok && oldSize >= 0) {
        if (::ftruncate(fd, oldSize) == 0)
            ::fsync(fd);
    }
    ::close(fd); // releases the fcntl lock
    if (!ok) {
        setError(error, QStringLiteral("Cannot write %1: %2").arg(path, systemText(code)));
        return false;
    }
    return true;
#endif
}

} // namespace DurableFile
