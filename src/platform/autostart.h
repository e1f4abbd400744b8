#pragma once

#include <QString>

// "Start with Windows". Linux: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/quellmail.desktop, which exists exactly while the option is on;
// its Exec is the program file that is running now. Windows: the value "Quell Mail" under
// HKEY_LOCAL_MACHINE "\Software\Microsoft\Windows\CurrentVersion\Run", holding the work directory
// + "\Quellmail.exe".
namespace Autostart {

// Where the Linux entry lives.
QString entryPath();

bool isEnabled();

// Writes (whole, through DurableFile::writeWhole) or removes the entry. Returns false when it
// cannot be written or removed; the window then leaves the box off, silently. programPath defaults
// to the running program (QCoreApplication::applicationFilePath()); workDir is used on Windows
// only.
bool setEnabled(bool on, const QString &workDir = QString(),
                const QString &programPath = QString());

// The entry's text for a program path, Exec quoted as desktop entries require; empty for a path
// that cannot be written there (one with a control character).
QByteArray desktopEntry(const QString &programPath);

} // namespace Autostart
