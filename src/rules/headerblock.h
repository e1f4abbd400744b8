#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QVarLengthArray>

// One message's header block split into its fields, for the rules. Built from the text a
// "TOP n 0" reply gives: leading line breaks are skipped, the block ends at its first empty line
// or at a "." line. LF and CR LF end lines (a bare CR, which RFC 5322 does not allow, stays in
// its line). A line that begins with a blank continues the
// field above it (RFC 5322 2.2.3 folding); a line that is neither a field nor a continuation is
// skipped. Views point into the header text, which must outlive the block.
class HeaderBlock
{
public:
    struct Field
    {
        QByteArrayView name; // as sent, without the blanks before the colon
        QByteArrayView raw;  // after the colon, folding line breaks still in it
        uint key = 0;        // nameKey of the name, so a lookup rarely compares names
    };
    // Length, first, second and last byte, in lower case: enough to tell nearly all names
    // apart, and cheap, since every field of every message gets one.
    static uint nameKey(QByteArrayView name)
    {
        if (name.isEmpty())
            return 0;
        // Or-ing 0x20 lowers A-Z and leaves a-z alone, so names equal without case get equal
        // keys; that some other bytes meet too only costs a sameName.
        auto lower = [](char c) { return uint(uchar(c | 0x20)); };
        return (uint(name.size()) << 24) | (lower(name[0]) << 16) |
               (lower(name[name.size() > 1 ? 1 : 0]) << 8) | lower(name[name.size() - 1]);
    }
    // Field names compared as RFC 5322 says, without case; names are ASCII.
    static bool sameName(QByteArrayView a, QByteArrayView b)
    {
        if (a.size() != b.size())
            return false;
        for (qsizetype i = 0; i < a.size(); ++i) {
            const char x = a[i], y = b[i];
            if (x != y && ((x | 0x20) != (y | 0x20) || uchar((x | 0x20) - 'a') > 'z' - 'a'))
                return false;
        }
        return true;
    }

    HeaderBlock() = default;
    explicit HeaderBlock(const QByteArray &header);

    // In place for the usual few dozen fields: no allocation per message.
    using Fields = QVarLengthArray<Field, 32>;
    const Fields &fields() const { return m_fields; }
    // False when no field has a name of that key: most lookups are for fields a message does
    // not have, and this answers them without a scan.
    bool mayHave(uint key) const
    {
        const uint bit = keyBit(key);
        return m_keyBits[bit / 64] & (quint64(1) << (bit % 64));
    }

    // The unfolded values (line breaks of folding removed, outer blanks trimmed) of every field
    // of that name (ASCII case-insensitive), top first.
    QList<QByteArray> values(QByteArrayView name) const;
    // The topmost one; a null array when there is none.
    QByteArray first(QByteArrayView name) const;
    // Calls f with the unfolded value of every field of that name, top first, as a view that
    // lasts until f returns: no copy unless the field was folded.
    template <typename F> void forEachValue(QByteArrayView name, F &&f) const
    {
        const uint key = nameKey(name);
        if (!mayHave(key))
            return;
        QByteArray buffer;
        for (const Field &field : m_fields) {
            if (field.key == key && sameName(field.name, name))
                f(unfolded(field.raw, &buffer));
        }
    }

    static QByteArray unfold(QByteArrayView raw);
    // The same without a copy where nothing was folded: a view of raw, or of *buffer.
    static QByteArrayView unfolded(QByteArrayView raw, QByteArray *buffer);

private:
    Fields m_fields;
    // One bit per name key, spread over 256 by a multiplicative hash, so that a block of a few
    // dozen fields answers most lookups for other names with "no".
    static uint keyBit(uint key) { return (key * 2654435761u) >> 24; }
    quint64 m_keyBits[4] = {};
};

// Field text as a person reads it: encoded words (RFC 2047, B and Q) decoded; adjacent encoded
// words joined without the blanks between them, and those of one character set decoded as one
// run of bytes, so a character split across two words survives. Bytes outside encoded words are
// UTF-8 when they are valid UTF-8, else Latin-1. A malformed encoded word, or one in a character
// set not known here, stays as it was sent.
QString decodeHeaderText(QByteArrayView value);

// Bytes in a character set named in mail: UTF-8, US-ASCII, UTF-16/32, ISO-8859-1 to -16,
// Windows-1250 to -1258, KOI8-R and KOI8-U (names compared without case, the usual aliases
// accepted). False when the set is not known here; bytes a set leaves unassigned become U+FFFD.
bool decodeCharset(QByteArrayView charset, QByteArrayView bytes, QString *text);
