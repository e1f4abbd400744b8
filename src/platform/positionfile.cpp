#include "platform/positionfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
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
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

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

bool PositionFile::read(QPoint *position) const
{
    bool ok = false;
    const QList<QByteArray> lines = readLines(m_path, &ok);
    if (!ok)
        return false;
    bool inValues = false;
    bool haveLeft = false;
    bool haveTop = false;
    int left = 0;
    int top = 0;
    for (const QByteArray &line : lines) {
        QByteArray name;
        if (isSection(line, &name)) {
            inValues = sameName(name, kSection);
            continue;
        }
        QByteArray key;
        QByteArray value;
        if (!inValues || !keyOf(line, &key, &value))
            continue;
        bool number = false;
        const int n = value.toInt(&number);
        if (sameName(key, "Left")) {
            haveLeft = number;
            left = n;
        } else if (sameName(key, "Top")) {
            haveTop = number;
            top = n;
        }
    }
    if (!haveLeft || !haveTop)
        return false;
    *position = QPoint(left, top);
    return true;
}

bool PositionFile::write(const QPoint &position) const
{
    // Other sections and keys of the file stay as they are; Left and Top are replaced or added.
    bool existed = false;
    QList<QByteArray> lines = readLines(m_path, &existed);
    const QByteArray leftLine = "Left=" + QByteArray::number(position.x());
    const QByteArray topLine = "Top=" + QByteArray::number(position.y());
    QList<QByteArray> out;
    bool inValues = false;
    bool sectionSeen = false;
    bool leftDone = false;
    bool topDone = false;
    auto finishSection = [&] {
        if (!inValues)
            return;
        if (!leftDone)
            out << leftLine;
        if (!topDone)
            out << topLine;
        leftDone = topDone = true;
    };
    for (const QByteArray &line : lines) {
        QByteArray name;
        if (isSection(line, &name)) {
            finishSection();
            inValues = sameName(name, kSection) && !sectionSeen;
            sectionSeen = sectionSeen || inValues;
            out << line;
            continue;
        }
        QByteArray key;
        QByteArray value;
        if (inValues && keyOf(line, &key, &value)) {
            if (sameName(key, "Left")) {
                if (!leftDone)
                    out << leftLine;
                leftDone = true;
                continue;
            }
            if (sameName(key, "Top")) {
                if (!topDone)
                    out << topLine;
                topDone = true;
                continue;
            }
        }
        out << line;
    }
    finishSection();
    if (!sectionSeen)
        out << "[" + kSection + "]" << leftLine << topLine;

    if (!QDir().mkpath(QFileInfo(m_path).absolutePath()))
        return false;
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (const QByteArray &line : out)
        file.write(line + "\r\n");
    return file.commit();
}

QPoint PositionFile::centred(const QSize &screen, const QSize &window)
{
    // C++ division truncates toward zero, as the halves must.
    return QPoint((screen.width() - window.width()) / 2, (screen.height() - window.height()) / 2);
}
