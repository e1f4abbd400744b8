/*
 * Turns whatever identifies this installation into an eight-digit key text. On Windows the volume
 * serial is formatted directly; elsewhere the ID files are tried in order and the first valid ID
 * is hashed. When neither gives a number, both paths end in the same stored random key. Passwords
 * read back only under the key text they were saved under, so changing the tag, the hash or the
 * byte order makes saved ones unreadable.
 */
#include "platform/machinekey.h"

#include "settings/store.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

const QString kMachineKey = QStringLiteral("\\Software\\Quell Mail\\Machine");
const QString kKeyValue = QStringLiteral("Key");

QString keyText(quint32 number)
{
    // Padded with zeros to eight places: 0x1a2b gives "00001A2B", the form isKeyText() asks for
    // when the value is read back.
    return QStringLiteral("%1").arg(number, 8, 16, QLatin1Char('0')).toUpper();
}

bool isKeyText(const QString &text)
{
    if (text.size() != 8)
        return false;
    for (QChar c : text) {
        if (!c.isDigit() && !(c >= QLatin1Char('A') && c <= QLatin1Char('F')))
            return false;
    }
    return true;
}

QString storedFallbackKey()
{
    try {
        RegistryKey key;
        if (key.openKey(kMachineKey, false)) {
            const QString stored = key.readString(kKeyValue);
            if (isKeyText(stored))
                return stored;
        }
        // Reached when the value is missing or malformed. Once written, this number is what later
        // calls read.
        const QString made = keyText(QRandomGenerator::system()->generate());
        if (key.openKey(kMachineKey, true))
            key.writeString(kKeyValue, made);
        return made;
    } catch (const StoreError &) {
        // Neither an identity nor a store: a key for this process only; passwords saved now
        // will not read back after a restart, but nothing is stored in clear.
        static const QString processKey = keyText(QRandomGenerator::system()->generate());
        return processKey;
    }
}

} // namespace

QString machineKeyTextForId(const QByteArray &machineId)
{
    // Lower case before hashing, so the same ID gives the same key however its letters were
    // written.
    const QByteArray id = machineId.trimmed().toLower();
    if (id.size() != 32 || id == QByteArray(32, '0'))
        return QString();
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return QString();
    }
    const QByteArray digest =
        QCryptographicHash::hash("Quellmail password key\n" + id, QCryptographicHash::Sha256);
    const auto *u = reinterpret_cast<const unsigned char *>(digest.constData());
    // Built from the first four bytes by hand, so the processor's byte order plays no part: a
    // digest starting 12 34 ab cd gives "1234ABCD".
    return keyText((quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | u[3]);
}

QString machineKeyTextFrom(const QStringList &idFiles)
{
    for (const QString &path : idFiles) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString text = machineKeyTextForId(file.read(256));
        if (!text.isEmpty())
            return text;
    }
    return storedFallbackKey();
}

QString machineKeyText()
{
#ifdef Q_OS_WIN
    DWORD serial = 0;
    if (GetVolumeInformationW(L"C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
        return keyText(quint32(serial));
    return storedFallbackKey();
#else
    return machineKeyTextFrom(
        {QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")});
#endif
}
