/*
 * Reads and writes the settings as text values under one key and hands the limits on as
 * RetentionLimits. load() starts from the defaults and takes over a number only when it can be
 * read and is in range; save() writes the whole set in one call and throws when the key cannot be
 * opened, where load() quietly returns the defaults.
 */
#include "binsettings.h"

#include "settings/store.h"

namespace {

const QString kKeepCopies = QStringLiteral("KeepCopies");
const QString kWholeLimit = QStringLiteral("WholeLimitKB");
const QString kRetentionDays = QStringLiteral("RetentionDays");
const QString kTotalSize = QStringLiteral("TotalSizeMB");
const QString kRowLimit = QStringLiteral("RowLimit");
const QString kRestoreTarget = QStringLiteral("RestoreTarget");

QString readOr(const RegistryKey &key, const QString &name)
{
    try {
        return key.readString(name);
    } catch (const StoreError &) {
        return QString();
    }
}

qint64 number(const RegistryKey &key, const QString &name, qint64 fallback, qint64 max)
{
    // Text that is no number, is negative or exceeds max gives the fallback: with 30 and 36500,
    // "40000" and "-1" both give 30, while "0" is accepted.
    bool ok = false;
    const qint64 v = readOr(key, name).trimmed().toLongLong(&ok);
    return ok && v >= 0 && v <= max ? v : fallback;
}

} // namespace

BinSettings BinSettings::load()
{
    BinSettings s;
    RegistryKey key;
    if (!key.openKey(kKey, false))
        return s;
    // A missing value reads as empty text, which differs from "0", so the copies stay on.
    s.keepCopies = readOr(key, kKeepCopies).trimmed() != QLatin1String("0");
    s.wholeLimitKb = number(key, kWholeLimit, s.wholeLimitKb, 1024 * 1024);
    s.retentionDays = int(number(key, kRetentionDays, s.retentionDays, 36500));
    s.totalSizeMb = number(key, kTotalSize, s.totalSizeMb, 1024 * 1024);
    s.rowLimit = int(number(key, kRowLimit, s.rowLimit, MaxRowLimit));
    s.restoreTarget = readOr(key, kRestoreTarget);
    return s;
}

void BinSettings::save() const
{
    RegistryKey key;
    if (!key.openKey(kKey, true))
        throw StoreError(QStringLiteral("The deleted-messages settings could not be opened."));
    key.writeStrings({{kKeepCopies, keepCopies ? QStringLiteral("1") : QStringLiteral("0")},
                      {kWholeLimit, QString::number(wholeLimitKb)},
                      {kRetentionDays, QString::number(retentionDays)},
                      {kTotalSize, QString::number(totalSizeMb)},
                      {kRowLimit, QString::number(rowLimit)},
                      {kRestoreTarget, restoreTarget}});
}

RetentionLimits BinSettings::retention() const
{
    RetentionLimits limits;
    limits.days = retentionDays;
    // Passed on in bytes: 500 MB becomes 524288000.
    limits.totalBytes = totalSizeBytes();
    limits.rowLimit = rowLimit;
    return limits;
}
