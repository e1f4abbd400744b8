#pragma once

#include <QByteArray>
#include <QtGlobal>

// Blowfish (16 rounds, 64-bit blocks) with the published key schedule: the P-array and S-boxes
// start from the fractional hexadecimal digits of pi, and the key bytes are XORed into P
// cyclically, four at a time with the first byte most significant. A block's two halves are read
// and written with the first byte most significant. Only ECB is offered: every block on its own.
//
// One object holds one key schedule; set the key before each use (setKey rebuilds the whole
// state, so nothing carries over from an earlier key). Not for concurrent use.
class Blowfish
{
public:
    Blowfish();

    // Rebuilds the state from the key bytes. An empty key is refused and leaves the state as it
    // was. Keys longer than 72 bytes only use their first 72 (18 entries of four bytes).
    bool setKey(const QByteArray &key);
    bool isKeySet() const { return m_keySet; }

    void encryptBlock(quint32 *left, quint32 *right) const;
    void decryptBlock(quint32 *left, quint32 *right) const;

    // ECB over whole blocks; a trailing part shorter than a block is left out of the result.
    // Without a key the result is empty.
    QByteArray encryptEcb(const QByteArray &data) const;
    QByteArray decryptEcb(const QByteArray &data) const;

private:
    using BlockFunction = void (Blowfish::*)(quint32 *, quint32 *) const;
    QByteArray transformEcb(const QByteArray &data, BlockFunction block) const;

    quint32 f(quint32 x) const;

    quint32 m_p[18];
    quint32 m_s[4][256];
    bool m_keySet = false;
};
