#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpSocket>

#include <memory>

// A bare line-level POP3 conversation with bounded waits, for tests that must not trust the
// project's own client (the fixtures themselves, the latency proxy). A reply that does not come
// reads as a line starting with "<no reply".
class RawPop3
{
public:
    // Speaks over a socket the caller owns (e.g. a QSslSocket after its handshake).
    explicit RawPop3(QTcpSocket *socket) : s(socket) {}
    // Connects to host:port itself; connected() says whether that worked.
    RawPop3(const QString &host, quint16 port);

    bool connected() const { return s->state() == QAbstractSocket::ConnectedState; }
    QByteArray line(int timeoutMs = 10000);
    // The lines after a multi-line status line, up to and including ".\r\n".
    QByteArray body();
    // Sends one command and reads its status line.
    QByteArray command(const QByteArray &cmd);
    // Sends one command and reads its whole reply: also the body where the command has one.
    QByteArray reply(const QByteArray &cmd);
    // Sends the commands in one write, then reads every whole reply.
    QList<QByteArray> batch(const QList<QByteArray> &commands);
    bool pendingBytes() const { return !buffer.isEmpty() || s->bytesAvailable() > 0; }
    // Whether the other side has closed the connection, or does so within ms.
    bool closedWithin(int ms)
    {
        return s->state() == QAbstractSocket::UnconnectedState || s->waitForDisconnected(ms);
    }

private:
    QByteArray readReply(const QByteArray &cmd);

    std::unique_ptr<QTcpSocket> owned;
    QTcpSocket *s;
    QByteArray buffer;
};
