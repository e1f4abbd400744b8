#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <future>

// Files that must be on disk before the program goes on: a copy of a message that is about to
// be deleted on the server, a message delivered into a mail folder. On POSIX systems the data
// and the directory entry are synced (fsync); on Windows the file is flushed to disk.
namespace DurableFile {

// Writes bytes to a new file dir/name, created exclusively (an existing file is an error, never
// overwritten) with owner-only permissions when ownerOnly is set, and syncs the file when sync
// is set (else the caller syncs it, with syncFiles). A failed write removes the partial file.
// False with *error on any failure (disk full, a file-size limit, a folder not writable).
bool writeNew(const QString &dir, const QString &name, const QByteArray &bytes, bool ownerOnly,
              bool sync, QString *error);
// Syncs a file written without sync on a worker thread (a pool of its own, so many syncs run at
// once and the file system commits them together); the result is an empty text on success,
// else the error.
std::shared_future<QString> syncLater(const QString &path);
// Replaces the file at path by bytes, whole (QSaveFile: a new file, synced, renamed over the
// old one), so a reader finds the old text or the new one, never half and never an empty file:
// every write and the flush are checked before the rename. A new file is owner-only (0600)
// whatever the umask; an existing one keeps its mode. False with *error ("Cannot write PATH:
// the reason", when error is given) otherwise; the old file then stays as it was. Every file the
// program writes whole goes through here: the lists, the rules, the settings, the position
// file, exports.
bool writeWhole(const QString &path, const QByteArray &bytes, QString *error);
// Makes dir and its missing parents, each new folder owner-only (0700) whatever the umask;
// folders that exist keep their mode. False with *error when one cannot be made.
bool makeFolder(const QString &dir, QString *error);
// Renames from to to (same file system); moveInto also syncs the directory of to.
bool rename(const QString &from, const QString &to, QString *error);
bool moveInto(const QString &from, const QString &to, QString *error);
// Syncs a directory, so a file created, renamed or removed in it stays so after a crash.
bool syncDirectory(const QString &dir, QString *error);

// Appends bytes to path (created when missing) under the locks mail programs use for an mbox:
// a dot-lock file path + ".lock" and an fcntl lock on the file itself. The data is synced; on a
// failed write the file is cut back to its old length, so it never holds half a message.
// tail receives the last two bytes the file had before (empty for an empty file), for the
// caller's separator; prefixFor turns them into bytes written ahead of bytes.
bool appendLocked(const QString &path, const QByteArray &bytes,
                  QByteArray (*prefixFor)(const QByteArray &tail), QString *error);

} // namespace DurableFile
