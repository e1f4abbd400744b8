/*
 * Keeps a text file of server capabilities that is read afresh for each lookup and rewritten whole
 * for each change. The path is the only state: remember() and forget() read the table, edit it and
 * write it back. A line of unexpected form voids the whole file, so a session is not given half of
 * a host's entry. Without a path nothing is found and nothing is written.
 */
#include "capabilitymemory.h"

#include "files/durablefile.h"
#include "log/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// Compared in full by read(): a file that starts with any other line counts as no memory, so
// changing this text drops what was stored before.
const QByteArray kHeader = "quellmail-capabilities 1";
constexpr int kLineLimit = 256;
constexpr int kLinesPerKind = 64;
constexpr int kHosts = 256;
constexpr qint64 kFileLimit = 4 * 1024 * 1024;

// Shuts out line ends and control bytes; a line end inside a server's line would become a line of
// its own in the file.
bool printable(const QByteArray &line)
{
    if (line.isEmpty() || line.size() > kLineLimit)
        return false;
    for (char c : line) {
        // Bytes from 0x80 up are negative where char is signed and fail the first test; where it
        // is unsigned they fail the second.
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

// Unsuitable lines are passed over without using up any of the places, and the order of the rest
// stays.
QList<QByteArray> keptLines(const QList<QByteArray> &lines)
{
    QList<QByteArray> kept;
    for (const QByteArray &line : lines) {
        if (printable(line) && kept.size() < kLinesPerKind)
            kept.append(line);
    }
    return kept;
}

} // namespace

CapabilityMemory &CapabilityMemory::shared()
{
    static CapabilityMemory memory;
    return memory;
}

QString CapabilityMemory::defaultPath()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/Quellmail/capabilities");
}

void CapabilityMemory::setPath(const QString &path)
{
    m_path = path;
}

// The file: the header line, then per host "host KEY STLS" (STLS 0 or 1) followed by its
// "b LINE" (before login) and "a LINE" (after login) lines.
CapabilityMemory::Table CapabilityMemory::read() const
{
    Table table;
    QFile file(m_path);
    if (m_path.isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() > kFileLimit)
        return table;
    const QList<QByteArray> lines = file.readAll().split('\n');
    if (lines.value(0) != kHeader)
        return table;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        if (line.startsWith("host ")) {
            const QList<QByteArray> words = line.split(' ');
            // A space inside the key would make a fourth word and void the file, which is why
            // remember() turns such keys away.
            if (words.size() != 3 || (words[2] != "0" && words[2] != "1"))
                return {};
            KnownCapabilities caps;
            caps.stls = words[2] == "1";
            table.append({QString::fromUtf8(words[1]), caps});
        } else if ((line.startsWith("b ") || line.startsWith("a ")) && !table.isEmpty()) {
            const QByteArray text = line.mid(2);
            if (!printable(text))
                return {};
            // The lines belong to the nearest host line above. One that comes before any host
            // falls to the last branch and voids the file.
            KnownCapabilities &caps = table.last().second;
            (line[0] == 'b' ? caps.beforeLogin : caps.afterLogin).append(text);
        } else if (!line.isEmpty()) {
            return {}; // not as written: no memory
        }
    }
    return table;
}

void CapabilityMemory::write(const Table &table)
{
    QByteArray bytes = kHeader + '\n';
    for (const auto &entry : table) {
        bytes += "host " + entry.first.toUtf8() + (entry.second.stls ? " 1\n" : " 0\n");
        for (const QByteArray &line : entry.second.beforeLogin)
            bytes += "b " + line + '\n';
        for (const QByteArray &line : entry.second.afterLogin)
            bytes += "a " + line + '\n';
    }
    QString error;
    if (!DurableFile::makeFolder(QFileInfo(m_path).absolutePath(), &error) ||
        !DurableFile::writeWhole(m_path, bytes, &error))
        // Not kept: the next session asks as on first contact.
        qCWarning(lcPop3).noquote() << "The servers' capabilities were not remembered:" << error;
}

KnownCapabilities CapabilityMemory::find(const QString &key) const
{
    for (const auto &entry : read()) {
        if (entry.first == key)
            return entry.second;
    }
    // An empty result stands for an unknown host.
    return {};
}

void CapabilityMemory::remember(const QString &key, const KnownCapabilities &caps)
{
    if (!enabled() || key.isEmpty() || key.contains(QLatin1Char(' ')) ||
        key.contains(QLatin1Char('\n')))
        return;
    KnownCapabilities kept;
    kept.stls = caps.stls;
    kept.beforeLogin = keptLines(caps.beforeLogin);
    kept.afterLogin = keptLines(caps.afterLogin);
    // isEmpty() looks at the lines before login only: without them the next login has nothing to
    // go by. What was known of the host then stays as it was.
    if (kept.isEmpty())
        return;
    Table table = read();
    for (qsizetype i = 0; i < table.size(); ++i) {
        if (table[i].first != key)
            continue;
        // An unchanged entry also keeps its place, so the order, and with it which host is dropped
        // first, follows the last change and not the last use.
        if (table[i].second == kept)
            return;
        table.removeAt(i);
        break;
    }
    // The most recent last; the oldest hosts go first past the bound.
    table.append({key, kept});
    while (table.size() > kHosts)
        table.removeFirst();
    write(table);
}

void CapabilityMemory::forget(const QString &key)
{
    if (!enabled())
        return;
    Table table = read();
    for (qsizetype i = 0; i < table.size(); ++i) {
        // remember() removes the old entry before it appends, so a key stands in the table once
        // and the first match is enough. For an unknown key the file is not rewritten.
        if (table[i].first == key) {
            table.removeAt(i);
            write(table);
            return;
        }
    }
}
