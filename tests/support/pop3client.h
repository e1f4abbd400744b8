#pragma once

#include "pop3/pop3session.h"
#include "pop3/pop3types.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>

#include <vector>

// A blocking facade over a Pop3Session, for tests and benchmarks only: each operation runs the
// session's and waits for it in a nested event loop, so a test can read as a sequence of
// commands. The program itself never waits like this (its runs are tasks over Pop3Session).
//
// Contract the callers rely on:
//  - Replies are strict (Pop3Framer): a status line is "+OK" or "-ERR" in any case; anything
//    else, or any doubt about which command a reply answers, is a protocol error that closes the
//    connection without QUIT and sets Failed.
//  - An error reply to the greeting, USER, PASS, STAT or QUIT sets Failed and closes the
//    connection without QUIT, so the server keeps every message of that connection.
//    An error reply to LAST only makes the new count 0.
//  - One bad message costs nothing else: an error reply to TOP, or a header block over its
//    bounds (read to its end), makes RetrieveHeader return empty with headerProblem() set, and
//    the connection goes on; an error reply to DELE keeps that message (refusedDeletions()).
//  - Deletions take effect only through QUIT answered "+OK"; acceptedDeletions() counts the
//    DELEs answered "+OK" on the connection.
//  - Quit on a closed connection does nothing. Any other operation on a closed connection, and
//    an operation whose wait Quit cut short, throws Pop3Error.
//  - Errors (time-out, dropped connection, bad reply) close the connection without QUIT:
//    deletions take effect only through a clean QUIT.
//
// Speed: where the server offers PIPELINING (RFC 2449), RetrieveHeader reads ahead: it keeps a
// bounded window of "TOP n 0" requests in flight for the following messages. Replies are matched
// to commands strictly in order. DeleteMessage then holds "DELE n" back: the held DELEs go out
// together (before QUIT, or before STAT, LIST, UIDL) only once every TOP reply has been judged
// and a STAT has answered this session's count, so no DELE goes out on a reply that a shifted
// reply order gave to the wrong message. In lockstep DELE goes out at once, and RetrieveHeader
// takes the replies to DELEs sent before its TOP. The other operations (STAT, LIST, UIDL, QUIT)
// take every DELE reply still due first.
class Pop3Client : public QObject
{
    Q_OBJECT
public:
    explicit Pop3Client(QObject *parent = nullptr);
    // Over a session owned elsewhere (shared with the tasks that use it).
    explicit Pop3Client(Pop3Session &session, QObject *parent = nullptr);
    ~Pop3Client() override;

    Pop3Session &session() { return *m_session; }

    // Set by the caller before Connect. Texts as typed. Host uses the HostSpec syntax (port 110
    // when it names none).
    QString Host;
    QString UserId;
    QString Passwd;
    // Instead of Passwd: a bearer token for SASL XOAUTH2 or OAUTHBEARER (SaslMechanism). A
    // secret like the password: never logged or shown.
    QByteArray AccessToken;
    QByteArray SaslMechanism = "XOAUTH2";

    // Connects and reads the greeting; then CAPA, and STLS where offered (or TLS from the first
    // byte for pop3s://). Sets Failed when no connection with a success greeting came about.
    void Connect();
    // USER then PASS, or SASL PLAIN where the server offers it, or the token (AccessToken);
    // true when the server accepted the login. Where the server pipelines, PASS goes with USER
    // (the SASL response with AUTH), and the CAPA after login goes out with the next commands
    // (STAT and LAST): a login and its count take two round trips.
    bool Login();
    // STAT then LAST; sets MsgCount to the STAT count, returns MsgCount minus the LAST number,
    // or 0 when LAST is refused. Message numbers and counts are ints: any real mailbox fits.
    int CountNewMessages();
    // "TOP n 0": the header block of the reply (the lines from the LF that ends its status line
    // up to the first empty line) and the terminating "." line, as received (no dot-unstuffing,
    // no unfolding); lines after the header block are read and dropped. Empty when refused or
    // over the bounds (line 64 KiB, header block 1 MiB): headerProblem() says which.
    QByteArray RetrieveHeader(int n);
    // Why the last RetrieveHeader returned empty; empty after one that returned a header.
    QString headerProblem() const;
    // "DELE n". A success reply lowers MsgCount by one.
    void DeleteMessage(int n);
    // DELEs answered "+OK" on this connection (they take effect when QUIT is answered "+OK"),
    // their message numbers, and the refused ones with the server's text.
    int acceptedDeletions() const;
    QList<int> acceptedDeletionNumbers() const;
    QList<QPair<int, QString>> refusedDeletions() const;
    // "QUIT" only while Connected (after every reply still due has come in); then closes.
    void Quit();
    // Quit for Stop: the replies still due, the held DELEs and QUIT's own answer must all come
    // within `milliseconds` from the call, a fixed deadline that data arriving does not move (a
    // server dripping a byte at a time cannot hold Stop). Past it the connection closes without
    // QUIT and Failed is set: nothing is deleted. A Quit already under way is given the same
    // bound. Returns true only when the server accepted QUIT.
    bool quitWithin(int milliseconds);
    // Closes the connection at once without QUIT, so the server keeps every message of this
    // connection, sets Failed and forgets the connection's state (replies due, read-ahead,
    // login); a wait under way is cut short and throws. For a run that ends by failure with the
    // connection possibly open: a later Quit then does nothing. Nothing happens on a closed
    // connection.
    void Abort();

    bool Failed = false;
    bool Connected() const;
    int MsgCount = 0;

    // Beyond the cleaning run by sender: the clean by size and the CLI.
    // "LIST": message number -> size in octets. Throws like the other operations. Where the
    // server pipelines, the headers read after it go ahead up to the highest number listed.
    QMap<int, qint64> ListSizes();
    // "UIDL": message number -> unique id; empty when the server does not offer UIDL.
    QMap<int, QByteArray> UniqueIds();
    // LIST and UIDL together, in one round trip where the server pipelines (the copies kept
    // before deletions need both). ids stays empty where the server offers no UIDL.
    void ListSizesAndIds(QMap<int, qint64> *sizes, QMap<int, QByteArray> *ids);
    // Whether the last LIST and the last UIDL of this connection each named every message from
    // 1 to STAT's count once, in order, and nothing else (a listing that does not is no ground
    // to skip a header).
    bool listingsInStep() const;
    // Messages whose header the caller will not ask for (skip[n] set): the read-ahead passes
    // over them. For this connection only.
    void skipHeaders(std::vector<bool> skip);
    // Where the server pipelines, sends that LIST and UIDL now, ahead of the count (STAT and
    // LAST), so all four share one round trip; ListSizesAndIds then takes their replies.
    void QueueSizesAndIds();

    // The copy kept before a deletion: "RETR n" or "TOP n lines" goes out at once, in the
    // pipeline behind the commands already queued (the read-ahead TOPs), so it costs no round
    // trip of its own. FetchedMessage waits for its reply: true with the body (as
    // Pop3Reply::body, dot-stuffed); false with *reason when the server refused it, and the
    // connection goes on (that message is then kept). maxBodyBytes bounds the reply; a longer
    // one, or one with a line over the line bound, is read to its end and then counts as
    // refused. Throws like the other operations.
    quint64 FetchMessage(const QByteArray &command, qint64 maxBodyBytes);
    bool FetchedMessage(quint64 ticket, QByteArray *body, QString *reason);
    // Whether that reply has come in (FetchedMessage then takes it without waiting).
    bool FetchArrived(quint64 ticket) const;
    // Pop3Session::queueStepCheck.
    void QueueStepCheck();

    // Settings and state: Pop3Session's own, whose header states their contract.
    void setTrust(const TlsTrust &trust);
    void setTimeout(int milliseconds);
    void setPipeliningAllowed(bool allowed);
    void setReadAheadWindow(int commands);
    Pop3Error lastError() const;
    bool pipelining() const;
    bool encrypted() const;
    int loginDelaySeconds() const;

private:
    void sync();
    Pop3Session *m_session;
};
