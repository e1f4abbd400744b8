#pragma once

#include <QByteArray>

// The bytes of a kept message and the few header fields the deleted-messages log records.
// Bytes stay bytes: nothing is decoded here; display goes through the one sanitiser.
namespace MessageText {

// The message from a multi-line reply body as Pop3Reply and RetrieveHeader hand it over (from
// the LF that ends the status line up to and including the "." line, dot-stuffed): the lines as
// the server sent them, CR LF kept, with the leading LF, the "." line and the stuffing dots
// (RFC 1939 section 3) removed.
QByteArray fromReplyBody(const QByteArray &body);

// The unfolded value of the first header field of that name (case-insensitive), trimmed; empty
// when the header block has none. Only the header block (up to the first empty line) is read.
QByteArray headerField(const QByteArray &message, const QByteArray &name);

// The header block, up to and including the empty line that ends it (the whole text when it
// has none).
QByteArray headerBlock(const QByteArray &message);

// The header fields at the start of a message, LF line ends: the lines up to the first that is
// neither a field ("Name:", a name of printable characters) nor a continuation of one. The
// empty line ends them, and so does body text where a server sent no empty line: what a
// decision reads and what a copy is checked against.
QByteArray headerFields(const QByteArray &message);

// The mail address in a From value: the text inside the last <...>, else the first word with
// an "@"; empty when there is none. Lower case is not forced (the list matches byte-exact).
QByteArray senderAddress(const QByteArray &fromValue);

// CR LF line ends as LF (a local mail folder's convention).
QByteArray toLf(const QByteArray &message);
// LF line ends as CR LF, CR LF left alone (an .eml file, the wire form).
QByteArray toCrLf(const QByteArray &message);

// One message as appended to an mbox file: a "From " separator line (sender and asctime date
// in UTC), the message with LF line ends and every line matching ">*From " given one more ">"
// (mboxrd), ending with an empty line.
QByteArray mboxEntry(const QByteArray &message, const QByteArray &sender, qint64 secsSinceEpoch);

} // namespace MessageText
