#pragma once

#include <QString>
#include <QTcpSocket>

// A loopback port that refuses every connection for as long as this object lives: a socket is
// bound to it, exclusively, and never listens. A port that was merely free a moment ago can be
// taken by any other program (a parallel test, a server) before the test connects to it; this
// one cannot, so "nobody answers there" holds on every machine.
class ClosedPort
{
public:
    ClosedPort();
    bool isValid() const { return m_socket.state() == QAbstractSocket::BoundState; }
    quint16 port() const { return m_socket.localPort(); }
    QString hostText() const; // "127.0.0.1:<port>"

private:
    QTcpSocket m_socket;
};
