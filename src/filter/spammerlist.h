#pragma once

#include "headermatch.h"

#include <QByteArray>
#include <QByteArrayView>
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

    // A list read with loadFile() makes its entries from the file's text at the first call.
    const QList<QByteArray> &entries() const;
    int size() const { return m_packed ? m_packedCount : int(m_entries.size()); }
    // Each entry in order, without making the list of them.
    template <typename F> void forEachEntry(F f) const
    {
        if (!m_packed) {
            for (const QByteArray &e : m_entries)
                f(QByteArrayView(e));
            return;
        }
        forEachLine(m_text, [&f](const char *b, qsizetype n) { f(QByteArrayView(b, n)); });
    }

    // Inserts at its sorted place (after equal entries); returns the index it took.
    int add(const QByteArray &entry);
    void removeAt(int index);
    void replaceAll(QList<QByteArray> entries);
    // Replaces the list with the file at path (read as readFile() reads it); false with the
    // reason when it cannot be read, the list as it was. A file in the list's order, as the
    // program writes it, is kept as its text and the matcher built from that in place: a
    // million entries cost their bytes once, not a list of them beside the file.
    // *warning: entriesWarning() for the file's entries, in the file's order.
    bool loadFile(const QString &path, QString *error = nullptr, QString *warning = nullptr);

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

    // Calls f(begin, size) for each line of text as parse() splits it.
    template <typename F> static void forEachLine(const QByteArray &text, F f)
    {
        const char *data = text.constData();
        const qsizetype n = text.size();
        qsizetype start = 0;
        for (qsizetype i = 0; i < n; ++i) {
            const char c = data[i];
            if (c != '\r' && c != '\n')
                continue;
            f(data + start, i - start);
            if (c == '\r' && i + 1 < n && data[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
        if (start < n)
            f(data + start, n - start);
    }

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
    static bool readText(const QString &path, QByteArray *text, QString *error);
    // The entries of text already decoded.
    static QList<QByteArray> splitLines(const QByteArray &text);
    // How entry at its line may match far more than meant, or empty.
    static QString questionable(QByteArrayView entry, qsizetype line);
    static QString warningText(const QString &fileName, const QStringList &found);
    // Makes the entries of a list read by loadFile().
    void unpack() const;

    mutable QList<QByteArray> m_entries;
    // A list read by loadFile(): the file's text, until its entries are asked for.
    mutable QByteArray m_text;
    mutable bool m_packed = false;
    int m_packedCount = 0;
    mutable HeaderMatcher m_matcher;
    mutable bool m_matcherValid = false;
    // Drops the matcher before a change: it shares the entries, and a change while it holds
    // them would copy all of them.
    void invalidateMatcher();
};
