#pragma once

#include "envoverride.h"
#include "settings/store.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// A fresh configuration folder per test: XDG_CONFIG_HOME points into a new QTemporaryDir, so
// the store, the autostart entry and everything else land in real files that the test owns.
// A new folder each time also keeps QSettings' per-process cache of one file out of the way.
// The variables are as before once the fixture is gone (see EnvOverride).
class StoreFixture
{
public:
    StoreFixture()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_env.set("XDG_CONFIG_HOME", QFile::encodeName(m_dir->path()));
        // The deleted-messages store too (copies kept before deletions).
        m_env.set("XDG_DATA_HOME", QFile::encodeName(m_dir->path() + QStringLiteral("/data")));
        RegistryKey::setStoreFileOverride(QString());
    }
    ~StoreFixture() { RegistryKey::setStoreFileOverride(QString()); }

    QString configHome() const { return m_dir->path(); }
    QString storeFile() const { return RegistryKey::storeFilePath(); }

    // Copies the store file to a new name and points the store there, so the next reads come
    // from what is on disk and not from QSettings' cache of the old file.
    void reopenFromDisk()
    {
        const QString from = RegistryKey::storeFilePath();
        const QString to = m_dir->filePath(QStringLiteral("copy%1.ini").arg(++m_copies));
        if (QFile::exists(from))
            QVERIFY(QFile::copy(from, to));
        RegistryKey::setStoreFileOverride(to);
    }

    // Writes a value of any type straight into the file, as another program (or a damaged
    // file) could have left it. group is the QSettings group ("HKEY_CURRENT_USER/Software/...").
    void writeRaw(const QString &group, const QString &name, const QVariant &value)
    {
        QSettings s(RegistryKey::storeFilePath(), QSettings::IniFormat);
        s.setValue(group + QLatin1Char('/') + name, value);
        s.sync();
        QCOMPARE(s.status(), QSettings::NoError);
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    EnvOverride m_env;
    int m_copies = 0;
};
