#include "latencyproxy.h"

#include <QElapsedTimer>
#include <QList>
#include <QQueue>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace {

struct Chunk
{
    // Nanoseconds on the worker's clock, which all links share.
    qint64 dueNs;
    QByteArray bytes;
};

// Bytes of one direction waiting for their time.
class DelayLine : public QObject
{
    Q_OBJECT
public:
    DelayLine(const QElapsedTimer *clock, int delayMs, QObject *parent)
        : QObject(parent), m_clock(clock), m_delayMs(delayMs)
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, &DelayLine::release);
    }
    void push(const QByteArray &bytes)
    {
        // The delay is the same for every chunk, so the queue stays in order of due time: with 25
        // ms, bytes read at 10 ms are due at 35 ms, behind everything read earlier. A timer
        // already running waits for the head and needs no restart.
        m_queue.enqueue({m_clock->nsecsElapsed() + qint64(m_delayMs) * 1000000, bytes});
        if (!m_timer.isActive())
            arm();
    }
    bool isEmpty() const { return m_queue.isEmpty(); }

signals:
    void due(const QByteArray &bytes);
    void drained();

private:
    void arm()
    {
        if (m_queue.isEmpty())
            return;
        // Rounded up: a chunk never leaves before its time.
        const qint64 waitNs = m_queue.head().dueNs - m_clock->nsecsElapsed();
        // A wait of 24.2 ms becomes 25; one already overdue becomes 0 and fires on the next turn
        // of the event loop.
        m_timer.start(int(qMax<qint64>(0, (waitNs + 999999) / 1000000)));
    }
    void release()
    {
        // One tick can release several chunks, in the order they came.
        while (!m_queue.isEmpty() && m_queue.head().dueNs <= m_clock->nsecsElapsed())
            emit due(m_queue.dequeue().bytes);
        if (m_queue.isEmpty())
            emit drained();
        else
            arm();
    }

    const QElapsedTimer *m_clock;
    int m_delayMs;
    QQueue<Chunk> m_queue;
    QTimer m_timer;
};

// Follows the POP3 conversation of one connection to count the round trips the client waited for.
class Pop3Watch
{
public:
    Pop3Watch(LatencyProxy::Counters *counters, bool opaque)
        : m_counters(counters), m_opaque(opaque)
    {
        m_pending.enqueue({Kind::Greeting, false}); // the client waits for the greeting first
    }

    // Bytes the client sent, at the moment it sent them.
    void fromClient(const QByteArray &bytes)
    {
        if (m_opaque)
            return;
        // A read may end in the middle of a command, so the rest stays here until its newline
        // arrives.
        m_clientBuffer += bytes;
        int nl;
        while ((nl = int(m_clientBuffer.indexOf('\n'))) >= 0) {
            QByteArray line = m_clientBuffer.left(nl).trimmed();
            m_clientBuffer.remove(0, nl + 1);
            m_counters->commands.fetch_add(1);
            // Nothing pending means the client had seen every answer before it sent this, so it
            // waited one round trip. Two DELE lines sent together add 2 commands but 1 round trip,
            // because the first is already pending when the second is looked at.
            if (m_pending.isEmpty())
                m_counters->roundTrips.fetch_add(1);
            const QList<QByteArray> words = line.split(' ');
            const QByteArray verb = words.value(0).toUpper();
            const bool withArgument = words.size() > 1 && !words.at(1).isEmpty();
            Kind kind = Kind::Single;
            // LIST and UIDL answer with a list only when they have no argument; "LIST 5" gets a
            // single line.
            if (verb == "TOP" || verb == "RETR" || verb == "CAPA" ||
                ((verb == "LIST" || verb == "UIDL") && !withArgument))
                kind = Kind::MultiOnOk;
            else if (verb == "STLS")
                kind = Kind::Stls;
            m_pending.enqueue({kind, false});
        }
    }

    // Bytes delivered to the client, at the moment they reach it.
    void toClient(const QByteArray &bytes)
    {
        if (m_opaque)
            return;
        m_serverBuffer += bytes;
        int nl;
        // The flag is tested on each pass because an accepted STLS sets it inside this loop, and
        // what follows is no longer readable lines.
        while (!m_opaque && (nl = int(m_serverBuffer.indexOf('\n'))) >= 0) {
            const QByteArray line = m_serverBuffer.left(nl + 1);
            m_serverBuffer.remove(0, nl + 1);
            if (m_pending.isEmpty())
                continue; // unasked text: nothing waits for it
            Expect &head = m_pending.head();
            if (head.inBody) {
                if (line == ".\r\n" || line == ".\n")
                    m_pending.dequeue();
                continue;
            }
            const bool ok = line.startsWith("+OK");
            // Only +OK opens a body that runs to the line with a lone dot. A refusal is one line
            // and is taken off the queue below; waiting for a dot after it would leave the queue
            // out of step.
            if (head.kind == Kind::MultiOnOk && ok) {
                head.inBody = true;
                continue;
            }
            if (head.kind == Kind::Stls && ok)
                m_opaque = true;
            m_pending.dequeue();
        }
    }

private:
    enum class Kind
    {
        Greeting,
        Single,
        MultiOnOk,
        Stls
    };
    struct Expect
    {
        Kind kind;
        bool inBody;
    };

    LatencyProxy::Counters *m_counters;
    // Answers the client still waits for, oldest first. POP3 answers in command order, so the head
    // is the one now arriving.
    QQueue<Expect> m_pending;
    QByteArray m_clientBuffer;
    QByteArray m_serverBuffer;
    bool m_opaque;
};

} // namespace

// One proxied connection: client socket, delayed connection to the target, two delay lines.
class ProxyLink : public QObject
{
    Q_OBJECT
public:
    ProxyLink(QTcpSocket *client, const QString &host, quint16 port, int oneWayMs,
              const QElapsedTimer *clock, LatencyProxy::Counters *counters, bool encrypted,
              QObject *parent)
        : QObject(parent), m_client(client), m_counters(counters), m_watch(counters, encrypted),
          m_up(clock, oneWayMs, this), m_down(clock, oneWayMs, this)
    {
        // Taken over from the server that accepted it, so the socket is deleted with this link.
        m_client->setParent(this);
        m_client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_server = new QTcpSocket(this);
        connect(m_client, &QTcpSocket::readyRead, this, [this] {
            const QByteArray bytes = m_client->readAll();
            m_watch.fromClient(bytes);
            m_up.push(bytes);
        });
        connect(m_server, &QTcpSocket::readyRead, this,
                [this] { m_down.push(m_server->readAll()); });
        connect(&m_up, &DelayLine::due, this, [this](const QByteArray &bytes) {
            m_counters->bytesToServer.fetch_add(bytes.size());
            m_server->write(bytes); // buffered by Qt while the connection is still being made
        });
        connect(&m_down, &DelayLine::due, this, [this](const QByteArray &bytes) {
            m_counters->bytesToClient.fetch_add(bytes.size());
            m_watch.toClient(bytes);
            m_client->write(bytes);
        });
        connect(m_client, &QTcpSocket::disconnected, this, [this] {
            m_clientGone = true;
            closeWhenDrained();
        });
        connect(m_server, &QTcpSocket::disconnected, this, [this] {
            m_serverGone = true;
            closeWhenDrained();
        });
        // A connection that was never made emits no disconnected signal; without this the client
        // would not be hung up on.
        connect(m_server, &QTcpSocket::errorOccurred, this, [this] {
            if (m_server->state() == QAbstractSocket::UnconnectedState) {
                m_serverGone = true;
                closeWhenDrained();
            }
        });
        connect(&m_up, &DelayLine::drained, this, &ProxyLink::closeWhenDrained);
        connect(&m_down, &DelayLine::drained, this, &ProxyLink::closeWhenDrained);
        // The connection to the server costs half a round trip, its greeting the other half.
        QTimer::singleShot(oneWayMs, Qt::PreciseTimer, this, [this, host, port] {
            m_server->connectToHost(host, port);
            m_server->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        });
    }

private:
    // A side that hung up is closed on the other side once its last bytes got there.
    void closeWhenDrained()
    {
        if (m_clientGone && m_up.isEmpty() &&
            m_server->state() != QAbstractSocket::UnconnectedState)
            m_server->disconnectFromHost();
        if (m_serverGone && m_down.isEmpty() &&
            m_client->state() != QAbstractSocket::UnconnectedState)
            m_client->disconnectFromHost();
        const bool bothDrained = m_clientGone && m_serverGone && m_up.isEmpty() && m_down.isEmpty();
        // Covers a client that leaves before the delayed connect has run, or after it failed: no
        // disconnect from the server would come to end the link.
        const bool serverNeverCame = m_clientGone && m_up.isEmpty() &&
                                     m_server->state() == QAbstractSocket::UnconnectedState;
        if (bothDrained || serverNeverCame)
            deleteLater();
    }

    QTcpSocket *m_client;
    QTcpSocket *m_server;
    LatencyProxy::Counters *m_counters;
    Pop3Watch m_watch;
    // Both lines are members and also children of the link. Members are destroyed first and take
    // themselves off the child list, so they are not deleted twice.
    DelayLine m_up;
    DelayLine m_down;
    bool m_clientGone = false;
    bool m_serverGone = false;
};

class LatencyProxyWorker : public QObject
{
    Q_OBJECT
public:
    // Integer halves: 50 ms gives 25 each way, 25 ms gives 12 each way and so 24 in all.
    LatencyProxyWorker(const QString &host, quint16 port, int roundTripMs,
                       std::shared_ptr<LatencyProxy::Counters> counters, bool encrypted)
        : m_host(host), m_port(port), m_oneWayMs(roundTripMs / 2), m_counters(std::move(counters)),
          m_encrypted(encrypted)
    {
        m_clock.start();
    }

    // Runs in the proxy thread.
    quint16 listen(quint16 port, QString *error)
    {
        // Created here and not in the constructor, which runs in the caller's thread, so that the
        // server belongs to the proxy thread.
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = m_server->nextPendingConnection()) {
                m_counters->connections.fetch_add(1);
                // The link deletes itself when both sides are finished, or goes with the worker at
                // shutdown.
                new ProxyLink(client, m_host, m_port, m_oneWayMs, &m_clock, m_counters.get(),
                              m_encrypted, this);
            }
        });
        if (!m_server->listen(QHostAddress::LocalHost, port)) {
            *error = m_server->errorString();
            return 0;
        }
        return m_server->serverPort();
    }
    void shutdown()
    {
        // Children (server, links, sockets) go with the worker, in its own thread.
        const QList<QObject *> children = this->children();
        // Works on a copy, since each deleted child leaves the worker's own list. The links go
        // while the clock and counters they point to still exist.
        qDeleteAll(children);
    }

private:
    QString m_host;
    quint16 m_port;
    int m_oneWayMs;
    std::shared_ptr<LatencyProxy::Counters> m_counters;
    bool m_encrypted;
    QElapsedTimer m_clock;
    QTcpServer *m_server = nullptr;
};

LatencyProxy::LatencyProxy(const QString &targetHost, quint16 targetPort, int roundTripMs)
    : m_targetHost(targetHost), m_targetPort(targetPort), m_roundTripMs(roundTripMs),
      m_counters(std::make_shared<Counters>())
{
}

LatencyProxy::~LatencyProxy()
{
    if (!m_thread)
        return;
    // Blocks until the sockets and timers are gone, which must happen in their own thread while
    // its event loop still runs.
    QMetaObject::invokeMethod(
        m_worker, [this] { m_worker->shutdown(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
}

bool LatencyProxy::start(QString *error)
{
    // A second call only repeats the first outcome; a failed listen is not tried again.
    if (m_thread)
        return m_port != 0;
    m_thread = std::make_unique<QThread>();
    m_thread->setObjectName(QStringLiteral("LatencyProxy"));
    // Has no parent, because an object with one cannot be moved to another thread.
    m_worker =
        new LatencyProxyWorker(m_targetHost, m_targetPort, m_roundTripMs, m_counters, m_encrypted);
    m_worker->moveToThread(m_thread.get());
    QObject::connect(m_thread.get(), &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
    QString why;
    quint16 port = 0;
    // The blocking call makes it sound to capture the local variables by reference: they outlive
    // the call, and the port is set when it returns.
    QMetaObject::invokeMethod(
        m_worker, [&] { port = m_worker->listen(m_listenPort, &why); },
        Qt::BlockingQueuedConnection);
    m_port = port;
    if (port == 0 && error)
        *error = QStringLiteral("latency proxy cannot listen on 127.0.0.1: ") + why;
    return port != 0;
}

void LatencyProxy::reset()
{
    // Only totals are cleared. Open links keep their pending answers, so a command sent before
    // those arrive still adds no round trip.
    m_counters->roundTrips.store(0);
    m_counters->commands.store(0);
    m_counters->connections.store(0);
    m_counters->bytesToServer.store(0);
    m_counters->bytesToClient.store(0);
}

#include "latencyproxy.moc"
