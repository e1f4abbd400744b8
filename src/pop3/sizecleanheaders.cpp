/*
 * Turns a raw header block into the labels of one message. The block is split into lines once, and
 * the sender and subject are then looked up in that list. The record's uid stays empty here, for
 * the caller to fill.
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
        // CR LF counts as one break; without this skip, "A\r\nB" would give an empty line between
        // "A" and "B".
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

QByteArray labelLine(const QList<QByteArray> &lines, const QByteArray &field)
{
    const QByteArray prefix = field.toLower() + ':';
    for (const QByteArray &line : lines) {
        if (line.toLower().startsWith(prefix))
            return line;
    }
    // Reached only when no line starts with the field; this search is case-sensitive, unlike the
    // first.
    for (const QByteArray &line : lines) {
        if (line.contains(field))
            return line;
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
