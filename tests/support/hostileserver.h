#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

class QTcpServer;
class QTcpSocket;

// A seeded hostile POP3 server for tests, in-process on 127.0.0.1: a small mailbox server that
// answers one chosen command of the session wrongly. plan(seed) picks, reproducibly, the mailbox
// (messages from spam.example taking turns with clean ones whose body names spam.example),
// pipelining on or off, the command (greeting, CAPA, STLS, USER, PASS, STAT, LAST, LIST, UIDL, TOP,
// DELE or QUIT; for TOP the message, for DELE the how-manieth) and the mutation.
//
// Three more faults come on top, each on its own share of the seeds: RETR answered with another
// message's text (step Retr, the n-th RETR), a STAT count of 2,147,483,647 while the mailbox holds
// a few (AbsurdCount), and QUIT answered "+OK" followed by 2 MB on its line (Flood): the server
// commits, and the client cannot read that it did.
//
// It records what it sent, so a test checks the promise itself rather than a transcript:
// headerSentFor() holds, per message number, the header block it sent as a readable answer to
// "TOP n 0"; deleCommands() every DELE it read; committed() the messages a QUIT removed;
// markedAtQuit() the messages marked when QUIT came (committed or not).
class HostileServer : public QObject
{
    Q_OBJECT
public:
    enum class Step
    {
        Greeting,
        Capa,
        Stls,
        User,
        Pass,
        Stat,
        Last,
        List,
        Uidl,
        Top,
        Dele,
        Quit,
        Retr // the copy's fetch before a deletion
    };
    enum class Mutation
    {
        None,
        Garbage,        // a line that is no status line
        LowerCaseErr,   // "-err ..."
        Refusal,        // "-ERR ..."
        Extra,          // the right reply and one more line
        Duplicate,      // the right reply twice
        Split,          // the right reply in two writes, cut at a seeded place
        NoTerminator,   // without its last line end (multi-line: without the "." line)
        MultiForSingle, // a multi-line reply where one line is due
        DropBefore,     // the connection closes instead of the reply
        DropMid,        // half the reply, then the connection closes
        OverBounds,     // TOP: a header line over 64 KiB; else a status line over 8 KiB
        Drip,           // the right reply, one byte every 2 ms
        OtherMessage,   // RETR: another message's text
        AbsurdCount,    // STAT: 2,147,483,647 messages
        Flood,          // "+OK" followed by 2 MB on its line
    };
    struct Plan
    {
        quint32 seed = 0;
        bool pipelining = false;
        Step step = Step::Greeting;
        int occurrence = 1; // TOP: message number; DELE, RETR: the n-th one; else 1
        Mutation mutation = Mutation::None;
        int splitAt = 1; // Split: bytes in the first write
        QList<QByteArray> messages;
        QString describe() const;
        bool sizeSession() const; // LIST / UIDL: a clean by size rather than by sender
    };
    static Plan plan(quint32 seed);
    static QByteArray spamEntry() { return "spam.example"; }

    explicit HostileServer(const Plan &plan, QObject *parent = nullptr);
    ~HostileServer() override;

    bool listen();
    QString hostText() const;

    // Observations.
    QMap<int, QByteArray> headerSentFor() const { return m_headerSent; }
    QMap<int, qint64> sizeListedFor() const { return m_sizeListed; }
    QList<int> deleCommands() const { return m_deles; }
    QSet<int> committed() const { return m_committed; }
    QSet<int> markedAtQuit() const { return m_markedAtQuit; }
    bool quitReceived() const { return m_quitReceived; }
    QByteArray received() const { return m_received; }
    bool mutated() const { return m_mutated; } // the chosen command came and was answered

private:
    void onConnection();
    void onRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const QByteArray &command);
    void send(QTcpSocket *socket, Step step, const QByteArray &reply, bool multiLine);
    void write(QTcpSocket *socket, const QByteArray &bytes); // behind bytes held back
    QByteArray topReply(int n) const;

    Plan m_plan;
    QTcpServer *m_server;
    QByteArray m_in;
    bool m_authorized = false;
    QSet<int> m_marks;
    int m_deleSeen = 0;
    int m_retrSeen = 0;
    QSet<int> m_markedAtQuit;
    bool m_quitReceived = false;
    bool m_mutated = false;
    bool m_closing = false;
    QMap<int, QByteArray> m_headerSent;
    QMap<int, qint64> m_sizeListed;
    QList<int> m_deles;
    QSet<int> m_committed;
    QByteArray m_received;
};
