#pragma once

#include <QString>

#include <atomic>
#include <memory>

class QThread;
class LatencyProxyWorker;

// A loopback TCP proxy that adds network latency between a POP3 client and a server, for the
// benchmarks: listen on 127.0.0.1:port(), forward to target host:port.
//
// Every chunk of bytes is held for half the round-trip time in its direction, measured from the
// moment the proxy read it, and delivered in order; there is no throughput cap. The connection to
// the target is opened half a round trip after the client connects, so the greeting reaches the
// client one full round trip after connecting.
//
// It also counts the round trips the client waited for: a command line the client sends while
// no earlier command (nor the greeting) is still unanswered from the client's point of view
// (its reply has not been delivered to the client yet) starts a new round trip. Commands sent
// ahead (pipelined) cost none. Replies are framed by the command they answer: "+OK" to TOP, RETR,
// CAPA, and LIST or UIDL without argument is multi-line, up to the "." line; everything else is
// one line. After a "+OK" to STLS the stream is TLS and is no longer parsed (benchmarks run
// plain); SASL exchanges are not followed either (benchmarks log in with USER and PASS).
//
// The proxy runs in its own thread with its own event loop, so a client that waits in nested
// event loops (or blocks) on the benchmark's thread does not distort the delays. All public
// functions are called from the thread that owns the proxy; the counters may be read at any time.
class LatencyProxy
{
public:
    LatencyProxy(const QString &targetHost, quint16 targetPort, int roundTripMs);
    ~LatencyProxy();
    LatencyProxy(const LatencyProxy &) = delete;
    LatencyProxy &operator=(const LatencyProxy &) = delete;

    // For TLS from the first byte (pop3s): the bytes are delayed alike but not followed, so
    // no round trips or commands are counted. Call before start().
    void setEncrypted(bool encrypted) { m_encrypted = encrypted; }

    // The port to listen on (0, the default: any free one): a later proxy on the port of an
    // earlier one is the same host to the client, whose memory of it then holds. Before start().
    void setListenPort(quint16 port) { m_listenPort = port; }

    // Starts the thread and listens; false with the reason when no port could be opened.
    bool start(QString *error = nullptr);
    quint16 port() const { return m_port; }
    int roundTripMs() const { return m_roundTripMs; }

    // Round trips the client waited for, over all connections since start or reset().
    int roundTrips() const { return m_counters->roundTrips.load(); }
    // Command lines seen, connections accepted, bytes forwarded each way.
    int commands() const { return m_counters->commands.load(); }
    int connections() const { return m_counters->connections.load(); }
    qint64 bytesToServer() const { return m_counters->bytesToServer.load(); }
    qint64 bytesToClient() const { return m_counters->bytesToClient.load(); }
    void reset();

    struct Counters
    {
        std::atomic<int> roundTrips{0};
        std::atomic<int> commands{0};
        std::atomic<int> connections{0};
        std::atomic<qint64> bytesToServer{0};
        std::atomic<qint64> bytesToClient{0};
    };

private:
    QString m_targetHost;
    quint16 m_targetPort;
    int m_roundTripMs;
    quint16 m_port = 0;
    quint16 m_listenPort = 0;
    bool m_encrypted = false;
    std::shared_ptr<Counters> m_counters;
    std::unique_ptr<QThread> m_thread;
    LatencyProxyWorker *m_worker = nullptr; // lives in m_thread
};
