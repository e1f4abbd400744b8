/*
 * Pads head with 1002-octet lines while they fit, then adds one shorter line or a single header
 * octet.
 */
#include "sizedmessage.h"

QByteArray sizedMessage(QByteArray head, qint64 octets)
{
    QByteArray m = std::move(head);
    while (m.size() + 1002 <= octets)
        m += QByteArray(1000, 'x') + "\r\n";
    const qint64 rest = octets - m.size();
    if (rest >= 2)
        m += QByteArray(rest - 2, 'y') + "\r\n";
    else if (rest == 1)
        m.insert(m.indexOf("\r\n\r\n"), "z");
    return m;
}
