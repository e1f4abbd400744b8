#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Header blocks of messages kept in files, for learning from mail the user already sorted:
// a single message (.eml), an mbox file (messages after "From " lines), or a Maildir folder
// (the files in its cur and new folders). Only the header block of each is kept.
namespace MailSource {

struct Header
{
    QString where; // the file, and for an mbox the message's place in it ("box.mbox#3")
    QByteArray header;
};

// Appends the header blocks found at path. A folder without cur or new is read file by file;
// there, files that do not begin as mail does are passed over, while a file named itself must
// be mail.
// False with *error when path cannot be read; nothing found is not an error.
bool read(const QString &path, QList<Header> *out, QString *error);
// The header block of one message's text: from its start (after an mbox "From " line) to the
// first empty line.
QByteArray headerOf(QByteArrayView message);

} // namespace MailSource
