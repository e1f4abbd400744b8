/*
 * Holds the claims that keep this process to one run at a time and, through a lock file per
 * mailbox, keep other processes off the same mailbox. claim() enters the key in m_held and returns
 * a Claim pointing back here; dropping or releasing that Claim leads to RunGuard::release(), which
 * unlocks the file and removes the entry. anyRunning() is simply whether m_held has entries.
 */
#include "runguard.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLockFile>
#include <QStandardPaths>

namespace {

QString &lockFolderOverride()
{
    static QString folder;
    return folder;
}

} // namespace

RunGuard &RunGuard::shared()
{
    static RunGuard guard;
    return guard;
}

QString RunGuard::mailboxKey(const QString &host, const QString &user)
{
    if (host.isEmpty() && user.isEmpty())
        return {};
    // Only the host is normalised: "POP.Host " and "pop.host" give one key, while users "Ann" and
    // "ann" give two. The line feed keeps host and user apart.
    return host.trimmed().toLower() + QLatin1Char('\n') + user;
}

RunGuard::Claim::Claim(Claim &&other) noexcept
    : m_guard(std::exchange(other.m_guard, nullptr)), m_key(std::move(other.m_key))
{
}

RunGuard::Claim &RunGuard::Claim::operator=(Claim &&other) noexcept
{
    if (this != &other) {
        // The claim held so far must go first; once its key is overwritten nothing could remove it
        // from m_held, and later runs would be refused.
        release();
        m_guard = std::exchange(other.m_guard, nullptr);
        m_key = std::move(other.m_key);
    }
    return *this;
}

RunGuard::Claim::~Claim()
{
    release();
}

void RunGuard::Claim::release()
{
    // The pointer is cleared before the call, so a second release(), or the destructor after one,
    // does nothing.
    if (RunGuard *guard = std::exchange(m_guard, nullptr))
        guard->release(m_key);
}

RunGuard::Claim RunGuard::claim(const QString &key, int waitMs)
{
    Claim claim;
    // One run at a time in this process: its one connection, its one list of what it does.
    if (anyRunning())
        return claim;
    Held held;
    if (!key.isEmpty()) {
        const QString folder = lockFolder();
        if (!folder.isEmpty() && QDir().mkpath(folder)) {
            // Hashing gives a file name of fixed length, free of characters a path could not take.
            const QByteArray name =
                QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
            held.lock =
                std::make_shared<QLockFile>(folder + QStringLiteral("/quellmail-run-") +
                                            QString::fromLatin1(name) + QStringLiteral(".lock"));
            // A lock whose process is gone is taken over at once (QLockFile checks the PID).
            held.lock->setStaleLockTime(0);
            // A negative wait becomes 0, because QLockFile would take it as waiting without limit.
            // Returning here leaves m_held untouched.
            if (!held.lock->tryLock(std::max(0, waitMs)))
                return claim;
        }
        // No folder for locks: this process's guard still holds.
    }
    held.count = 1;
    m_held.insert(key, held);
    claim.m_guard = this;
    claim.m_key = key;
    return claim;
}

void RunGuard::release(const QString &key)
{
    auto it = m_held.find(key);
    if (it == m_held.end())
        return;
    if (--it->count > 0)
        return;
    // The lock is null for an empty key or when no lock folder could be had.
    if (it->lock)
        it->lock->unlock();
    m_held.erase(it);
}

bool RunGuard::running(const QString &key) const
{
    return m_held.contains(key);
}

bool RunGuard::anyRunning() const
{
    return !m_held.isEmpty();
}

QString RunGuard::busyText()
{
    return QStringLiteral("A cleaning is already running.");
}

QString RunGuard::otherProcessText()
{
    return QStringLiteral("a run is in progress for this account (another quellmail-cli or the "
                          "window); nothing was done");
}

void RunGuard::setLockFolder(const QString &folder)
{
    lockFolderOverride() = folder;
}

QString RunGuard::lockFolder()
{
    if (!lockFolderOverride().isEmpty())
        return lockFolderOverride();
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}
