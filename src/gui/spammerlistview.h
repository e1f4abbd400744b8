#pragma once

#include <QAbstractListModel>
#include <QTableView>

class SpammerList;

// The main window's view of the spammer list: rows are the list's own entries, shown as
// typed (system code page), with nothing copied; each add or remove moves the rows in place.
class SpammerListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    explicit SpammerListModel(SpammerList *list, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    SpammerList *m_list;
};

// The list box over it. A table of one column without headers or grid: its rows are placed by
// arithmetic on one row height, so an add or a remove at a million rows moves no per-row
// layout (a QListView lays out every row again after each). Keys and selection are a list
// box's: Home and End go to the first and last entry, Tab leaves the list; Delete asks the
// window to remove the selected entry (deletePressed), as the menu's "Remove from spamers list".
class SpammerListView : public QTableView
{
    Q_OBJECT
public:
    explicit SpammerListView(QWidget *parent = nullptr);

signals:
    void deletePressed();

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void keyPressEvent(QKeyEvent *event) override;
};
