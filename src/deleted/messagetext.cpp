/*
 * Turns the body of a mail server's reply into plain message bytes, reads header fields out of
 * them and writes them in the line-end and mbox forms a restore needs. The functions share no
 * state. fromReplyBody() comes first, since the others work on text already free of stuffing dots.
 * headerField() searches only what headerBlock() cuts off, its value is what senderAddress() picks
 * an address from, and mboxEntry() builds on toLf(). The line loops step from one LF to the next
 * and take a last line without an LF whole.
 */
#include "messagetext.h"

#include <QDateTime>
#include <QList>
#include <QLocale>

namespace MessageText {

QByteArray fromReplyBody(const QByteArray &body)
{
    QByteArray out;
    out.reserve(body.size());
    // One leading LF at most is skipped; a second one is an empty line of the message and stays.
    qsizetype pos = body.startsWith('\n') ? 1 : 0;
    while (pos < body.size()) {
        qsizetype end = body.indexOf('\n', pos);
        end = end < 0 ? body.size() : end + 1;
        QByteArrayView line(body.constData() + pos, end - pos);
        const QByteArrayView bare = line.endsWith("\r\n") ? line.chopped(2)
                                    : line.endsWith('\n') ? line.chopped(1)
                                                          : line;
        // The end test has to see the line before its dot is removed: a stuffed ".." becomes "."
        // and would otherwise end the message early. For example "\nHi\r\n..x\r\n.\r\n" gives
        // "Hi\r\n.x\r\n".
        if (bare == ".")
            break;
        if (line.startsWith('.'))
            line = line.sliced(1);
        out.append(line.data(), line.size());
        pos = end;
    }
    return out;
}

QByteArray headerBlock(const QByteArray &message)
{
    qsizetype pos = 0;
    while (pos < message.size()) {
        qsizetype end = message.indexOf('\n', pos);
        end = end < 0 ? message.size() : end + 1;
        const QByteArrayView line(message.constData() + pos, end - pos);
        if (line == "\r\n" || line == "\n")
            return message.left(end);
        pos = end;
    }
    return message;
}

QByteArray headerFields(const QByteArray &message)
{
    QByteArray out;
    qsizetype pos = 0;
    bool inField = false;
    while (pos < message.size()) {
        qsizetype end = message.indexOf('\n', pos);
        end = end < 0 ? message.size() : end + 1;
        QByteArrayView line(message.constData() + pos, end - pos);
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        // A first line that begins with a space is no continuation, because no field is open yet;
        // it then fails the name test and ends the header.
        const bool continuation =
            inField && !line.isEmpty() && (line.front() == ' ' || line.front() == '\t');
        if (!continuation) {
            qsizetype i = 0;
            // The cast keeps bytes above 127 from comparing as negative where char is signed.
            while (i < line.size() && uchar(line[i]) > 32 && uchar(line[i]) < 127 && line[i] != ':')
                ++i;
            const qsizetype name = i;
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            // Blanks before the colon are accepted, so "Subject : x" counts as a field, while
            // "From ann Mon" stops at the "a" and ends the loop.
            if (name == 0 || i >= line.size() || line[i] != ':')
                break;
            inField = true;
        }
        out.append(line.data(), line.size());
        out.append('\n');
        pos = end;
    }
    return out;
}

QByteArray headerField(const QByteArray &message, const QByteArray &name)
{
    const QByteArray header = headerBlock(message);
    const QList<QByteArray> lines = header.split('\n');
    const QByteArray wanted = name.toLower() + ':';
    QByteArray value;
    bool inField = false;
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        // Once the field is found, its folded lines are joined with one space each, and the first
        // other line ends the search. "Subject: a\r\n b\r\n" gives "a b", and a later Subject is
        // not looked at.
        if (inField) {
            if (line.startsWith(' ') || line.startsWith('\t')) {
                value += ' ' + line.trimmed();
                continue;
            }
            break;
        }
        if (line.size() >= wanted.size() && line.left(wanted.size()).toLower() == wanted) {
            value = line.mid(wanted.size()).trimmed();
            inField = true;
        }
    }
    return value;
}

QByteArray senderAddress(const QByteArray &fromValue)
{
    const qsizetype open = fromValue.lastIndexOf('<');
    if (open >= 0) {
        const qsizetype close = fromValue.indexOf('>', open);
        // This turns down both a missing ">" (close is -1) and an empty "<>"; the search then goes
        // on word by word.
        if (close > open + 1) {
            const QByteArray inside = fromValue.mid(open + 1, close - open - 1).trimmed();
            if (inside.contains('@') && !inside.contains(' '))
                return inside;
        }
    }
    for (const QByteArray &word : fromValue.simplified().split(' ')) {
        QByteArray w = word;
        while (!w.isEmpty() && QByteArray("<>\"(),;").contains(w.front()))
            w.remove(0, 1);
        while (!w.isEmpty() && QByteArray("<>\"(),;").contains(w.back()))
            w.chop(1);
        if (w.contains('@'))
            return w;
    }
    return {};
}

QByteArray toLf(const QByteArray &message)
{
    QByteArray out = message;
    out.replace("\r\n", "\n");
    return out;
}

QByteArray toCrLf(const QByteArray &message)
{
    // Going through LF first keeps an existing CR LF from becoming CR CR LF.
    return toLf(message).replace("\n", "\r\n");
}

QByteArray mboxEntry(const QByteArray &message, const QByteArray &sender, qint64 secsSinceEpoch)
{
    // asctime form, always in English and UTC, as mail readers parse it.
    const QDateTime when = QDateTime::fromSecsSinceEpoch(secsSinceEpoch, Qt::UTC);
    const QLocale c = QLocale::c();
    QByteArray from = sender.isEmpty() ? QByteArray("MAILER-DAEMON") : sender;
    // Blanks separate the parts of the "From " line, so the sender must not contain one.
    from.replace(' ', '_');
    QByteArray out = "From " + from + ' ' +
                     c.toString(when, QStringLiteral("ddd MMM ")).toLatin1() +
                     QByteArray::number(when.date().day()).rightJustified(2, ' ') + ' ' +
                     c.toString(when, QStringLiteral("HH:mm:ss yyyy")).toLatin1() + '\n';
    const QByteArray lf = toLf(message);
    qsizetype pos = 0;
    while (pos < lf.size()) {
        qsizetype end = lf.indexOf('\n', pos);
        end = end < 0 ? lf.size() : end + 1;
        const QByteArrayView line(lf.constData() + pos, end - pos);
        // Lines already quoted get one more ">" too, so a reader can undo it exactly: "From x"
        // becomes ">From x" and ">From x" becomes ">>From x".
        qsizetype quotes = 0;
        while (quotes < line.size() && line[quotes] == '>')
            ++quotes;
        if (line.sliced(quotes).startsWith("From "))
            out += '>';
        out.append(line.data(), line.size());
        pos = end;
    }
    // A message without a final line end gets one first, so that the LF after it forms an empty
    // line: "text" ends as "text\n\n".
    if (!out.endsWith('\n'))
        out += '\n';
    out += '\n';
    return out;
}

} // namespace MessageText
