#pragma once

#include "pop3types.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>

#include <exception>
#include <functional>
#include <vector>

class Pop3Engine;

// The session layer of the cleaning runs over Pop3Engine: the ordering that makes deletions
// safe, as operations that never wait on the stack. Each operation that needs a reply sends its
// command(s) at once and returns; its continuation is called once the reply is in (at once
// when it is in already), from the event loop, while the window, the timers and Stop go on.
// A failing operation calls its Failure instead, with the Pop3Error (or, rarely, another
// exception) as an exception_ptr; exactly one of the two is called. All calls come from the
// thread that owns the session.
//
// Contract the callers rely on:
//  - Replies are strict (Pop3Framer): a status line is "+OK" or "-ERR" in any case; anything
//    else, or any doubt about which command a reply answers, is a protocol error that closes the
//    connection without QUIT and sets failed().
//  - An error reply to the greeting, USER, PASS, STAT or QUIT sets failed() and closes the
//    connection without QUIT, so the server keeps every message of that connection.
//    An error reply to LAST only makes the new count 0.
//  - One bad message costs nothing else: an error reply to TOP, or a header block over its
//    bounds (read to its end), makes retrieveHeader give empty with headerProblem() set, and
//    the connection goes on; an error reply to DELE keeps that message (refusedDeletions()).
//  - Deletions take effect only through QUIT answered "+OK"; acceptedDeletions() counts the
//    DELEs answered "+OK" on the connection.
//  - quit on a closed connection does nothing. Any other operation on a closed connection, and
//    an operation whose wait a quit cut short (Pop3Error::Code::Cancelled), fails.
//  - Errors (time-out, dropped connection, bad reply) close the connection without QUIT:
//    deletions take effect only through a clean QUIT.
//  - Two operations may be under way at once only as: any operation, and a quit (Stop) that
//    cuts it short.
//
// Speed: where the server offers PIPELINING (RFC 2449), retrieveHeader reads ahead: it keeps a
// bounded window of "TOP n 0" requests in flight for the following messages. Replies are matched
// to commands strictly in order. deleteMessage then holds "DELE n" back: the held DELEs go out
// together (before QUIT, or before STAT, LIST, UIDL) only once every TOP reply has been judged
// and a STAT has answered this session's count, so no DELE goes out on a reply that a shifted
// reply order gave to the wrong message. In lockstep DELE goes out at once, and retrieveHeader
// takes the replies to DELEs sent before its TOP. The other operations (STAT, LIST, UIDL, QUIT)
// take every DELE reply still due first.
class Pop3Session : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void()>;
    using Failure = std::function<void(std::exception_ptr)>;
    template <typename T> using Then = std::function<void(T)>;

    explicit Pop3Session(QObject *parent = nullptr);
    ~Pop3Session() override;

    // Before open: the mailbox to reach and sign in to, its trust included. An account whose
    // Host text did not parse (hasServer() false) makes open() fail with
    // Pop3Error::Code::HostSyntax and the reason.
    void setAccount(const MailAccount &account);
    const MailAccount &account() const;
    // The secret, apart from the account: the password, or instead a bearer token for SASL
    // (the account's saslMechanism, XOAUTH2 or OAUTHBEARER; a mechanism given here replaces
    // it). Never logged or shown.
    void setPassword(const QString &password);
    void setAccessToken(const QByteArray &token, const QByteArray &mechanism = {});
    bool hasAccessToken() const;

    // Connects and reads the greeting; then CAPA, and STLS where offered (or TLS from the first
    // byte for pop3s://). Sets failed() when no connection with a success greeting came about.
    void open(const Done &done, const Failure &failed);
    // USER then PASS, or SASL PLAIN where the server offers it, or the token; true when the
    // server accepted the login. Where the server pipelines, PASS goes with USER (the SASL
    // response with AUTH), and the CAPA after login goes out with the next commands (STAT and
    // LAST): a login and its count take two round trips; one for a known host
    // (CapabilityMemory, loginPipelined), whose CAPA before login is not asked at all.
    // countNext: the caller counts at once after this call (loginPipelined()): where the server
    // pipelines, the count then goes out behind the login on first contact too.
    void login(const Then<bool> &done, const Failure &failed, bool countNext = false);
    // Whether the commands sent now go out before the login's answer (a known host that
    // pipelines, CapabilityMemory): right after login(), countNewMessages (and
    // queueSizesAndIds) then share the login's round trip; their answers are taken only once
    // the login was accepted, and a refused login fails them.
    bool loginPipelined() const;
    // STAT then LAST; sets messageCount() to the STAT count, gives it minus the LAST number, or
    // 0 when LAST is refused. Message numbers and counts are ints: any real mailbox fits.
    void countNewMessages(const Then<int> &done, const Failure &failed);
    // "TOP n 0": the header block of the reply (the lines from the LF that ends its status line
    // up to the first empty line) and the terminating "." line, as received (no dot-unstuffing,
    // no unfolding); lines after the header block are read and dropped. Empty when refused or
    // over the bounds (line 64 KiB, header block 1 MiB): headerProblem() says which.
    void retrieveHeader(int n, const Then<QByteArray> &done, const Failure &failed);
    // Why the last retrieveHeader gave empty; empty after one that gave a header.
    QString headerProblem() const;
    // Where the server has no TOP (CAPA lists none, or it refused TOP and CAPA said nothing),
    // retrieveHeader reads the message whole with RETR when the last LIST gave it at most
    // retrLimit octets, and gives its header block in the shape of a TOP reply; a larger one
    // (or one not listed) gives empty with headerProblem() "too large to read without TOP". The
    // read-ahead then sends RETRs, bounded by the listed sizes on their way.
    bool lacksTop() const;
    void setRetrLimit(qint64 octets); // default 256 KiB
    qint64 retrLimit() const;
    // The reply body (as Pop3Reply::body) of message n when the last retrieveHeader read it
    // whole, else empty: the copy before its deletion needs no second RETR.
    QByteArray wholeMessage(int n) const;
    // "DELE n" (sent or held; never waits). A success reply lowers messageCount() by one.
    void deleteMessage(int n);
    // DELEs answered "+OK" on this connection (they take effect when QUIT is answered "+OK"),
    // their message numbers, and the refused ones with the server's text.
    int acceptedDeletions() const;
    QList<int> acceptedDeletionNumbers() const;
    QList<QPair<int, QString>> refusedDeletions() const;
    // "QUIT" only while connected (after every reply still due has come in); then closes.
    void quit(const Done &done);
    // quit for Stop: the replies still due, the held DELEs and QUIT's own answer must all come
    // within `milliseconds` from the call, a fixed deadline that data arriving does not move (a
    // server dripping a byte at a time cannot hold Stop). Past it the connection closes without
    // QUIT and failed() is set: nothing is deleted. A quit already under way is given the same
    // bound. Gives true only when the server accepted QUIT. An operation under way when it is
    // called fails with Pop3Error::Code::Cancelled.
    void quitWithin(int milliseconds, const Then<bool> &done);
    // Whether a quit is under way.
    bool quitting() const;
    // What became of this connection's deletions: Committed once QUIT was answered "+OK";
    // Unknown once QUIT went out and its answer could not be read (garbage, a line over its
    // bound, the connection closed before it, the quit's bound passed); NotCommitted before any
    // QUIT, after a real "-ERR" to it, and when the connection ended before QUIT went out.
    // open() sets it back to NotCommitted.
    QuitOutcome quitOutcome() const;
    // After an Unknown outcome, the deletions it leaves in doubt: the DELEs answered "+OK" and
    // those still unanswered when QUIT's answer was lost (a DELE refused is not among them);
    // 0 otherwise.
    int deletionsInDoubt() const;
    // Closes the connection at once without QUIT, so the server keeps every message of this
    // connection, sets failed() and forgets the connection's state (replies due, read-ahead,
    // login); an operation under way fails. Nothing happens on a closed connection.
    void abort();

    bool failed() const;
    bool connected() const;
    int messageCount() const;

    // Beyond the cleaning run by sender: the clean by size and the CLI.
    // "LIST": message number -> size in octets. Throws like the other operations. Where the
    // server pipelines, the headers read after it go ahead up to the highest number listed.
    void listSizes(const Then<QMap<int, qint64>> &done, const Failure &failed);
    // "UIDL": message number -> unique id; empty when the server does not offer UIDL.
    void uniqueIds(const Then<QMap<int, QByteArray>> &done, const Failure &failed);
    // LIST and UIDL together, in one round trip where the server pipelines (the copies kept
    // before deletions need both). ids stays empty where the server offers no UIDL.
    struct Listing
    {
        QMap<int, qint64> sizes;
        QMap<int, QByteArray> ids;
    };
    void listSizesAndIds(const Then<Listing> &done, const Failure &failed);
    // Whether the last LIST and the last UIDL of this connection each named every message from
    // 1 to STAT's count once, in order, and nothing else (a listing that does not is no ground
    // to skip a header).
    bool listingsInStep() const;
    // Messages whose header the caller will not ask for (skip[n] set): the read-ahead passes
    // over them. For this connection only.
    void skipHeaders(std::vector<bool> skip);
    // Where the server pipelines, sends that LIST and UIDL now, ahead of the count (STAT and
    // LAST), so all four share one round trip; listSizesAndIds then takes their replies.
    void queueSizesAndIds();

    // The copy kept before a deletion: "RETR n" or "TOP n lines" goes out at once, in the
    // pipeline behind the commands already queued (the read-ahead TOPs), so it costs no round
    // trip of its own. fetchedMessage waits for its reply: ok with the body (as Pop3Reply::body,
    // dot-stuffed); not ok with the reason when the server refused it, and the connection goes
    // on (that message is then kept). maxBodyBytes bounds the reply; a longer one, or one with a
    // line over the line bound, is read to its end and then counts as refused. Throws like the
    // other operations.
    quint64 fetchMessage(const QByteArray &command, qint64 maxBodyBytes);
    struct Fetched
    {
        bool ok = false;
        QByteArray body;
        QString reason;
    };
    void fetchedMessage(quint64 ticket, const Then<Fetched> &done, const Failure &failed);
    // A reply that has come in (fetchArrived), without waiting.
    Fetched takeFetched(quint64 ticket);
    // Whether that reply has come in (fetchedMessage then ends without waiting).
    bool fetchArrived(quint64 ticket) const;
    // Where the server pipelines: the STAT that the held DELEs wait for goes out now, behind the
    // commands already queued (the last fetches), so its round trip overlaps theirs. Its answer
    // is judged as that STAT's; it stands for it only while no other command follows it (else a
    // new STAT goes out before the DELEs, as without it). For a caller that will send nothing
    // but DELEs and QUIT.
    void queueStepCheck();
    // Where the server pipelines: that STAT goes out right behind the last header read ahead,
    // so its answer comes with the headers' (no round trip of its own). For a caller that sends
    // nothing but DELEs and QUIT after the headers (no copies to fetch); a command that follows
    // it anyway makes it an earlier check, judged too, with a new STAT before the DELEs.
    void checkStepBehindLastHeader();

    // Settings.
    void setTrust(const TlsTrust &trust);
    void setTimeout(int milliseconds);       // every wait; default 60000; restarts on data
                                             // (Stop's bound does not: see quitWithin)
    void setPipeliningAllowed(bool allowed); // false forces lockstep (benchmarks, tests)
    // The read-ahead is bounded by bytes: TOP requests go out while the mean header size times
    // the requests outstanding, with the replies held, stays within 32 MiB (the bandwidth-delay
    // product of a fast link at a long round trip), so memory stays flat on any mailbox. This
    // bounds the count of requests as well (default 65,536: in effect, none).
    void setReadAheadWindow(int commands);

    // The last failure, for the caller's message (what went wrong, the server's text, the
    // certificate in question).
    Pop3Error lastError() const;
    // Whether the server offered PIPELINING / UIDL on this connection (after login).
    bool pipelining() const;
    // Whether the connection runs under TLS (pop3s:// or after STLS).
    bool encrypted() const;
    // The server's LOGIN-DELAY (RFC 2449) from its last CAPA, in seconds; 0 without one. After
    // a pipelined login the CAPA after login is answered before the STAT that follows it.
    int loginDelaySeconds() const;

private:
    struct Private;
    Private *d;
};
