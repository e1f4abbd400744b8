#pragma once

#include <QByteArray>
#include <QString>

struct DeletedRow;
class DeletedStore;

// Where a deleted message goes back to. POP3 cannot put a message back on the server, so a
// restore writes it where the user's mail program reads it:
//   EmlFolder  one .eml file per message (CR LF line ends) in a folder
//   Maildir    delivered into a local Maildir (tmp/ then new/, LF line ends)
//   Mbox       appended to an mbox file (From_ line, >From quoting, dot-lock and fcntl lock)
struct RestoreTarget
{
    enum class Kind
    {
        EmlFolder,
        Maildir,
        Mbox
    };
    Kind kind = Kind::EmlFolder;
    QString path;

    // "Restore into" chosen once as a path: a folder with cur/, new/ and tmp/ is a Maildir,
    // another folder takes .eml files, a file (existing and empty or beginning with "From ",
    // or new in an existing folder) is an mbox. False with *error for anything else.
    static bool detect(const QString &path, RestoreTarget *out, QString *error);
    // The place named as a kind (a field or option that says "Maildir", say): a missing one is
    // made as that kind (a folder, a Maildir with cur, new and tmp, the folders above an mbox
    // file, which its first message creates); an empty folder named as a Maildir gets cur, new
    // and tmp. An existing place of another kind is refused with *error and left as it is.
    static bool make(Kind kind, const QString &path, RestoreTarget *out, QString *error);
    // Whether the target exists as its kind says and can be written.
    bool check(QString *error) const;

    static QString kindName(Kind kind);
};

// Writes the message to the target; *writtenTo names the file made or appended to. Nothing is
// half written: a failure leaves no new file and an mbox as it was.
bool restoreMessage(const DeletedRow &row, const QByteArray &message, const RestoreTarget &target,
                    QString *writtenTo, QString *error);

// Restores one row of the store and marks it restored. A copy that fails its check
// (DeletedStore::checkCopy: missing, cut, emptied, overwritten) is refused with the reason,
// unless force is set: then what is left of a damaged copy is restored, the row marked so and
// *damaged set. A missing copy is never restored.
bool restoreFromStore(DeletedStore &store, qint64 id, const RestoreTarget &target,
                      QString *writtenTo, QString *error, bool force = false,
                      bool *damaged = nullptr);

// The trusted entry ("*" + the sender's address) a restore offers to add to the list, so the
// message is not deleted again: only when an entry of the list caused the deletion and the From
// line names an address. Empty otherwise.
QByteArray trustedEntryFor(const DeletedRow &row);
