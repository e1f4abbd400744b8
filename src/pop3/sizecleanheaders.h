#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>

// What the clean by size keeps of one waiting message's header block, so that each entry of
// the session window is labelled with its own message's lines.
struct SizeCleanMessage
{
    int number = 0;
    QByteArray from;    // the sender line shown; empty when the header has none
    QByteArray subject; // the subject line shown; empty when the header has none
    QByteArray uid;     // the UIDL id of the message; empty when the server offers none
};

// The message records of one read of the mailbox, by message number.
using SizeCleanMessages = QMap<int, SizeCleanMessage>;

namespace SizeCleanHeaders {

// The header block split into lines at CR LF, LF or CR, as a text area splits it.
QList<QByteArray> splitLines(const QByteArray &header);
// Every line that contains needle (case-sensitive, anywhere in the line), in order:
// "From" takes 'From: Ann' and 'X-From-Host: relay', not 'Received: from relay'.
QList<QByteArray> linesContaining(const QList<QByteArray> &lines, const QByteArray &needle);
// The one line that labels the message: the first that begins with field + ":" (any case),
// else the first line containing field; empty when there is none. The continuation lines of a
// folded field are joined to it, so its text is whole.
QByteArray labelLine(const QList<QByteArray> &lines, const QByteArray &field);
// The record of message number n from its header block.
SizeCleanMessage message(int number, const QByteArray &header);

} // namespace SizeCleanHeaders
