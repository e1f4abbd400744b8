/*
 * Puts a kept message back on the local disk as an .eml file, a Maildir delivery or an mbox entry.
 * detect() works out the kind from what lies at a path, make() creates or accepts the kind asked
 * for, and both fill *out only after check() has passed. restoreFromStore() fetches the row, has
 * its copy checked, hands the bytes to restoreMessage() and marks the row last, so a failed write
 * leaves it unmarked. Failures are told through *error, which is written without a null test.
 */
#include "restoretarget.h"

#include "deletedstore.h"
#include "files/durablefile.h"
#include "messagetext.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>

namespace {

// All three names are needed; detect() treats a folder with only some of them as a plain folder
// for .eml files.
bool isMaildir(const QString &path)
{
    const QDir dir(path);
    return dir.exists(QStringLiteral("cur")) && dir.exists(QStringLiteral("new")) &&
           dir.exists(QStringLiteral("tmp"));
}

// Builds a Maildir file name from the time, the process id, a counter and the host name. The
// counter tells apart two deliveries within the same millisecond, the process id two programs
// doing this at once. It is a plain static, so calls must not overlap between threads.
QString uniqueName()
{
    static int deliveries = 0;
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    QString host = QHostInfo::localHostName();
    if (host.isEmpty())
        host = QStringLiteral("localhost");
    // A "/" would split the name into a path, and Maildir uses ":" to set off a file's flags, so
    // both are written as octal escapes.
    host.replace(QLatin1Char('/'), QStringLiteral("\\057"));
    host.replace(QLatin1Char(':'), QStringLiteral("\\072"));
    ++deliveries;
    return QStringLiteral("%1.M%2P%3Q%4R.%5")
        .arg(ms / 1000)
        .arg((ms % 1000) * 1000 + deliveries % 1000)
        .arg(QCoreApplication::applicationPid())
        .arg(deliveries)
        .arg(host);
}

// Separates an appended message from what the mbox ends with: one empty line between messages.
QByteArray mboxSeparator(const QByteArray &tail)
{
    // An empty tail or one that already ends in an empty line needs nothing. A tail "x\n" gets one
    // LF, and "x" gets two, the first of which ends its own line.
    if (tail.isEmpty() || tail.endsWith("\n\n"))
        return {};
    if (tail.endsWith('\n'))
        return "\n";
    return "\n\n";
}

} // namespace

QString RestoreTarget::kindName(Kind kind)
{
    switch (kind) {
    case Kind::Maildir:
        return QStringLiteral("Maildir");
    case Kind::Mbox:
        return QStringLiteral("mbox");
    case Kind::EmlFolder:
        break;
    }
    return QStringLiteral("folder");
}

// Changes nothing on disk. A path that does not exist yet is taken as a new mbox file if its
// parent is a folder.
bool RestoreTarget::detect(const QString &path, RestoreTarget *out, QString *error)
{
    if (path.trimmed().isEmpty()) {
        *error = QStringLiteral("No place to restore into was chosen");
        return false;
    }
    const QFileInfo info(path);
    RestoreTarget t;
    t.path = info.absoluteFilePath();
    if (info.isDir()) {
        t.kind = isMaildir(t.path) ? Kind::Maildir : Kind::EmlFolder;
    } else if (info.exists()) {
        if (!info.isFile()) {
            *error = QStringLiteral("%1 is neither a folder nor a file").arg(path);
            return false;
        }
        QFile file(t.path);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("Cannot read %1: %2").arg(path, file.errorString());
            return false;
        }
        // Five bytes are enough to compare with "From ". An empty file passes, as there is nothing
        // in it that an appended message could clash with.
        const QByteArray start = file.read(5);
        if (!start.isEmpty() && start != "From ") {
            *error = QStringLiteral("%1 is not an mbox file (it does not begin with \"From \")")
                         .arg(path);
            return false;
        }
        t.kind = Kind::Mbox;
    } else if (QFileInfo(info.absolutePath()).isDir()) {
        t.kind = Kind::Mbox;
    } else {
        *error = QStringLiteral("%1 does not exist").arg(path);
        return false;
    }
    if (!t.check(error))
        return false;
    *out = t;
    return true;
}

// Unlike detect(), this may create folders: the target itself for an .eml folder, the target with
// its three subfolders for a Maildir, and only the parent for an mbox, whose file is not created
// here. Folders already made stay if a later step fails.
bool RestoreTarget::make(Kind kind, const QString &path, RestoreTarget *out, QString *error)
{
    if (path.trimmed().isEmpty()) {
        *error = QStringLiteral("No place to restore into was chosen");
        return false;
    }
    const QFileInfo info(path);
    RestoreTarget t;
    t.kind = kind;
    t.path = info.absoluteFilePath();
    auto makeFolder = [error](const QString &folder) {
        if (QDir().mkpath(folder))
            return true;
        *error = QStringLiteral("Cannot make the folder %1").arg(folder);
        return false;
    };
    auto makeMaildir = [&makeFolder](const QString &folder) {
        for (const char *sub : {"cur", "new", "tmp"}) {
            if (!makeFolder(QDir(folder).filePath(QLatin1String(sub))))
                return false;
        }
        return true;
    };
    // exists() follows links and is false for one whose target is gone; isSymLink() sends that
    // case here too, so no folder is made in its place.
    if (info.exists() || info.isSymLink()) {
        RestoreTarget found;
        QString why;
        // detect() also runs check(), so an existing target that is not writable comes back as not
        // known, and its reason in why is the one reported below.
        const bool known = detect(path, &found, &why);
        // Hidden and system entries count as content, so a folder holding just a dot file is not
        // turned into a Maildir.
        const bool emptyFolder =
            info.isDir() && QDir(t.path).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                 QDir::Hidden | QDir::System);
        // Any folder takes .eml files; an empty folder becomes the Maildir asked for.
        if (kind == Kind::EmlFolder && info.isDir()) {
        } else if (kind == Kind::Maildir && emptyFolder) {
            if (!makeMaildir(t.path))
                return false;
        } else if (!known || found.kind != kind) {
            auto named = [](Kind k) {
                return k == Kind::Mbox      ? QStringLiteral("an mbox file")
                       : k == Kind::Maildir ? QStringLiteral("a Maildir")
                                            : QStringLiteral("a folder");
            };
            *error =
                known ? QStringLiteral("%1 is %2, not %3").arg(path, named(found.kind), named(kind))
                      : why;
            return false;
        }
    } else if (kind == Kind::Maildir) {
        if (!makeMaildir(t.path))
            return false;
    } else if (kind == Kind::EmlFolder) {
        if (!makeFolder(t.path))
            return false;
    } else if (!makeFolder(info.absolutePath())) {
        return false;
    }
    if (!t.check(error))
        return false;
    *out = t;
    return true;
}

bool RestoreTarget::check(QString *error) const
{
    const QFileInfo info(path);
    switch (kind) {
    case Kind::EmlFolder:
        if (!info.isDir()) {
            *error = QStringLiteral("%1 is not a folder").arg(path);
            return false;
        }
        if (!info.isWritable()) {
            *error = QStringLiteral("The folder %1 is not writable").arg(path);
            return false;
        }
        return true;
    case Kind::Maildir:
        if (!isMaildir(path)) {
            *error = QStringLiteral("%1 is not a Maildir (it needs cur, new and tmp)").arg(path);
            return false;
        }
        // Only tmp and new have to be writable: a restore writes into the first and moves into the
        // second, and leaves cur alone.
        for (const QString &sub : {QStringLiteral("tmp"), QStringLiteral("new")}) {
            if (!QFileInfo(QDir(path).filePath(sub)).isWritable()) {
                *error = QStringLiteral("The Maildir %1 is not writable").arg(path);
                return false;
            }
        }
        return true;
    case Kind::Mbox:
        if (info.isDir()) {
            *error = QStringLiteral("%1 is a folder, not an mbox file").arg(path);
            return false;
        }
        // An mbox that does not exist yet is judged by its parent folder, where the file would
        // have to be created.
        if (info.exists() ? !info.isWritable() : !QFileInfo(info.absolutePath()).isWritable()) {
            *error = QStringLiteral("The mbox file %1 is not writable").arg(path);
            return false;
        }
        return true;
    }
    return false;
}

// Writes the bytes in the form the target's kind needs and sets *writtenTo only on success: to the
// new file, or to the mbox itself. It does not touch the store; marking the row is up to the
// caller.
bool restoreMessage(const DeletedRow &row, const QByteArray &message, const RestoreTarget &target,
                    QString *writtenTo, QString *error)
{
    // The target may have been chosen some time ago, so it is checked again right before writing.
    if (!target.check(error))
        return false;
    switch (target.kind) {
    case RestoreTarget::Kind::EmlFolder: {
        const QDir dir(target.path);
        QString name = QStringLiteral("deleted-%1.eml").arg(row.id);
        // An earlier restore is not overwritten: with row 7 the first file is deleted-7.eml, the
        // next deleted-7-2.eml, then deleted-7-3.eml.
        for (int n = 2; dir.exists(name); ++n)
            name = QStringLiteral("deleted-%1-%2.eml").arg(row.id).arg(n);
        if (!DurableFile::writeNew(target.path, name, MessageText::toCrLf(message), true, true,
                                   error))
            return false;
        *writtenTo = dir.filePath(name);
        return true;
    }
    case RestoreTarget::Kind::Maildir: {
        const QDir dir(target.path);
        const QString name = uniqueName();
        const QString tmp = dir.filePath(QStringLiteral("tmp"));
        // The file is completed in tmp before it is moved, since mail readers pick up whatever
        // appears in new and would otherwise see a partial message.
        if (!DurableFile::writeNew(tmp, name, MessageText::toLf(message), true, true, error))
            return false;
        const QString to = dir.filePath(QStringLiteral("new/") + name);
        if (!DurableFile::moveInto(QDir(tmp).filePath(name), to, error)) {
            // After a failed move the file would stay behind in tmp, so it is removed here.
            QFile::remove(QDir(tmp).filePath(name));
            return false;
        }
        *writtenTo = to;
        return true;
    }
    case RestoreTarget::Kind::Mbox: {
        QByteArray sender =
            MessageText::senderAddress(MessageText::headerField(message, "Return-Path"));
        // From is the fallback when Return-Path is missing or is the empty "<>" of a bounce. If
        // neither has an address, mboxEntry() puts in MAILER-DAEMON.
        if (sender.isEmpty())
            sender = MessageText::senderAddress(MessageText::headerField(message, "From"));
        // The separator line carries the time the copy was kept, not the message's own Date field;
        // the current time stands in when the row has none.
        const qint64 when =
            row.at.isValid() ? row.at.toSecsSinceEpoch() : QDateTime::currentSecsSinceEpoch();
        // mboxSeparator goes in as a function because what has to precede the entry depends on how
        // the file ends when it is appended to.
        if (!DurableFile::appendLocked(target.path, MessageText::mboxEntry(message, sender, when),
                                       mboxSeparator, error))
            return false;
        *writtenTo = target.path;
        return true;
    }
    }
    return false;
}

// A damaged copy is restored only with force, and a missing one not even then. damaged may be
// null; otherwise it is cleared once the row is found and set when a damaged copy's bytes are
// used, even if the write then fails.
bool restoreFromStore(DeletedStore &store, qint64 id, const RestoreTarget &target,
                      QString *writtenTo, QString *error, bool force, bool *damaged)
{
    const std::optional<DeletedRow> row = store.row(id);
    if (!row) {
        *error = QStringLiteral("No deleted message %1").arg(id);
        return false;
    }
    if (damaged)
        *damaged = false;
    QByteArray bytes;
    QString why;
    const DeletedStore::CopyCheck check = store.checkCopy(*row, &bytes, &why);
    if (check == DeletedStore::CopyCheck::None)
        return store.messageBytes(*row, &bytes, error); // says why there is none
    if (check == DeletedStore::CopyCheck::Missing) {
        *error = why.left(1).toUpper() + why.mid(1);
        return false;
    }
    if (check == DeletedStore::CopyCheck::Damaged) {
        if (!force) {
            *error = why.left(1).toUpper() + why.mid(1) +
                     QStringLiteral("; it is not restored as if whole");
            return false;
        }
        // At the user's word: what is left of it, marked so.
        QFile file(row->file);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = why.left(1).toUpper() + why.mid(1);
            return false;
        }
        // checkCopy() hands out bytes only for a whole copy, so what remains of a damaged one is
        // read from its file here.
        bytes = file.readAll();
        if (damaged)
            *damaged = true;
    }
    if (!restoreMessage(*row, bytes, target, writtenTo, error))
        return false;
    // The message is already written at this point. If marking the row fails, the result is false
    // although *writtenTo names the place where the message now lies.
    return store.markRestored(id, *writtenTo, error, check == DeletedStore::CopyCheck::Damaged);
}

QByteArray trustedEntryFor(const DeletedRow &row)
{
    if (row.entry.isEmpty())
        return {};
    const QByteArray address = MessageText::senderAddress(row.from);
    return address.isEmpty() ? QByteArray() : '*' + address;
}
