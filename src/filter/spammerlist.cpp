#include "spammerlist.h"

#include "files/durablefile.h"
#include "text/displaytext.h"

#include <QFile>
#include <QStringDecoder>

#include <cstring>

#include <algorithm>

namespace {

// A list file is text typed by a person; anything far larger is not one, and reading it whole
// would only exhaust memory.
constexpr qint64 MaxListFileSize = 256 * 1024 * 1024;

inline uchar foldAscii(uchar c)
{
    return (c >= 'A' && c <= 'Z') ? uchar(c + ('a' - 'A')) : c;
}

bool viewLess(QByteArrayView a, QByteArrayView b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const uchar x = foldAscii(uchar(a.at(i))), y = foldAscii(uchar(b.at(i)));
        if (x != y)
            return x < y;
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    // Equal but for case: a fixed order, upper case first.
    return n > 0 && std::memcmp(a.data(), b.data(), std::size_t(n)) < 0;
}

} // namespace

SpammerList::SpammerList(QObject *parent) : QObject(parent) {}

bool SpammerList::lessThan(const QByteArray &a, const QByteArray &b)
{
    return viewLess(QByteArrayView(a), QByteArrayView(b));
}

const QList<QByteArray> &SpammerList::entries() const
{
    if (m_packed)
        unpack();
    return m_entries;
}

void SpammerList::unpack() const
{
    // The matcher may keep the text; the list's own reference goes.
    m_entries = splitLines(m_text);
    m_text = QByteArray();
    m_packed = false;
}

int SpammerList::add(const QByteArray &entry)
{
    if (m_packed)
        unpack();
    const auto it = std::upper_bound(m_entries.begin(), m_entries.end(), entry, lessThan);
    const int index = int(it - m_entries.begin());
    invalidateMatcher();
    emit aboutToInsert(index);
    m_entries.insert(index, entry);
    emit inserted(index);
    emit changed();
    return index;
}

void SpammerList::removeAt(int index)
{
    if (m_packed)
        unpack();
    if (index < 0 || index >= m_entries.size())
        return;
    invalidateMatcher();
    emit aboutToRemove(index);
    m_entries.removeAt(index);
    emit removed(index);
    emit changed();
}

void SpammerList::replaceAll(QList<QByteArray> entries)
{
    // Taken by value: a caller that moves its list in (a million entries) keeps no second copy.
    // The program writes its file in this order, so a read list is mostly sorted already: the
    // check costs one pass, the sort of a million entries a good part of a second.
    if (!std::is_sorted(entries.begin(), entries.end(), lessThan))
        std::stable_sort(entries.begin(), entries.end(), lessThan);
    invalidateMatcher();
    emit aboutToReplace();
    m_entries = std::move(entries);
    m_text = QByteArray();
    m_packed = false;
    emit replaced();
    emit changed();
}

void SpammerList::invalidateMatcher()
{
    m_matcher = HeaderMatcher();
    m_matcherValid = false;
}

MatchResult SpammerList::match(const QByteArray &header) const
{
    if (!m_matcherValid) {
        m_matcher = HeaderMatcher(); // the old automaton goes before the new one is built
        m_matcher = m_packed ? HeaderMatcher::fromLines(m_text) : HeaderMatcher(m_entries);
        m_matcherValid = true;
    }
    return m_matcher.match(header);
}

QByteArray SpammerList::decoded(const QByteArray &bytes)
{
    // A byte-order mark is no part of the first entry: an editor saved the file with it.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return bytes.mid(3);
    // UTF-16 with its mark (Notepad's "Unicode"): read as such, kept as UTF-8, the bytes the
    // header text is matched in.
    const bool little = bytes.startsWith("\xFF\xFE");
    if (little || bytes.startsWith("\xFE\xFF")) {
        QStringDecoder decoder(little ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE);
        const QString text = decoder.decode(QByteArrayView(bytes).sliced(2));
        return text.toUtf8();
    }
    return bytes;
}

QString SpammerList::questionable(QByteArrayView e, qsizetype line)
{
    // An empty entry matches nothing.
    if (e.isEmpty())
        return QString();
    const bool control = std::any_of(e.begin(), e.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
    // Twelve bytes are at least three characters however they decode.
    if (!control && (e.size() >= 12 || QString::fromUtf8(e).size() >= 3))
        return QString();
    return QStringLiteral("line %1 \"%2\" (%3)")
        .arg(line)
        .arg(DisplayText::fromBytes(e.toByteArray(), 60),
             control ? QStringLiteral("holds control characters")
                     : QStringLiteral("shorter than 3 characters"));
}

QStringList SpammerList::questionableEntries(const QList<QByteArray> &entries)
{
    QStringList out;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (const QString q = questionable(entries.at(i), i + 1); !q.isEmpty())
            out << q;
    }
    return out;
}

QString SpammerList::entriesWarning(const QString &fileName, const QList<QByteArray> &entries)
{
    return warningText(fileName, questionableEntries(entries));
}

QString SpammerList::warningText(const QString &fileName, const QStringList &found)
{
    if (found.isEmpty())
        return QString();
    // A few named; the count says the rest.
    constexpr int Named = 5;
    QString text =
        DisplayText::sanitized(fileName, 200) +
        QStringLiteral(": %1 %2 may match far more mail than meant (still used): ")
            .arg(found.size())
            .arg(found.size() == 1 ? QStringLiteral("entry") : QStringLiteral("entries"));
    text += QStringList(found.mid(0, Named)).join(QStringLiteral(", "));
    if (found.size() > Named)
        text += QStringLiteral(", and %1 more").arg(found.size() - Named);
    return text;
}

QList<QByteArray> SpammerList::parse(const QByteArray &bytes)
{
    return splitLines(decoded(bytes));
}

QList<QByteArray> SpammerList::splitLines(const QByteArray &text)
{
    QList<QByteArray> entries;
    forEachLine(text, [&](const char *b, qsizetype n) {
        entries.append(text.mid(b - text.constData(), n));
    });
    return entries;
}

QByteArray SpammerList::serialize(const QList<QByteArray> &entries)
{
    QByteArray out;
    qsizetype total = 0;
    for (const QByteArray &e : entries)
        total += e.size() + 2;
    out.reserve(total);
    for (const QByteArray &e : entries) {
        out += e;
        out += "\r\n";
    }
    return out;
}

bool SpammerList::readText(const QString &path, QByteArray *text, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    if (file.size() > MaxListFileSize) {
        if (error)
            *error = QStringLiteral("The file is too large for a spammer list.");
        return false;
    }
    *text = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

bool SpammerList::readFile(const QString &path, QList<QByteArray> *entries, QString *error)
{
    QByteArray text;
    if (!readText(path, &text, error))
        return false;
    if (entries)
        *entries = parse(text);
    return true;
}

bool SpammerList::loadFile(const QString &path, QString *error, QString *warning)
{
    QByteArray text;
    if (!readText(path, &text, error))
        return false;
    text = decoded(text);
    int count = 0;
    bool sorted = true;
    QByteArrayView previous;
    QStringList found;
    forEachLine(text, [&](const char *b, qsizetype n) {
        const QByteArrayView entry(b, n);
        if (count > 0 && sorted && viewLess(entry, previous))
            sorted = false;
        previous = entry;
        ++count;
        if (warning) {
            if (const QString q = questionable(entry, count); !q.isEmpty())
                found << q;
        }
    });
    if (warning)
        *warning = warningText(path, found);
    if (!sorted) {
        replaceAll(splitLines(text));
        return true;
    }
    invalidateMatcher();
    emit aboutToReplace();
    m_entries = QList<QByteArray>();
    m_text = std::move(text);
    m_packed = true;
    m_packedCount = count;
    emit replaced();
    emit changed();
    return true;
}

bool SpammerList::writeFile(const QString &path, const QList<QByteArray> &entries, QString *error)
{
    return DurableFile::writeWhole(path, serialize(entries), error);
}
