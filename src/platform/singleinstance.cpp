/*
 * Lets a later start of the program find the first through a local socket and wake it with one
 * short line. anotherInstanceRunning knocks first and, when nobody answers, listens under the same
 * name itself, turning later knocks into raiseRequested. The object must therefore live on, with
 * an event loop running, for as long as knocks are to be heard.
 */
#include "platform/singleinstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {
const QByteArray kRaise = "raise\n";
}

SingleInstance::SingleInstance(const QString &serverName, QObject *parent)
    : QObject(parent), m_name(serverName)
{
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultServerName()
{
#ifdef Q_OS_UNIX
    const QString user = QString::number(::getuid());
#else
    QString user = qEnvironmentVariable("USERNAME");
#endif
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return QDir(runtime).filePath(QStringLiteral("quellmail-") + user +
                                      QStringLiteral(".socket"));
#ifdef Q_OS_UNIX
    return QDir(QDir::tempPath())
        .filePath(QStringLiteral("quellmail-") + user + QStringLiteral(".socket"));
#else
    return QStringLiteral("quellmail-") + user;
#endif
}

bool SingleInstance::knock()
{
    QLocalSocket socket;
    socket.connectToServer(m_name);
    // Being connected is proof enough that an instance runs; the result does not depend on the
    // write below.
    if (!socket.waitForConnected(1000))
        return false;
    socket.write(kRaise);
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::anotherInstanceRunning()
{
    // Two starts at the same moment: the lock makes one of them the first.
    QLockFile lock(m_name + QStringLiteral(".lock"));
    lock.tryLock(3000);
    if (knock())
        return true;
    // Nobody answers: a socket left behind by a crashed instance is taken over.
    QLocalServer::removeServer(m_name);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // False here too: the program starts all the same, but later starts cannot reach it.
    if (!m_server->listen(m_name))
        return false;
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *peer = m_server->nextPendingConnection()) {
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                // The line end marks a knock; a peer that connects and leaves without sending one
                // raises nothing.
                if (peer->readAll().contains('\n'))
                    emit raiseRequested();
                peer->disconnectFromServer();
            });
            // The server owns its peers, so without this they would pile up until it is destroyed.
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        }
    });
    return false;
}
