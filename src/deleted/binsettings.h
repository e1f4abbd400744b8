#pragma once

#include "deletedstore.h"

#include <QString>

// The deleted-messages settings, under "\Software\Quell Mail\Deleted Messages" (current user),
// so Uninstall removes them with the rest. Text values; a missing or unreadable value gives the
// default, so a damaged entry never turns the copies off.
struct BinSettings
{
    bool keepCopies = true;     // "KeepCopies": "0" turns the copies off
    qint64 wholeLimitKb = 2048; // "WholeLimitKB": a larger message is kept cut
    int retentionDays = 30;     // "RetentionDays": older copies are removed
    qint64 totalSizeMb = 500;   // "TotalSizeMB": the copies' total, oldest removed first
    int rowLimit = 20000;       // "RowLimit": log rows kept after their copies are gone
    QString restoreTarget;      // "RestoreTarget": folder, Maildir or mbox file

    static constexpr int MaxRowLimit = 10000000;

    static inline const QString kKey = QStringLiteral("\\Software\\Quell Mail\\Deleted Messages");

    static BinSettings load();
    // Throws StoreError when the store cannot be written.
    void save() const;

    qint64 wholeLimitBytes() const { return wholeLimitKb * 1024; }
    qint64 totalSizeBytes() const { return totalSizeMb * 1024 * 1024; }
    // The retention these settings ask for.
    RetentionLimits retention() const;
};
