/*
 * Turns one message's raw header block into the sender and subject lines that label it. The block
 * is split into lines once, both fields are looked up in that list, and folded lines are joined
 * only for the line that was found. Nothing is kept between calls.
 */
#include "sizecleanheaders.h"

namespace SizeCleanHeaders {

QList<QByteArray> splitLines(const QByteArray &header)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    const qsizetype n = header.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = header[i];
        if (c != '\r' && c != '\n')
            continue;
        lines.append(header.mid(start, i - start));
        // CR LF counts as one break, so "a\r\n\r\nb" gives "a", "" and "b".
        if (c == '\r' && i + 1 < n && header[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines.append(header.mid(start));
    return lines;
}

QList<QByteArray> linesContaining(const QList<QByteArray> &lines, const QByteArray &needle)
{
    QList<QByteArray> out;
    for (const QByteArray &line : lines) {
        if (line.contains(needle))
            out.append(line);
    }
    return out;
}

namespace {

// Line i with the continuation lines of its field joined to it (unfolded, the line breaks
// removed): a sender folded over two lines keeps the address that stands on the second.
QByteArray unfoldedLine(const QList<QByteArray> &lines, qsizetype i)
{
    QByteArray line = lines[i];
    // The isEmpty test guards at(0) and also ends the field at a blank line.
    while (++i < lines.size() && !lines[i].isEmpty() &&
           (lines[i].at(0) == ' ' || lines[i].at(0) == '\t'))
        line += lines[i];
    return line;
}

} // namespace

QByteArray labelLine(const QList<QByteArray> &lines, const QByteArray &field)
{
    const QByteArray prefix = field.toLower() + ':';
    // Two passes, so that a real "From:" further down wins over an earlier "X-From-Host:", which a
    // single loop testing both would take.
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].toLower().startsWith(prefix))
            return unfoldedLine(lines, i);
    }
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].contains(field))
            return unfoldedLine(lines, i);
    }
    return {};
}

SizeCleanMessage message(int number, const QByteArray &header)
{
    const QList<QByteArray> lines = splitLines(header);
    SizeCleanMessage m;
    m.number = number;
    m.from = labelLine(lines, "From");
    m.subject = labelLine(lines, "Subject");
    return m;
}

} // namespace SizeCleanHeaders
