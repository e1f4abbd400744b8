#pragma once

#include <QByteArray>

// A message of exactly `octets` as a POP3 server counts it (CR LF line ends): `head` (header
// lines and the empty line that ends them) followed by a body of 1000-octet lines. Where one
// octet is left over it goes at the end of the last header line.
QByteArray sizedMessage(QByteArray head, qint64 octets);
