#include "platform/autostart.h"

#include "files/durablefile.h"

#include "settings/store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace Autostart {

namespace {

#ifdef Q_OS_WIN
const QString kRunKey = QStringLiteral("\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString kRunValue = QStringLiteral("Quell Mail");
#endif

// An Exec argument in double quotes: inside them ", `, $ and \ take a backslash; then the
// value as a whole follows the string rules, where a backslash is written doubled, and a
// literal % is written %%.
QString quoteExecArgument(const QString &arg)
{
    QString quoted;
    for (QChar c : arg) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // This must follow the loop, so that the backslashes added there are doubled too: $ becomes \$
    // and then \\$, while one backslash in the path ends up as four.
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    quoted.replace(QLatin1Char('%'), QLatin1String("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

QString entryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/quellmail.desktop");
}

QByteArray desktopEntry(const QString &programPath)
{
    if (programPath.isEmpty())
        return {};
    // A line break in the path would end the Exec line and let the rest pass for another key, so
    // such a path gives no entry at all.
    for (QChar c : programPath) {
        if (c.category() == QChar::Other_Control)
            return {};
    }
    QString text = QStringLiteral("[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Name=Quell Mail\n"
                                  "Comment=Keeps POP3 mailboxes free of spam on the server\n"
                                  "Exec=%1\n"
                                  "Icon=quellmail\n"
                                  "Terminal=false\n"
                                  "X-GNOME-Autostart-enabled=true\n")
                       .arg(quoteExecArgument(programPath));
    return text.toUtf8();
}

bool isEnabled()
{
#ifdef Q_OS_WIN
    RegistryKey key(RegistryKey::Root::LocalMachine);
    return key.openKey(kRunKey, false) && key.valueExists(kRunValue);
#else
    return QFileInfo::exists(entryPath());
#endif
}

bool setEnabled(bool on, const QString &workDir, const QString &programPath)
{
#ifdef Q_OS_WIN
    Q_UNUSED(programPath);
    try {
        RegistryKey key(RegistryKey::Root::LocalMachine);
        if (!key.openKey(kRunKey, false))
            return false;
        if (on)
            key.writeString(kRunValue, workDir + QStringLiteral("\\Quellmail.exe"));
        else
            key.deleteValue(kRunValue);
        return true;
    } catch (const StoreError &) {
        return false;
    }
#else
    Q_UNUSED(workDir);
    const QString path = entryPath();
    if (!on)
        return !QFileInfo::exists(path) || QFile::remove(path);

    const QByteArray entry =
        desktopEntry(programPath.isEmpty() ? QCoreApplication::applicationFilePath() : programPath);
    if (entry.isEmpty())
        return false;
    if (!DurableFile::makeFolder(QFileInfo(path).absolutePath(), nullptr))
        return false;
    return DurableFile::writeWhole(path, entry, nullptr);
#endif
}

} // namespace Autostart
