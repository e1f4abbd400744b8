#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The key text stored passwords are enciphered under: exactly 8 upper-case hexadecimal digits
// of a 32-bit number that identifies this machine's installation. The window reads it once,
// when it is created, and keeps it for the life of the process.
//
// Windows: the volume serial number of C:\.
// Linux: derived from the systemd machine ID (/etc/machine-id, else /var/lib/dbus/machine-id).
// It is stable across reboots and program updates, and it is what the serial of the system
// drive is on Windows: the identity of this installation. The ID itself is not to be shown to
// others, so the key is the first 32 bits of SHA-256 over an application tag and the ID, not a
// part of the ID.
// Fallback, when the ID or the serial cannot be read: a random number made once and kept in the
// store ("\Software\Quell Mail\Machine", value "Key"), so passwords saved meanwhile stay
// readable.
QString machineKeyText();

// The same from given ID files (tried in order), for tests.
QString machineKeyTextFrom(const QStringList &idFiles);

// The key text for a machine ID's text (32 hexadecimal digits; blanks around it ignored).
// Empty when the text is not a machine ID.
QString machineKeyTextForId(const QByteArray &machineId);
