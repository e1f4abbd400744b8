/*
 * Backs a flat Qt list view with message entries whose header lines stay raw bytes until data()
 * builds a caption from them. The changes to the list go through append, removeNumber and clear,
 * each wrapped in the begin and end calls that attached views need to follow it. Removing an entry
 * shifts the rows below it, so removal goes by message number, which rowOf turns into a row.
 */
#include "filter/sizecleanentries.h"

#include "text/displaytext.h"

namespace {

constexpr int LineLimit = 4096;

// Header text is the server's: plain text on one line, capped.
QString plainText(const QByteArray &bytes)
{
    return DisplayText::fromBytes(bytes, LineLimit);
}

} // namespace

SizeCleanEntries::SizeCleanEntries(QObject *parent) : QAbstractListModel(parent) {}

int SizeCleanEntries::rowCount(const QModelIndex &parent) const
{
    // A valid parent is an entry, and entries have no children.
    return parent.isValid() ? 0 : int(m_entries.size());
}

QString SizeCleanEntries::caption(const Entry &entry)
{
    return QStringLiteral("No. ") + QString::number(entry.number) + QStringLiteral(" Size ") +
           QString::number(entry.sizeKb()) + QStringLiteral(" KB") + QLatin1Char(' ') +
           plainText(entry.from) + QLatin1Char(' ') + plainText(entry.subject);
}

QVariant SizeCleanEntries::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.column() != 0 || index.row() >= m_entries.size())
        return {};
    const Entry &entry = m_entries.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return caption(entry);
    case NumberRole:
        return entry.number;
    case SizeRole:
        return entry.sizeKb();
    default:
        return {};
    }
}

QVariant SizeCleanEntries::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (section == 0 && orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return QStringLiteral("Messages:");
    return {};
}

int SizeCleanEntries::rowOf(int number) const
{
    // A linear scan; the first entry with the number wins.
    for (int row = 0; row < m_entries.size(); ++row) {
        if (m_entries.at(row).number == number)
            return row;
    }
    return -1;
}

QList<int> SizeCleanEntries::numbers() const
{
    QList<int> out;
    out.reserve(m_entries.size());
    for (const Entry &entry : m_entries)
        out.append(entry.number);
    return out;
}

void SizeCleanEntries::append(const QList<Entry> &entries)
{
    if (entries.isEmpty())
        return;
    const int first = int(m_entries.size());
    // The last row is inclusive: 3 entries added to 5 become rows 5 to 7. An empty batch would put
    // the last row before the first, hence the return above.
    beginInsertRows(QModelIndex(), first, first + int(entries.size()) - 1);
    m_entries.append(entries);
    endInsertRows();
}

void SizeCleanEntries::removeNumber(int number)
{
    const int row = rowOf(number);
    if (row < 0)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    m_entries.removeAt(row);
    endRemoveRows();
}

void SizeCleanEntries::clear()
{
    beginResetModel();
    // Given back, not kept for a next list.
    m_entries = QList<Entry>();
    endResetModel();
}
