#include "closedport.h"

ClosedPort::ClosedPort()
{
    // Not shared: no other socket may bind the port, and the system does not hand it out as the
    // local end of an outgoing connection while it is bound.
    m_socket.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress);
}

QString ClosedPort::hostText() const
{
    return QStringLiteral("127.0.0.1:") + QString::number(port());
}
