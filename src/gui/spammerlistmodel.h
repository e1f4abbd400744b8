#pragma once

#include <QAbstractListModel>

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
