/*
 * Reads and rewrites a small ini file line by line, so lines it does not use survive a save. The
 * public methods choose a section and a pair of keys, and readNumbers() and writeNumbers() do the
 * work with the same line parsers. A write reads the file again, replaces or adds the key lines
 * and hands the whole text to DurableFile; no content is kept between calls. The geometry helpers
 * at the end touch no file.
 */
#include "platform/positionfile.h"

#include "files/durablefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QPair>
#include <QStandardPaths>

namespace {

const QByteArray kSection = "Values";

// An ini file's lines; CR, LF and CR LF all end a line.
QList<QByteArray> readLines(const QString &path, bool *ok)
{
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly);
    if (!*ok)
        return {};
    // A position file is a few lines; anything far larger is not one.
    if (file.size() > 1024 * 1024) {
        *ok = false;
        return {};
    }
    QByteArray text = file.readAll();
    // CR LF has to go first: replacing the single CR first would turn each CR LF into two line
    // ends and put an empty line after every real one.
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    // A closing line end leaves an empty last piece: "a\nb\n" splits into three. Dropping it keeps
    // each save from adding one more blank line at the end.
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Blanks around and inside the brackets do not count: " [ Values ] " gives "Values". The name is
// left alone when the answer is false.
bool isSection(const QByteArray &line, QByteArray *name)
{
    const QByteArray t = line.trimmed();
    if (t.size() < 2 || !t.startsWith('[') || !t.endsWith(']'))
        return false;
    *name = t.mid(1, t.size() - 2).trimmed();
    return true;
}

// Section and key names compare without regard to case, as ini files do.
bool sameName(const QByteArray &a, const QByteArray &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool keyOf(const QByteArray &line, QByteArray *key, QByteArray *value)
{
    const int eq = int(line.indexOf('='));
    // Without '=' the index is -1, and with '=' in front there is no key; neither is a key line.
    // Only the first '=' divides, so "a=b=c" has the value "b=c".
    if (eq <= 0)
        return false;
    *key = line.left(eq).trimmed();
    *value = line.mid(eq + 1).trimmed();
    return true;
}

} // namespace

PositionFile::PositionFile(const QString &path) : m_path(path) {}

QString PositionFile::defaultPath()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(base).filePath(QStringLiteral("Quellmail/quellmail.ini"));
}

namespace {

// The whole numbers of the named keys in every section of that name (a later line wins); a key
// missing or not a whole number is absent from the result.
QMap<QByteArray, int> readNumbers(const QString &path, const QByteArray &section,
                                  const QList<QByteArray> &keys)
{
    QMap<QByteArray, int> found;
    bool ok = false;
    const QList<QByteArray> lines = readLines(path, &ok);
    // A file that cannot be read looks the same to the callers as one without the keys.
    if (!ok)
        return found;
    bool inSection = false;
    for (const QByteArray &line : lines) {
        QByteArray name;
        if (isSection(line, &name)) {
            // Any header decides anew, so a header of another name ends the section.
            inSection = sameName(name, section);
            continue;
        }
        QByteArray key;
        QByteArray value;
        if (!inSection || !keyOf(line, &key, &value))
            continue;
        for (const QByteArray &wanted : keys) {
            if (!sameName(key, wanted))
                continue;
            // The result is stored under the wanted spelling, so "left=5" is found as "Left". A
            // later line that is no number cancels an earlier one: "Left=5" followed by "Left=x"
            // leaves "Left" absent.
            bool number = false;
            const int n = value.toInt(&number);
            if (number)
                found.insert(wanted, n);
            else
                found.remove(wanted);
        }
    }
    return found;
}

// Replaces or adds the keys in the first section of that name (made at the end when missing);
// every other line of the file stays. Written whole, or not at all.
bool writeNumbers(const QString &path, const QByteArray &section,
                  const QList<QPair<QByteArray, int>> &values)
{
    bool existed = false;
    // A file that does not exist yet gives no lines; the section and its keys are then made at the
    // end.
    const QList<QByteArray> lines = readLines(path, &existed);
    auto lineOf = [](const QPair<QByteArray, int> &v) {
        return v.first + '=' + QByteArray::number(v.second);
    };
    QList<QByteArray> out;
    // One flag per value, set once its line is in the output. It drops repeated keys and tells
    // finishSection() which ones are still to be added.
    QList<bool> done(values.size(), false);
    bool inSection = false;
    bool sectionSeen = false;
    // Adds the keys the target section lacked, just before the next header or at the end of the
    // file. Outside that section it does nothing, so it can be called at every header.
    auto finishSection = [&] {
        if (!inSection)
            return;
        for (int i = 0; i < values.size(); ++i) {
            if (!done[i])
                out << lineOf(values[i]);
            done[i] = true;
        }
    };
    for (const QByteArray &line : lines) {
        QByteArray name;
        if (isSection(line, &name)) {
            // Must run before the new header goes out, or the added keys would land in the wrong
            // section.
            finishSection();
            inSection = sameName(name, section) && !sectionSeen;
            sectionSeen = sectionSeen || inSection;
            out << line;
            continue;
        }
        QByteArray key;
        QByteArray value;
        // Index into values of the key this line holds, or -1 for a line to copy as it is.
        int replaced = -1;
        if (inSection && keyOf(line, &key, &value)) {
            for (int i = 0; i < values.size(); ++i) {
                if (sameName(key, values[i].first))
                    replaced = i;
            }
        }
        if (replaced < 0) {
            out << line;
            continue;
        }
        // A key written twice keeps its first place only.
        if (!done[replaced])
            out << lineOf(values[replaced]);
        done[replaced] = true;
    }
    // The target section may be the last one, with no later header to complete it.
    finishSection();
    if (!sectionSeen) {
        out << "[" + section + "]";
        for (const auto &v : values)
            out << lineOf(v);
    }

    if (!DurableFile::makeFolder(QFileInfo(path).absolutePath(), nullptr))
        return false;
    // Every line ends in CR LF here, the copied ones too, whatever ended them before.
    QByteArray bytes;
    for (const QByteArray &line : out)
        bytes += line + "\r\n";
    return DurableFile::writeWhole(path, bytes, nullptr);
}

} // namespace

bool PositionFile::read(QPoint *position) const
{
    const QMap<QByteArray, int> found = readNumbers(m_path, kSection, {"Left", "Top"});
    // Presence is tested rather than a default value, since 0 and negative coordinates are
    // positions like others. On false the caller's point is unchanged.
    if (!found.contains("Left") || !found.contains("Top"))
        return false;
    *position = QPoint(found.value("Left"), found.value("Top"));
    return true;
}

bool PositionFile::write(const QPoint &position) const
{
    return writeNumbers(m_path, kSection, {{"Left", position.x()}, {"Top", position.y()}});
}

bool PositionFile::readSize(const QString &section, QSize *size) const
{
    const QMap<QByteArray, int> found =
        readNumbers(m_path, section.toLatin1(), {"Width", "Height"});
    // A missing key becomes 0 and so fails the same test as a stored size that is not positive.
    const int width = found.value("Width", 0);
    const int height = found.value("Height", 0);
    if (width <= 0 || height <= 0)
        return false;
    *size = QSize(width, height);
    return true;
}

bool PositionFile::writeSize(const QString &section, const QSize &size) const
{
    // A size that readSize() would reject is never written, so it cannot replace a good one.
    if (!size.isValid() || size.isEmpty())
        return false;
    return writeNumbers(m_path, section.toLatin1(),
                        {{"Width", size.width()}, {"Height", size.height()}});
}

// A window larger than the screen gives a negative corner: 800 wide against 1001 is -201, and half
// of that is -100, not -101.
QPoint PositionFile::centred(const QSize &screen, const QSize &window)
{
    // C++ division truncates toward zero, as the halves must.
    return QPoint((screen.width() - window.width()) / 2, (screen.height() - window.height()) / 2);
}

QRect PositionFile::fitted(const QRect &frame, const QRect &area)
{
    // With no area to fit into, shrinking to it would leave nothing of the frame.
    if (area.isEmpty())
        return frame;
    // Shrinking comes first: afterwards at most one of two opposite edges can stick out, so the
    // moves below do not undo each other. With an area from 0 to 1919 across, a frame 400 wide at
    // 1800 ends at 2199; moving its right edge to 1919 puts its left edge at 1520.
    QRect r(frame.topLeft(), frame.size().boundedTo(area.size()));
    if (r.right() > area.right())
        r.moveRight(area.right());
    if (r.bottom() > area.bottom())
        r.moveBottom(area.bottom());
    if (r.left() < area.left())
        r.moveLeft(area.left());
    if (r.top() < area.top())
        r.moveTop(area.top());
    return r;
}
