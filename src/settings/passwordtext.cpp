#include "settings/passwordtext.h"

#include "settings/blowfish.h"

namespace {

const char kAlphabet[] = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The inverse of kAlphabet: each range starts where the previous one ends, 2 + 10 digits = 12 for
// "A" and 12 + 26 letters = 38 for "a".
int valueOf(QChar c)
{
    const ushort u = c.unicode();
    if (u == '+')
        return 0;
    if (u == '-')
        return 1;
    if (u >= '0' && u <= '9')
        return 2 + (u - '0');
    if (u >= 'A' && u <= 'Z')
        return 12 + (u - 'A');
    if (u >= 'a' && u <= 'z')
        return 38 + (u - 'a');
    return 0;
}

} // namespace

QString encodeStoredText(const QByteArray &bytes)
{
    QString out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto *u = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    for (; i + 3 <= n; i += 3) {
        const quint32 v = (quint32(u[i]) << 16) | (quint32(u[i + 1]) << 8) | u[i + 2];
        out += QLatin1Char(kAlphabet[(v >> 18) & 63]);
        out += QLatin1Char(kAlphabet[(v >> 12) & 63]);
        out += QLatin1Char(kAlphabet[(v >> 6) & 63]);
        out += QLatin1Char(kAlphabet[v & 63]);
    }
    if (n - i == 1) {
        // The missing low bytes count as zero. A last byte 0x41 gives v = 0x410000 and the groups
        // 16 and 16, so "EE"; decoding shifts them back to 0x410000 and takes the top byte.
        const quint32 v = quint32(u[i]) << 16;
        out += QLatin1Char(kAlphabet[(v >> 18) & 63]);
        out += QLatin1Char(kAlphabet[(v >> 12) & 63]);
    } else if (n - i == 2) {
        const quint32 v = (quint32(u[i]) << 16) | (quint32(u[i + 1]) << 8);
        out += QLatin1Char(kAlphabet[(v >> 18) & 63]);
        out += QLatin1Char(kAlphabet[(v >> 12) & 63]);
        out += QLatin1Char(kAlphabet[(v >> 6) & 63]);
    }
    return out;
}

QByteArray decodeStoredText(const QString &text)
{
    QByteArray out;
    const qsizetype n = text.size();
    out.reserve(n / 4 * 3 + 2);
    qsizetype i = 0;
    for (; i + 4 <= n; i += 4) {
        const quint32 v = (quint32(valueOf(text[i])) << 18) |
                          (quint32(valueOf(text[i + 1])) << 12) |
                          (quint32(valueOf(text[i + 2])) << 6) | quint32(valueOf(text[i + 3]));
        // The cast keeps the low eight bits, so the higher bytes left by the shift need no mask.
        out += char(v >> 16);
        out += char(v >> 8);
        out += char(v);
    }
    if (n - i == 2) {
        const quint32 v = (quint32(valueOf(text[i])) << 18) | (quint32(valueOf(text[i + 1])) << 12);
        out += char(v >> 16);
    } else if (n - i == 3) {
        const quint32 v = (quint32(valueOf(text[i])) << 18) |
                          (quint32(valueOf(text[i + 1])) << 12) |
                          (quint32(valueOf(text[i + 2])) << 6);
        out += char(v >> 16);
        out += char(v >> 8);
    }
    return out;
}

QString encryptPasswordBytes(const QByteArray &password, const QByteArray &keyText)
{
    // Without this an empty password would be padded to a full block and stored as eleven
    // characters.
    if (password.isEmpty())
        return QString();
    Blowfish cipher;
    if (!cipher.setKey(keyText))
        return QString();
    QByteArray padded = password;
    // The result is 1 to 8, never 0, so there is always a pad byte to read the count from: five
    // bytes get three of value 3, eight bytes get eight of value 8.
    const int pad = 8 - int(password.size() % 8);
    padded.append(pad, char(pad));
    return encodeStoredText(cipher.encryptEcb(padded));
}

QByteArray decryptPasswordBytes(const QString &stored, const QByteArray &keyText)
{
    if (stored.isEmpty())
        return QByteArray();
    const QByteArray cipherBytes = decodeStoredText(stored);
    // A text cut short or padded by hand cannot be a whole number of blocks: nothing of it is
    // used rather than a guess at which part is the password.
    if (cipherBytes.isEmpty() || cipherBytes.size() % 8 != 0)
        return QByteArray();
    Blowfish cipher;
    if (!cipher.setKey(keyText))
        return QByteArray();
    QByteArray plain = cipher.decryptEcb(cipherBytes);
    // The checks above leave at least one whole block here, so back() has a byte to read. Going
    // through unsigned char keeps bytes from 0x80 up from turning negative.
    const int last = static_cast<unsigned char>(plain.back());
    plain.chop(last >= 1 && last <= 8 ? last : 1);
    return plain;
}

QString encryptPassword(const QString &password, const QString &keyText)
{
    return encryptPasswordBytes(password.toLocal8Bit(), keyText.toLatin1());
}

QString decryptPassword(const QString &stored, const QString &keyText)
{
    return QString::fromLocal8Bit(decryptPasswordBytes(stored, keyText.toLatin1()));
}
