#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

// A small file system that a test fills to the last byte: a 2 MB tmpfs mounted on a temporary
// folder. It is mounted only inside a mount namespace of the test's own (CTest starts the test
// under `unshare -m --propagation private` when it runs as root), so nothing outside the test
// ever sees it and it is gone when the test ends; the destructor unmounts it anyway.
//
//   FullDisk disk;
//   if (const QString why = disk.mount(); !why.isEmpty())
//       QSKIP(qPrintable(why));
//   ... write the files the test needs ...
//   disk.fill();      // every later write of data fails with ENOSPC
//   disk.makeRoom();  // the filler goes
class FullDisk
{
public:
    FullDisk();
    ~FullDisk();
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

    // Empty when mounted; else why not (not root, not in a private mount namespace, mount failed).
    QString mount(const QString &size = QStringLiteral("2m"));
    QString path() const;
    // Writes a filler file until the file system refuses another byte, then gives back leave
    // bytes of it (room for a small file, a lock file say, but not for more).
    void fill(qint64 leave = 0);
    void makeRoom();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    bool m_mounted = false;
};
