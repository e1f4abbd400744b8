/*
 * Keeps a per-mailbox table of unique ids and message numbers in a text file that vouches for
 * itself. save() writes four leading lines (magic, mailbox hash, version, count), one "number id"
 * row per message and a closing hash; load() checks them all and returns either the whole table or
 * an empty one. version() produces the string that ties a table to the list, rules and authserv-id
 * it was judged under, so callers pass the same value to both. A change in the layout has to be
 * made in save() and load() together.
 */
#include "judgedmemory.h"

#include "spammerlist.h"

#include "files/durablefile.h"
#include "rules/rules.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>
#include <vector>

namespace {

constexpr char Magic[] = "Quellmail judged clean 1";
// Raised whenever the matcher or the rules would judge some header otherwise: the memories of
// the older program then no longer hold.
constexpr char JudgeRevision[] = "header match 1, rules 1";
// A memory larger than this is not read (a mailbox of millions of messages is far below it).
constexpr qint64 MaxFileBytes = 512LL * 1024 * 1024;

QByteArray mailboxKey(const QString &host, const QString &user)
{
    // The line break keeps host and user apart: "ab" with "c" and "a" with "bc" hash differently.
    // Only the hash reaches the file, not the names.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(host.toUtf8());
    hash.addData(QByteArrayView("\n", 1));
    hash.addData(user.toUtf8());
    return hash.result().toHex();
}

// Each part with its length ahead, so no two different inputs run together alike.
void addPart(QCryptographicHash &hash, QByteArrayView part)
{
    // "ab", "c" goes in as "2:ab1:c", while "a", "bc" goes in as "1:a2:bc".
    const QByteArray length = QByteArray::number(part.size()) + ':';
    hash.addData(length);
    hash.addData(part);
}

bool isDecimal(const QByteArray &text)
{
    // Ten digits hold the largest int, 2147483647, and cannot overflow the qint64 they are parsed
    // into. The digit test also refuses signs and blanks, which toLongLong() would accept.
    return !text.isEmpty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

namespace JudgedMemory {

QByteArray version(const SpammerList &list, const RuleSet *rules, const QByteArray &authservId)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    addPart(hash, JudgeRevision);
    addPart(hash, "entries");
    addPart(hash, QByteArray::number(list.size()));
    list.forEachEntry([&hash](QByteArrayView entry) { addPart(hash, entry); });
    addPart(hash, "rules");
    // No rule set hashes like an empty one, so passing null or an empty set keeps the same memory
    // valid.
    const int ruleCount = rules ? rules->size() : 0;
    addPart(hash, QByteArray::number(ruleCount));
    for (int i = 0; i < ruleCount; ++i) {
        const Rule &rule = rules->at(i);
        addPart(hash, QByteArray::number(int(rule.action)));
        addPart(hash, rule.text.toUtf8());
    }
    addPart(hash, "authserv-id");
    addPart(hash, authservId);
    return hash.result().toHex();
}

QHash<QByteArray, int> load(const QString &path, const QString &host, const QString &user,
                            const QByteArray &version)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxFileBytes)
        return {};
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {};

    // The last line holds the hash of everything before it.
    if (!bytes.endsWith('\n'))
        return {};
    // The search starts before the final line break. For "a\nend x\n", 8 bytes, it starts at 6,
    // finds the break at 1 and gives 2, the start of "end x". With a single line nothing is found,
    // and -1 + 1 = 0 is refused below.
    const qsizetype lastStart = bytes.lastIndexOf('\n', bytes.size() - 2) + 1;
    if (lastStart <= 0)
        return {};
    const QByteArray body = bytes.left(lastStart);
    const QByteArray endLine = bytes.mid(lastStart, bytes.size() - lastStart - 1);
    if (endLine != "end " + QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex())
        return {};

    // Without chopped(1) the last break would add an empty element and upset the count: "count 2"
    // goes with exactly 6 lines.
    const QList<QByteArray> lines = body.chopped(1).split('\n');
    if (lines.size() < 4 || lines[0] != Magic || lines[1] != "mailbox " + mailboxKey(host, user) ||
        lines[2] != "version " + version || !lines[3].startsWith("count ") ||
        !isDecimal(lines[3].mid(6)))
        return {};
    bool ok = false;
    const qint64 count = lines[3].mid(6).toLongLong(&ok);
    if (!ok || count != lines.size() - 4)
        return {};
    // One bad row discards the whole table, never just that row. An id may appear once; two ids
    // with the same number are accepted.
    QHash<QByteArray, int> ids;
    ids.reserve(qsizetype(count));
    for (qsizetype i = 4; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype blank = line.indexOf(' ');
        if (blank <= 0 || !isDecimal(line.left(blank)))
            return {};
        const qint64 number = line.left(blank).toLongLong(&ok);
        const QByteArray id = line.mid(blank + 1);
        if (!ok || number < 1 || number > std::numeric_limits<int>::max() || id.isEmpty() ||
            ids.contains(id))
            return {};
        ids.insert(id, int(number));
    }
    return ids;
}

bool save(const QString &path, const QString &host, const QString &user, const QByteArray &version,
          const QHash<QByteArray, int> &ids, QString *error)
{
    std::vector<std::pair<int, QByteArray>> rows;
    rows.reserve(size_t(ids.size()));
    // Numbers are written as given, but load() refuses a file holding one below 1, so callers must
    // pass numbers from 1 up.
    for (auto it = ids.cbegin(); it != ids.cend(); ++it) {
        // A line holds one id: one with a blank or a line break could not be read back.
        if (it.key().isEmpty() || it.key().contains(' ') || it.key().contains('\n') ||
            it.key().contains('\r'))
            continue;
        rows.emplace_back(it.value(), it.key());
    }
    // QHash has no fixed order; sorting by number, then id, gives the same bytes for the same
    // table.
    std::sort(rows.begin(), rows.end());

    QByteArray bytes;
    bytes.reserve(qsizetype(rows.size()) * 40 + 256);
    bytes += Magic;
    bytes += "\nmailbox " + mailboxKey(host, user);
    bytes += "\nversion " + version;
    // Counts the rows kept, not the ids passed in: of 5 ids with one skipped it writes 4, which is
    // what load() compares with.
    bytes += "\ncount " + QByteArray::number(qsizetype(rows.size())) + '\n';
    for (const auto &[number, id] : rows) {
        bytes += QByteArray::number(number);
        bytes += ' ';
        bytes += id;
        bytes += '\n';
    }
    // The hash covers everything up to and including the line break before "end", the same range
    // load() takes as body.
    bytes += "end " + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() + '\n';

    const QFileInfo target(path);
    const QString dir = target.absolutePath();
    if (!DurableFile::makeFolder(dir, error))
        return false;
    // A name of its own per write: two programs saving at once never share a half file.
    static std::atomic<int> counter{0};
    // The process id separates programs, the counter separates saves within one. The file lies in
    // the target's own folder, so the move that follows stays within it.
    const QString temporary =
        target.fileName() +
        QStringLiteral(".new-%1-%2").arg(QCoreApplication::applicationPid()).arg(++counter);
    if (!DurableFile::writeNew(dir, temporary, bytes, true, true, error))
        return false;
    const QString temporaryPath = QDir(dir).filePath(temporary);
    if (!DurableFile::moveInto(temporaryPath, target.absoluteFilePath(), error)) {
        QFile::remove(temporaryPath);
        return false;
    }
    return true;
}

} // namespace JudgedMemory
