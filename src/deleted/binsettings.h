#pragma once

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
    QString restoreTarget;      // "RestoreTarget": folder, Maildir or mbox file

    static inline const QString kKey = QStringLiteral("\\Software\\Quell Mail\\Deleted Messages");

    static BinSettings load();
    // Throws StoreError when the store cannot be written.
    void save() const;

    qint64 wholeLimitBytes() const { return wholeLimitKb * 1024; }
    qint64 totalSizeBytes() const { return totalSizeMb * 1024 * 1024; }
};
