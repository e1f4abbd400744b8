#pragma once

#include "pop3types.h"

#include <QMap>
#include <QObject>
#include <QString>

class Pop3Engine;

// The blocking-style POP3 client of the cleaning runs (the main window's SakPOP1).
//
// Each operation sends its command(s) and waits for the reply in a nested QEventLoop, so the
// window, the timers and Stop keep working while it waits; a reply is taken the moment it
// arrives. All calls come from the GUI thread.
//
// Contract the callers rely on:
//  - A reply is an error reply when its first four characters, trimmed of blanks and control
//    characters, are "-ERR" (case-sensitive).
//  - An error reply to the greeting, USER, PASS, STAT, TOP, DELE or QUIT sets Failed and closes
//    the connection without QUIT, so the server keeps every message of that connection.
//    An error reply to LAST only makes the new count 0.
//  - Quit on a closed connection does nothing. Any other operation on a closed connection, and
//    an operation whose wait Quit cut short, throws Pop3Error.
//  - Errors (time-out, dropped connection, bad reply) close the connection without QUIT:
//    deletions take effect only through a clean QUIT.
//
// Speed: where the server offers PIPELINING (RFC 2449), RetrieveHeader reads ahead: it keeps a
// bounded window of "TOP n 0" requests in flight for the following messages, and DeleteMessage
// queues "DELE n" without waiting for its reply. Replies are matched to commands strictly in
// order, and an error reply to TOP takes effect when the caller reaches that message, as in
// lockstep. RetrieveHeader does not wait for the replies to earlier DELEs: it takes those that
// were sent before the TOP it waited for (they have come in by then), so a refused DELE ends the
// connection at most one read-ahead window later than in lockstep, and never with QUIT: the
// server keeps every message. The other operations (STAT, LIST, UIDL, QUIT) take every DELE
// reply still due first.
class Pop3Client : public QObject
{
    Q_OBJECT
public:
    explicit Pop3Client(QObject *parent = nullptr);
    ~Pop3Client() override;

    // Set by the caller before Connect. Texts as typed. Host uses the HostSpec syntax; Port is
    // the default port for a Host text that names none.
    QString Host;
    QString Port = QStringLiteral("110");
    QString UserId;
    QString Passwd;

    // Connects and reads the greeting; then CAPA, and STLS where offered (or TLS from the first
    // byte for pop3s://). Sets Failed when no connection with a success greeting came about.
    void Connect();
    // USER then PASS; true when both replies are success replies.
    bool Login();
    // STAT then LAST; sets MsgCount to the STAT count (capped at 65535), returns MsgCount minus
    // the LAST number, or 0 when LAST is refused.
    int CountNewMessages();
    // "TOP n 0": the reply from the LF that ends its status line up to and including the
    // terminating "." line, as received (no dot-unstuffing, no unfolding); empty when refused.
    QByteArray RetrieveHeader(quint16 n);
    // "DELE n". A success reply lowers MsgCount by one.
    void DeleteMessage(quint16 n);
    // "QUIT" only while Connected (after every reply still due has come in); then closes.
    void Quit();
    // Quit for Stop: while the replies still due and QUIT's own answer come in, the server may
    // be silent for at most `milliseconds` at a time (restarted when data arrives, so a slow
    // link that keeps sending is waited for). When it is silent longer, the connection closes
    // without QUIT and Failed is set: nothing is deleted. A Quit already under way is given the
    // same bound. Returns true only when the server accepted QUIT.
    bool quitWithin(int milliseconds);
    // Closes the connection at once without QUIT, so the server keeps every message of this
    // connection, sets Failed and forgets the connection's state (replies due, read-ahead,
    // login); a wait under way is cut short and throws. For a run that ends by failure with the
    // connection possibly open: a later Quit then does nothing. Nothing happens on a closed
    // connection.
    void Abort();

    bool Failed = false;
    bool Connected() const;
    quint16 MsgCount = 0;

    // Beyond the cleaning run by sender: the clean by size and the CLI.
    // "LIST": message number -> size in octets. Throws like the other operations.
    QMap<quint16, qint64> ListSizes();
    // "UIDL": message number -> unique id; empty when the server does not offer UIDL.
    QMap<quint16, QByteArray> UniqueIds();

    // Settings.
    void setTrust(const TlsTrust &trust);
    void setTimeout(int milliseconds);       // every wait; default 60000; restarts on data
    void setPipeliningAllowed(bool allowed); // false forces lockstep (benchmarks, tests)
    // Bound of TOP requests in flight (default 1024); fewer while the mean header size times the
    // requests outstanding would pass 8 MiB, so memory stays flat on any mailbox.
    void setReadAheadWindow(int commands);

    // The last failure, for the caller's message (what went wrong, the server's text, the
    // certificate in question).
    Pop3Error lastError() const;
    // Whether the server offered PIPELINING / UIDL on this connection (after login).
    bool pipelining() const;
    // Whether the connection runs under TLS (pop3s:// or after STLS).
    bool encrypted() const;

private:
    struct Private;
    Private *d;
};
