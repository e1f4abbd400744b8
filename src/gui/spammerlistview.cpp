/*
 * Shows a SpammerList as a plain one-column list. The model keeps no entries of its own: it reads
 * them from the list on demand and turns the list's paired signals into the begin and end calls Qt
 * requires around a change. The view only reports the Delete key and removes nothing itself.
 */
#include "gui/spammerlistview.h"

#include "filter/spammerlist.h"

#include <QHeaderView>
#include <QKeyEvent>

SpammerListModel::SpammerListModel(SpammerList *list, QObject *parent)
    : QAbstractListModel(parent), m_list(list)
{
    // The begin call must run while the list still has its old contents, and the end call after
    // the change, because views rely on rowCount() matching the rows announced. An insert at 3
    // announces rows 3 to 3.
    connect(list, &SpammerList::aboutToInsert, this,
            [this](int row) { beginInsertRows(QModelIndex(), row, row); });
    connect(list, &SpammerList::inserted, this, [this] { endInsertRows(); });
    connect(list, &SpammerList::aboutToRemove, this,
            [this](int row) { beginRemoveRows(QModelIndex(), row, row); });
    connect(list, &SpammerList::removed, this, [this] { endRemoveRows(); });
    connect(list, &SpammerList::aboutToReplace, this, [this] { beginResetModel(); });
    connect(list, &SpammerList::replaced, this, [this] { endResetModel(); });
}

// Entries have no children, so a valid parent yields 0.
int SpammerListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_list->size();
}

QVariant SpammerListModel::data(const QModelIndex &index, int role) const
{
    // An index can outlast its row; one past the end yields an empty value instead of a read
    // beyond the list.
    if (!index.isValid() || index.row() >= m_list->size())
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return QString::fromLocal8Bit(m_list->entries().at(index.row()));
    return {};
}

SpammerListView::SpammerListView(QWidget *parent) : QTableView(parent)
{
    horizontalHeader()->hide();
    horizontalHeader()->setStretchLastSection(true);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The low floor leaves the row height to the default size set below: a font 15 pixels high
    // gives rows of 17.
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 2);
    setShowGrid(false);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setTabKeyNavigation(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
}

QModelIndex SpammerListView::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    // In a table Home and End stay in the row; in a list they go to its ends.
    if (action == MoveHome || action == MoveEnd)
        modifiers |= Qt::ControlModifier;
    return QTableView::moveCursor(action, modifiers);
}

void SpammerListView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::NoModifier) {
        emit deletePressed();
        return;
    }
    QTableView::keyPressEvent(event);
}
