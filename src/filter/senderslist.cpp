#include "senderslist.h"

#include "files/durablefile.h"

#include <QFileInfo>

SendersList::SendersList(QObject *parent) : QObject(parent) {}

QByteArray SendersList::senderText(const QByteArray &header, const QByteArray &entry)
{
    QByteArray last;
    bool found = false;
    // Whether the line before was the one taken, or one of its continuation lines: a folded
    // field is shown whole (its line breaks removed), so a sender whose address stands on the
    // second line is never shown without it.
    bool continuing = false;
    const qsizetype n = header.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i <= n; ++i) {
        const bool end = i == n || header.at(i) == '\r' || header.at(i) == '\n';
        if (!end)
            continue;
        const QByteArray line = header.mid(start, i - start);
        const bool folded = !line.isEmpty() && (line.at(0) == ' ' || line.at(0) == '\t');
        if (line.contains("From")) {
            if (continuing && folded) {
                last += line;
            } else {
                last = line;
                continuing = true;
            }
            found = true;
        } else if (continuing && folded) {
            last += line;
        } else {
            continuing = false;
        }
        if (i < n && header.at(i) == '\r' && i + 1 < n && header.at(i + 1) == '\n')
            ++i;
        start = i + 1;
    }
    if (found)
        return last;
    // No line names a sender: show what caught the message instead, so the row still tells
    // the user something, and a later message caught by the same entry joins this row.
    return "(no From line) " + entry;
}

void SendersList::recordSender(const QByteArray &header, const QByteArray &entry,
                               const QString &why)
{
    auto addWhy = [&why](Row &row) {
        if (!why.isEmpty() && !row.whys.contains(why))
            row.whys << why;
    };
    bool raised = false;
    // An empty entry never comes from the match; it would raise every row, so it raises none.
    if (!entry.isEmpty()) {
        for (Row &row : m_rows) {
            if (row.sender.contains(entry)) {
                ++row.count;
                addWhy(row);
                raised = true;
            }
        }
    }
    if (!raised) {
        m_rows.append({1, senderText(header, entry), {}});
        addWhy(m_rows.last());
    }
    emit changed();
}

void SendersList::clear()
{
    m_rows.clear();
    emit changed();
}

QByteArray SendersList::exportText() const
{
    QByteArray out;
    for (const Row &row : m_rows) {
        out += QByteArray::number(row.count);
        out += " msgs. ";
        out += row.sender;
        out += "\r\n\r\n";
    }
    return out;
}

bool SendersList::writeExport(const QString &path, QString *error) const
{
    return DurableFile::writeWhole(path, exportText(), error);
}

QByteArray SendersList::whyLogText() const
{
    QByteArray out;
    for (const Row &row : m_rows) {
        out += QByteArray::number(row.count);
        out += " msgs. ";
        out += row.sender;
        out += "\r\n";
        for (const QString &why : row.whys) {
            out += "Why: ";
            // A why is one line: a header's line breaks inside an entry or rule would start a
            // line a reader takes for a row.
            QString line = why;
            line.replace(QLatin1Char('\r'), QLatin1Char(' '))
                .replace(QLatin1Char('\n'), QLatin1Char(' '));
            out += line.toUtf8();
            out += "\r\n";
        }
        out += "\r\n";
    }
    return out;
}

QString SendersList::whyLogPath(const QString &exportPath)
{
    const QFileInfo info(exportPath);
    const QString suffix = info.suffix();
    const QString base =
        suffix.isEmpty() ? exportPath : exportPath.left(exportPath.size() - suffix.size() - 1);
    return base + QStringLiteral(".why") +
           (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
}

bool SendersList::writeWhyLog(const QString &path, QString *error) const
{
    return DurableFile::writeWhole(path, whyLogText(), error);
}
