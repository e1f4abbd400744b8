#include "senderslist.h"

#include <QSaveFile>

SendersList::SendersList(QObject *parent) : QObject(parent) {}

QByteArray SendersList::senderText(const QByteArray &header, const QByteArray &entry)
{
    QByteArray last;
    bool found = false;
    const qsizetype n = header.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i <= n; ++i) {
        const bool end = i == n || header.at(i) == '\r' || header.at(i) == '\n';
        if (!end)
            continue;
        const QByteArray line = header.mid(start, i - start);
        if (line.contains("From")) {
            last = line;
            found = true;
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

void SendersList::RecordSender(const QByteArray &header, const QByteArray &entry)
{
    bool raised = false;
    // An empty entry never comes from the match; it would raise every row, so it raises none.
    if (!entry.isEmpty()) {
        for (Row &row : m_rows) {
            if (row.sender.contains(entry)) {
                ++row.count;
                raised = true;
            }
        }
    }
    if (!raised)
        m_rows.append({1, senderText(header, entry)});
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
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    const QByteArray text = exportText();
    if (file.write(text) != text.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}
