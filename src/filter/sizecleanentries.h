#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QList>

// The entries of the clean by size's session, one per listed message, in listing order; what the
// session window's list shows. Each entry keeps its own message number and size and the sender
// and subject lines of its own message (shared with the first half's records, not copied).
//
// The caption, "No. n Size k KB" + " " + sender line + " " + subject line (k = octets div 1024,
// the lines as plain text on one line), is made when a view asks for it, so a list of many
// thousand entries costs a few dozen bytes an entry. It is also the tooltip: a view may cut it.
class SizeCleanEntries : public QAbstractListModel
{
    Q_OBJECT
public:
    struct Entry
    {
        int number = 0;
        qint64 octets = 0;
        QByteArray from;
        QByteArray subject;

        qint64 sizeKb() const { return octets / 1024; }
    };
    enum Role
    {
        NumberRole = Qt::UserRole, // int: the message number
        SizeRole,                  // qint64: the size in KB
    };

    explicit SizeCleanEntries(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    int size() const { return int(m_entries.size()); }
    bool isEmpty() const { return m_entries.isEmpty(); }
    const Entry &at(int row) const { return m_entries.at(row); }
    // The row of message number, -1 when none.
    int rowOf(int number) const;
    QList<int> numbers() const;
    static QString caption(const Entry &entry);

    void append(const QList<Entry> &entries);
    void removeNumber(int number);
    void clear();

private:
    QList<Entry> m_entries;
};
