/*
 * Reads and writes the program's options as text values under one key of the settings store. Reads
 * open that key without creating it and treat a missing key like a missing value. Writes and
 * deletions go through openOptions, which creates the key or throws, so a flag switched off on an
 * empty store still brings the key into being. The work directory has to be stored once before the
 * path of the senders file can be built from it.
 */
#include "settings/options.h"

#include "settings/accounts.h"
#include "settings/store.h"

#include <QDir>

namespace Options {

namespace {

RegistryKey openOptions(bool create)
{
    RegistryKey key;
    // A failed open has to stop writers here: deleteValue on a closed key returns silently, and
    // the deletion would look done.
    if (!key.openKey(kOptionsKey, create) && create)
        throw StoreError(QStringLiteral("The options could not be opened."));
    return key;
}

} // namespace

QStringList minuteChoices()
{
    return {QStringLiteral("1"),  QStringLiteral("3"),  QStringLiteral("5"),  QStringLiteral("10"),
            QStringLiteral("15"), QStringLiteral("20"), QStringLiteral("25"), QStringLiteral("30"),
            QStringLiteral("35"), QStringLiteral("40"), QStringLiteral("45"), QStringLiteral("50"),
            QStringLiteral("55"), QStringLiteral("60"), QStringLiteral("65"), QStringLiteral("70"),
            QStringLiteral("75"), QStringLiteral("80"), QStringLiteral("85"), QStringLiteral("90")};
}

QStringList secondChoices()
{
    return {QStringLiteral("5"),  QStringLiteral("10"), QStringLiteral("15"), QStringLiteral("20"),
            QStringLiteral("25"), QStringLiteral("30"), QStringLiteral("35"), QStringLiteral("40"),
            QStringLiteral("45"), QStringLiteral("50"), QStringLiteral("55"), QStringLiteral("60")};
}

bool isSet(const QString &name)
{
    RegistryKey key;
    return key.openKey(kOptionsKey, false) && key.valueExists(name);
}

void setFlag(const QString &name, bool on)
{
    if (on)
        setText(name, QStringLiteral("1"));
    else
        remove(name);
}

QString text(const QString &name)
{
    RegistryKey key;
    if (!key.openKey(kOptionsKey, false))
        return QString();
    return key.readString(name);
}

void setText(const QString &name, const QString &value)
{
    RegistryKey key = openOptions(true);
    key.writeString(name, value);
}

void remove(const QString &name)
{
    remove(QStringList{name});
}

void remove(const QStringList &names)
{
    // One open key serves the whole list, but each deleteValue saves by itself, so a StoreError
    // midway leaves the earlier names already deleted.
    RegistryKey key = openOptions(true);
    for (const QString &name : names)
        key.deleteValue(name);
}

void ensureOptionsKey()
{
    openOptions(true);
}

QString workDir()
{
    return text(kWorkDir);
}

QString ensureWorkDir()
{
    RegistryKey key = openOptions(true);
    if (!key.valueExists(kWorkDir))
        key.writeString(kWorkDir, QDir::toNativeSeparators(QDir::currentPath()));
    return key.readString(kWorkDir);
}

QString spamersPath(const QString &dir)
{
    // The directory is stored with native separators and turned back for QDir; an empty one gives
    // a path relative to the process's current directory.
    return QDir(QDir::fromNativeSeparators(dir)).filePath(kSpamersFileName);
}

QString spamersPath()
{
    return spamersPath(workDir());
}

bool programKeyExists()
{
    return RegistryKey().keyExists(kProgramKey);
}

void uninstall()
{
    QDir(Accounts::judgedFolder()).removeRecursively();
    // The certificates and the list of TLS servers lie under this key too, so they go with it.
    RegistryKey().deleteKey(kProgramKey);
}

} // namespace Options
