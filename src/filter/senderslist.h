#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

// The senders list of the last cleaning run: which senders the spam came from and how many
// messages each sent. Rows stay in the order they were created; no sorting. No widgets: the
// senders window shows these rows and follows `changed`.
class SendersList : public QObject
{
    Q_OBJECT
public:
    struct Row
    {
        int count = 0;
        QByteArray sender; // a whole header line as received
        // Why its messages were taken: the rule or entry of each decision, each once, in the
        // order first seen. Not part of the row's identity: rows group by sender as before.
        QStringList whys = {};
        bool operator==(const Row &o) const { return count == o.count && sender == o.sender; }
    };

    explicit SendersList(QObject *parent = nullptr);

    const QList<Row> &rows() const { return m_rows; }
    int size() const { return int(m_rows.size()); }

    // One spam message and the blocking entry that caught it: every row whose sender text
    // contains the entry (case-sensitive) is raised by one; when none is, a new row with count 1
    // and the header's last line containing "From" (CR, LF and CR LF end lines), with the
    // continuation lines of its field joined to it (unfolded), so the address is never lost.
    // why: the rule or entry that made the decision, kept with every row raised or made; an
    // empty why adds nothing.
    void recordSender(const QByteArray &header, const QByteArray &entry,
                      const QString &why = QString());
    // Every run empties the list at its start.
    void clear();

    // The sender text of a new row for a header block.
    static QByteArray senderText(const QByteArray &header, const QByteArray &entry);

    // The export: per row count + " msgs. " + sender text, CR LF, then an empty line (CR LF).
    // An empty list gives an empty text.
    QByteArray exportText() const;
    // Writes the export whole (QSaveFile), replacing the file; on failure nothing changes.
    bool writeExport(const QString &path, QString *error = nullptr) const;

    // The why log: the export's rows, each followed by one "Why: " line per why (UTF-8) before
    // its empty line. A file of its own beside the export, so the export's lines stay as every
    // reader of them knows them.
    QByteArray whyLogText() const;
    // Beside the export: "senders.txt" gives "senders.why.txt", a name without a suffix gets
    // ".why".
    static QString whyLogPath(const QString &exportPath);
    // Writes the why log whole (QSaveFile), replacing the file; on failure nothing changes.
    bool writeWhyLog(const QString &path, QString *error = nullptr) const;

signals:
    void changed();

private:
    QList<Row> m_rows;
};
