#pragma once

#include "headermatch.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

// The user's spammer list: entries as bytes exactly as typed or read, kept sorted without
// regard to case (one collation for display, matching order and writing), duplicates and empty
// entries kept. The matcher is rebuilt lazily after a change, never per message.
class SpammerList : public QObject
{
    Q_OBJECT
public:
    explicit SpammerList(QObject *parent = nullptr);

    const QList<QByteArray> &entries() const { return m_entries; }
    int size() const { return int(m_entries.size()); }

    // Inserts at its sorted place (after equal entries); returns the index it took.
    int add(const QByteArray &entry);
    void removeAt(int index);
    void replaceAll(QList<QByteArray> entries);

    // The header match against the list as it is now.
    MatchResult match(const QByteArray &header) const;

    // The file format: reading accepts CR, LF and CR LF; text after the last break is a last
    // entry; an empty line is an empty entry. Writing ends every line with CR LF, an empty list
    // gives an empty file, and the file is written whole (DurableFile::writeWhole) or not at all.
    static bool readFile(const QString &path, QList<QByteArray> *entries, QString *error = nullptr);
    static bool writeFile(const QString &path, const QList<QByteArray> &entries,
                          QString *error = nullptr);
    // A UTF-8 byte-order mark is skipped; a file in UTF-16 with its mark is read as UTF-16
    // (its entries then are UTF-8 bytes).
    static QList<QByteArray> parse(const QByteArray &text);
    static QByteArray decoded(const QByteArray &bytes);
    // Entries that may match far more than meant: shorter than 3 characters, or holding
    // control characters (a file of another encoding, random bytes). They are still used; each
    // is named ("line 4 "=g" (shorter than 3 characters)"), in the order of the list.
    static QStringList questionableEntries(const QList<QByteArray> &entries);
    // The warning naming them, one line, empty when there is none.
    static QString entriesWarning(const QString &fileName, const QList<QByteArray> &entries);
    static QByteArray serialize(const QList<QByteArray> &entries);

    // The collation: case-insensitive, ties in byte order.
    static bool lessThan(const QByteArray &a, const QByteArray &b);

signals:
    // Around each change, for views and the file's writer that follow the list in place.
    void aboutToInsert(int index);
    void inserted(int index);
    void aboutToRemove(int index);
    void removed(int index);
    void aboutToReplace();
    void replaced();
    // After any change.
    void changed();

private:
    QList<QByteArray> m_entries;
    mutable HeaderMatcher m_matcher;
    mutable bool m_matcherValid = false;
    // Drops the matcher before a change: it shares the entries, and a change while it holds
    // them would copy all of them.
    void invalidateMatcher();
};
