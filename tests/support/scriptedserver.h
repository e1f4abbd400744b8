#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QTimer;

// An in-process POP3 server for tests, on 127.0.0.1 and a free port, on the test's own thread
// (the test must run an event loop for it: QTRY_*, QSignalSpy::wait, or the client's own waits).
//
// By default it is a small RFC 1939 server over a list of messages (mailbox mode):
//   ScriptedServer server;
//   server.setMailbox({msg1, msg2});           // raw messages, CR LF or LF line ends
//   server.setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
//   QVERIFY(server.listen());
//   client.Host = server.hostText();           // "127.0.0.1:<port>"
// It answers CAPA, USER, PASS, AUTH PLAIN with its initial response (user "user", password
// "secret" unless setCredentials), STAT,
// LIST, UIDL, TOP, RETR, DELE, RSET, NOOP, LAST, QUIT. Messages go out with CR LF and
// dot-stuffed. DELE marks; only QUIT in the transaction state removes the marked messages
// (remaining() shows the mailbox after that); a connection that drops forgets its marks.
//
// Overrides, checked before the mailbox, first match wins:
//   server.on("TOP 3 0", ScriptedServer::err("no such message"));   // exact command line
//   server.on("DELE *", ScriptedServer::stall());                    // prefix before the '*'
//   server.on("STAT", ScriptedServer::ok("70000 1234"), 1);          // only once
//   server.setHandler([](const QByteArray &cmd) -> std::optional<Reply> { ... });
//
// Script mode: once expect() has been called, the server answers exactly the scripted
// commands in order; a different command is answered "-ERR unexpected" and noted in
// scriptErrors(). The greeting is still the one of setGreeting().
//
// Faults, as replies: stall() (never answer), close() (close without answer), unanswered(ms)
// (no answer; the connection closes ms later, and what comes meanwhile is read, not answered),
// closeAfter(bytes, n) (send the first n bytes, then close), endless() (an endless line),
// raw(bytes) (anything, e.g. garbage or several replies at once), delayed(bytes, ms) (a late
// answer; later answers wait behind it), late(ms) (the mailbox's own answer, late), drip(bytes, ms)
// (one byte every ms). Delivery modes:
// OneByte sends every reply byte by byte in separate writes; Coalesced answers all the commands of
// one read in a single write (many replies in one segment).
//
// Observations: received() is every byte the server read, exactly; commands() the command
// lines; connectionCount(); remaining() the mailbox; committedQuits().
//
// Lockstep watch, for servers that do not offer PIPELINING (RFC 2449 section 6.6: the client
// sends one command and waits for its reply). commandsWhileReplyDue() names every command that
// arrived while a reply of its connection was still due: one held back, one stalled, or that of
// an earlier command in the same read. holdReplies(ms) holds every reply, the greeting too, ms
// before it goes out, so a client that does not wait is seen doing so.
class ScriptedServer : public QObject
{
    Q_OBJECT
public:
    struct Reply
    {
        enum class Kind
        {
            Bytes,
            Stall,
            Close,
            CloseAfter,
            Endless,
            Mailbox,
            Drip
        };
        Kind kind = Kind::Bytes;
        QByteArray bytes;
        int cutAfter = 0;
        int delayMs = 0; // Bytes only: written after this delay, behind earlier replies
    };
    static Reply ok(const QByteArray &text = {});  // "+OK text\r\n"
    static Reply err(const QByteArray &text = {}); // "-ERR text\r\n"
    static Reply raw(const QByteArray &bytes);
    // "+OK\r\n", the lines (dot-stuffed, CR LF), ".\r\n"
    static Reply multi(const QList<QByteArray> &lines, const QByteArray &text = {});
    static Reply stall();
    static Reply close();
    static Reply closeAfter(const QByteArray &bytes, int n);
    static Reply endless();
    static Reply delayed(const QByteArray &bytes, int milliseconds);
    static Reply late(int milliseconds); // the mailbox's own answer, delayed
    static Reply unanswered(int milliseconds);
    // The bytes one at a time, one every `milliseconds`: a server that never quite stalls.
    static Reply drip(const QByteArray &bytes, int milliseconds);

    enum class Delivery
    {
        Normal,
        OneByte,
        Coalesced
    };

    explicit ScriptedServer(QObject *parent = nullptr);
    ~ScriptedServer() override;

    bool listen();
    quint16 port() const;
    QString hostText() const; // "127.0.0.1:<port>"

    void setGreeting(const QByteArray &line); // without CR LF; default "+OK scripted POP3 ready"
    void setCredentials(const QByteArray &user, const QByteArray &password);
    void setMailbox(const QList<QByteArray> &messages);
    // The lines of the CAPA reply; default USER, TOP, UIDL. Empty: CAPA is refused.
    void setCapabilities(const QList<QByteArray> &capabilities);
    // The number LAST answers; negative: LAST is refused. Default 0.
    void setLast(int number);
    void setDelivery(Delivery delivery);
    void holdReplies(int milliseconds);

    void on(const QByteArray &command, const Reply &reply, int times = -1);
    void setHandler(std::function<std::optional<Reply>(const QByteArray &command)> handler);
    void expect(const QByteArray &command, const Reply &reply);

    QByteArray received() const;
    QList<QByteArray> reads() const; // received() as the reads that took it in
    QList<QByteArray> commands() const;
    QStringList scriptErrors() const;
    // "TOP 2 0 while the reply to DELE 1 was due", "CAPA while the greeting was due"
    QStringList commandsWhileReplyDue() const;
    int connectionCount() const;
    int openConnections() const;
    QList<QByteArray> remaining() const; // raw messages still in the mailbox
    int committedQuits() const;
    void closeAll();

    // Helpers for expected wire forms.
    static QByteArray crlf(const QByteArray &message);               // every line end as CR LF
    static QByteArray headerBlock(const QByteArray &message);        // CR LF form, with blank line
    static QByteArray topBody(const QByteArray &message, int lines); // what follows "+OK" of TOP,
                                                                     // from its LF, dot-stuffed

signals:
    void commandReceived(const QByteArray &command);

private:
    struct Session;
    void onNewConnection();
    void onReadyRead(Session *s);
    Reply answer(Session *s, const QByteArray &command);
    Reply mailboxAnswer(Session *s, const QByteArray &command);
    void deliver(Session *s, const Reply &reply, QByteArray *coalesced, const QByteArray &answers);
    void writeOut(Session *s, const QByteArray &bytes);
    void drainOneByte(Session *s);
    void releaseHeld(Session *s);

    struct Override
    {
        QByteArray pattern;
        Reply reply;
        int times;
    };
    struct Scripted
    {
        QByteArray command;
        Reply reply;
    };
    struct Stored
    {
        QByteArray raw;
        QByteArray wire; // CR LF form
    };

    QTcpServer *m_server;
    QByteArray m_greeting = "+OK scripted POP3 ready";
    QByteArray m_user = "user";
    QByteArray m_password = "secret";
    QList<QByteArray> m_caps{"USER", "TOP", "UIDL"};
    int m_last = 0;
    Delivery m_delivery = Delivery::Normal;
    int m_holdMs = 0;
    QStringList m_whileDue;
    QList<Stored> m_mailbox;
    QList<Override> m_overrides;
    std::function<std::optional<Reply>(const QByteArray &)> m_handler;
    QList<Scripted> m_script;
    bool m_scriptMode = false;
    int m_scriptPos = 0;
    QStringList m_scriptErrors;
    QByteArray m_received;
    QList<QByteArray> m_reads;
    QList<QByteArray> m_commands;
    int m_connections = 0;
    int m_quits = 0;
    QList<Session *> m_sessions;
};
