#include "platform/positionfile.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

PositionFile::PositionFile(const QString &path) : m_path(path) {}

QString PositionFile::defaultPath()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(base).filePath(QStringLiteral("Quellmail/quellmail.ini"));
}

bool PositionFile::read(QPoint *position) const
{
    if (!QFileInfo::exists(m_path))
        return false;
    QSettings ini(m_path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        return false;
    ini.beginGroup(QStringLiteral("Values"));
    bool leftOk = false;
    bool topOk = false;
    const int left = ini.value(QStringLiteral("Left")).toString().trimmed().toInt(&leftOk);
    const int top = ini.value(QStringLiteral("Top")).toString().trimmed().toInt(&topOk);
    if (!leftOk || !topOk)
        return false;
    *position = QPoint(left, top);
    return true;
}

bool PositionFile::write(const QPoint &position) const
{
    if (!QDir().mkpath(QFileInfo(m_path).absolutePath()))
        return false;
    // QSettings writes the whole file through a temporary one: never half a file.
    QSettings ini(m_path, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Values"));
    ini.setValue(QStringLiteral("Left"), QString::number(position.x()));
    ini.setValue(QStringLiteral("Top"), QString::number(position.y()));
    ini.endGroup();
    ini.sync();
    return ini.status() == QSettings::NoError;
}

QPoint PositionFile::centred(const QSize &screen, const QSize &window)
{
    // C++ division truncates toward zero, as the halves must.
    return QPoint((screen.width() - window.width()) / 2, (screen.height() - window.height()) / 2);
}
