#pragma once

#include <QByteArray>
#include <QString>

// The stored form of an account's password: Blowfish ECB under the machine's key text, pad
// bytes, then text in the XXencode alphabet. Values written must read back exactly, so the pad
// rule, the byte order and the alphabet are fixed.
//
// Pad: N = 8 - (length mod 8) bytes of value N are appended (a whole block of 8s for a length
// that is a multiple of 8). On reading, a last byte L from 1 to 8 drops L bytes, any other
// drops one; the other pad bytes are not examined.
//
// Text: the bytes as one bit string, most significant bit first, in 6-bit groups; group value
// 0 is "+", 1 "-", 2-11 "0"-"9", 12-37 "A"-"Z", 38-63 "a"-"z". No fill characters, no line
// breaks: a last single byte gives two characters, a last pair three.

// The text form of bytes, and back. Decoding takes any character outside the alphabet as 0;
// two leftover characters give one byte, three give two, one gives nothing.
QString encodeStoredText(const QByteArray &bytes);
QByteArray decodeStoredText(const QString &text);

// The byte forms. The key is set again from keyText before the operation, so nothing carries
// over between calls. An empty password gives an empty text and back. A damaged text (no
// bytes, or a decoded length that is not a whole number of blocks) gives an empty password;
// under another key the text decrypts, without a failure, to other bytes.
QString encryptPasswordBytes(const QByteArray &password, const QByteArray &keyText);
QByteArray decryptPasswordBytes(const QString &stored, const QByteArray &keyText);

// The window's calls: the password as typed, one byte per character in the system's 8-bit
// encoding.
QString encryptPassword(const QString &password, const QString &keyText);
QString decryptPassword(const QString &stored, const QString &keyText);
