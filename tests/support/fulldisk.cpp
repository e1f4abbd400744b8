/*
 * Gives a test a small file system that can be filled up without touching the machine's real
 * disks. mount() puts a tmpfs of limited size over a temporary folder and returns an empty string,
 * or the reason why it cannot. After that, fill() uses up the space with one filler file and
 * makeRoom() deletes it again. The destructor detaches the mount.
 */
#include "fulldisk.h"

#include <QFile>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#ifdef Q_OS_LINUX
namespace {

// "mnt:[4026531832]": the link's text names the namespace.
QByteArray namespaceOf(const QByteArray &link)
{
    char target[128] = {};
    // readlink() adds no terminating zero, so the returned length sets the size. A failure gives
    // an empty result, which mount() treats as a reason to refuse.
    const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
    return n > 0 ? QByteArray(target, int(n)) : QByteArray();
}

} // namespace
#endif

FullDisk::FullDisk() : m_dir(std::make_unique<QTemporaryDir>()) {}

FullDisk::~FullDisk()
{
#ifdef Q_OS_LINUX
    // Runs before m_dir is destroyed, so the folder is no longer a mount point when it is removed.
    // MNT_DETACH works even while files in it are still open.
    if (m_mounted)
        ::umount2(QFile::encodeName(m_dir->path()).constData(), MNT_DETACH);
#endif
}

QString FullDisk::mount(const QString &size)
{
#ifdef Q_OS_LINUX
    if (::geteuid() != 0)
        return QStringLiteral("a full file system needs root (a tmpfs mounted in a private mount "
                              "namespace); this test runs as another user");
    // Never mount where the rest of the machine would see it: the namespace must differ from
    // the one of the process that started the test (CTest, or a shell).
    const QByteArray own = namespaceOf("/proc/self/ns/mnt");
    const QByteArray parent = namespaceOf("/proc/" + QByteArray::number(::getppid()) + "/ns/mnt");
    if (own.isEmpty() || parent.isEmpty() || own == parent)
        return QStringLiteral("not in a mount namespace of its own (CTest starts this test under "
                              "unshare -m)");
    if (!m_dir->isValid())
        return QStringLiteral("no temporary folder");
    // The size goes to tmpfs as written, so its suffixes work, such as "2m".
    const QByteArray options = "size=" + size.toLatin1() + ",mode=0700";
    if (::mount("tmpfs", QFile::encodeName(m_dir->path()).constData(), "tmpfs", 0,
                options.constData()) != 0)
        return QStringLiteral("mounting a tmpfs failed: %1")
            .arg(QString::fromLocal8Bit(strerror(errno)));
    // Set only after a successful mount, so the destructor never unmounts anything else.
    m_mounted = true;
    return QString();
#else
    Q_UNUSED(size);
    return QStringLiteral("a full file system is made on Linux only");
#endif
}

QString FullDisk::path() const
{
    return m_dir->path();
}

// Call it only after mount() has succeeded, or the filler grows on the disk that holds the
// temporary folder.
void FullDisk::fill(qint64 leave)
{
#ifdef Q_OS_LINUX
    const QByteArray name = QFile::encodeName(m_dir->path() + QStringLiteral("/filler"));
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return;
    // Big pieces first, then single bytes, until not one more fits.
    const QByteArray block(64 * 1024, 'f');
    // A short write ends the loop for that piece size, but its bytes stay in the file.
    for (qsizetype piece = block.size(); piece > 0; piece /= 2)
        while (::write(fd, block.constData(), size_t(piece)) == ssize_t(piece)) {
        }
    // Cuts the filler's end to free space: 1048576 bytes with leave 4096 becomes 1044480. A filler
    // no larger than leave stays whole.
    if (leave > 0) {
        const off_t size = ::lseek(fd, 0, SEEK_END);
        if (size > leave)
            static_cast<void>(::ftruncate(fd, size - leave));
    }
    ::close(fd);
#endif
}

void FullDisk::makeRoom()
{
    QFile::remove(m_dir->path() + QStringLiteral("/filler"));
}
