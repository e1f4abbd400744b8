#pragma once

#include <QString>
#include <QStringList>

// The option table under "\Software\Quell Mail\Options" (current user), and the calls a window
// makes for it. Each call opens its own short-lived RegistryKey, creating the Options key when
// it writes, and closes it before it returns.
//
// Flags: a flag is stored as the text "1" while its box is on and deleted when it is off;
// reading tests only whether the value exists, so a value of any type and any data counts as
// on. Text values are read as text; a value of another type throws StoreError.
namespace Options {

inline const QString kProgramKey = QStringLiteral("\\Software\\Quell Mail");
inline const QString kOptionsKey = QStringLiteral("\\Software\\Quell Mail\\Options");
inline const QString kAccountsKey = QStringLiteral("\\Software\\Quell Mail\\Accounts");

// Value names, with the main window control each one mirrors.
inline const QString kRunMinimized = QStringLiteral("RunMinimized"); // flag, runMinimizedBox
inline const QString kLan = QStringLiteral("LAN");                   // flag, lanUserBox
inline const QString kAutoClean = QStringLiteral("AutoClean");       // flag, cleanOnConnectBox
inline const QString kPreview = QStringLiteral("Preview");           // flag, previewBox
inline const QString kShowList = QStringLiteral("ShowList");         // flag, showSendersBox
inline const QString kPeriod = QStringLiteral("Period");             // flag, cleanPeriodicallyBox
inline const QString kMinutes = QStringLiteral("Minutes");           // text, periodMinutesCombo
inline const QString kWait = QStringLiteral("Wait");                 // flag, waitBox
inline const QString kSeconds = QStringLiteral("Seconds");           // text, waitSecondsCombo
inline const QString kCleanBySize = QStringLiteral("CleanBySize");   // flag, cleanBySizeBox
inline const QString kAutoCleanLarge =
    QStringLiteral("AutoCleanLarge"); // text, autoDeleteLargeBox + sizeLimitEdit
inline const QString kAutoCleanAll = QStringLiteral("AutoCleanAll"); // flag, cleanAllAccountsBox
// flag, "Delete by learned score" (the window's Options; quellmail-cli clean follows it too)
inline const QString kLearnedScore = QStringLiteral("DeleteByLearnedScore");
inline const QString kWorkDir = QStringLiteral("WorkDir"); // text, set at first start
inline const QString kDefaultAccount = QStringLiteral("Default Account"); // text, decimal index

inline const QString kSpamersFileName = QStringLiteral("Spamers.txt");
// The blank text of the size limit field: four spaces.
inline const QString kBlankKilobytes = QStringLiteral("    ");

// The pick lists of the minutes and the seconds, in their order.
QStringList minuteChoices();
QStringList secondChoices();

// Whether the value exists (a flag is on).
bool isSet(const QString &name);
// A flag: on writes "1", off deletes the value.
void setFlag(const QString &name, bool on);
// A text value; empty when missing. Throws StoreError for a value that is not text.
QString text(const QString &name);
void setText(const QString &name, const QString &value);
// Deletes the value; a missing one is no error.
void remove(const QString &name);
void remove(const QStringList &names);
// Opens (and creates) the Options key without writing a value: the first step of loading.
void ensureOptionsKey();

// WorkDir as stored (empty when missing). Throws StoreError for a value that is not text.
QString workDir();
// First start: stores the process's current directory when WorkDir is missing, never changes
// it afterwards. Returns WorkDir as stored.
QString ensureWorkDir();
// "Spamers.txt" in the given work directory, or in the stored one.
QString spamersPath(const QString &workDir);
QString spamersPath();

// Whether "\Software\Quell Mail" exists at all (it does not after Uninstall, before an option
// changes).
bool programKeyExists();
// Removes "\Software\Quell Mail" with everything below it: options, WorkDir, the default
// account, every account (with the accounts' memories of checked messages) and the trusted
// certificates. Nothing else: the autostart entry,
// "Spamers.txt" and the window position file stay.
void uninstall();

} // namespace Options
