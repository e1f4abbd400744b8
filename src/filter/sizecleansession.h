#pragma once

#include "account/mailaccount.h"
#include "deleted/copykeeper.h"
#include "filter/sizecleanentries.h"
#include "pop3/sizecleanheaders.h"
#include "pop3/sizesessionclient.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

// The second half of the clean by size, without a window: one POP3 session over a connection of
// its own that lists the mailbox, pairs each listed message with the first half's record,
// deletes by size and by hand, fetches a preview and commits with QUIT. The session window shows
// entries() and the status texts; the clean's owner hands in the account, the records and the
// policy (read at the moment of use).
//
// Life of a session:
//   start()    begins one. While the last session still ends (its QUIT waits for a request, or
//              is under way) it starts once that one has ended, so the steps count from a
//              closed connection. Nothing of the last session's entries-to-be, deletions or
//              preview carries over.
//   steps      a step timer (stepTimer()) issues connect, USER, PASS and LIST when logLineCount
//              (the lines written to activityLog() since the start) reaches 0, 2, 5 and 8; with a
//              token (setToken), connect, AUTH and LIST at 0, 2 and 5. A step that fails leaves
//              the count elsewhere and the session waits there; a refused token says
//              "Unauthorized access..." and why.
//   listing    LIST, then UIDL when the first half had ids; buildTimer() after the listing's end
//              builds the entries, one per listed message, in slices of a few milliseconds (one
//              per turn of the event loop: a mailbox of any size never holds the loop up), then
//              says "You have N messages" and starts autoDeleteTimer().
//   pairing    each entry's sender and subject are its own message's: by message number, or by
//              UIDL id when both halves have ids (a number that now names another message marks
//              the mailbox changed). Without ids a listing shorter than the first half's read
//              shows no lines (the numbers may have moved); ids expected but none came leaves
//              the mailbox unchecked.
//   deletion   with auto delete on, one message a tick of autoDeleteTimer() whose size in KB
//              (octets div 1024) is at or above the limit, in list order; none when the mailbox
//              changed or is unchecked; a message the server refused, or whose copy could not be
//              made, is not tried again. deleteByHand() takes the one the user picked. Each
//              DELE goes out only once the message's copy and row are durable in the deleted
//              store (when one is given); no copy, no DELE. An entry goes, and "deleted" is
//              said, only on the server's +OK to its DELE.
//   preview()  TOP n 6 into a cleared activityLog().
//   end()      stops the timers, waits for the request in progress, then QUIT. On +OK the
//              commit notice gets the number of deletions (when any); QUIT refused or the
//              connection lost with deletions accepted: reportError says they stay. Once QUIT
//              has been answered the session gives back what it held of the mailbox: the
//              records, the listing and the entries (the activity log stays until the next start).
// Every failure stays inside the session: its handlers never throw out.
class SizeCleanSession : public QObject
{
    Q_OBJECT
public:
    struct Intervals
    {
        int step = 200;        // stepTimer
        int build = 1500;      // buildTimer
        int autoDelete = 1000; // autoDeleteTimer
    };
    // What the session reads of its owner, at the moment of use.
    struct Policy
    {
        std::function<bool()> autoDelete;   // "Auto delete msgs larger than" checked
        std::function<QString()> limitText; // the size limit, in KB, as typed
        // Where the copy before each DELE goes; null: the session deletes without copies.
        DeletedStore *deletedStore = nullptr;
        // The learned score's model file, which learns the messages deleted by hand (from their
        // copies) as spam once QUIT committed them; empty: nothing is learned.
        QString learnedPath;
    };

    explicit SizeCleanSession(QObject *parent = nullptr);
    SizeCleanSession(const Intervals &intervals, QObject *parent = nullptr);
    ~SizeCleanSession() override;

    // The account of the next start: its Host text as typed (port 110 where it names none, or
    // server.port where setHost parsed it), the user and the trust (the first half's, with the
    // certificate the user accepted); the password, or a token (setToken).
    void setAccount(const MailAccount &account, const QString &password);
    const MailAccount &account() const { return m_account; }
    // After setAccount, for an account that signs in with a token: SASL mechanism (XOAUTH2 or
    // OAUTHBEARER) and the bearer token instead of USER and PASS. setAccount forgets it.
    void setToken(const QByteArray &mechanism, const QByteArray &token);
    void setPolicy(const Policy &policy) { m_policy = policy; }
    // Called with the number of deletions once the next session's QUIT has committed them (not
    // called when it committed none). Applies to the next session that starts; setting it
    // again (or to nullptr) before then replaces it.
    void setCommitNotice(std::function<void(int)> notice) { m_nextNotice = std::move(notice); }
    // The first half's records, by message number.
    void setMessages(const SizeCleanMessages &messages);
    const SizeCleanMessages &messages() const { return m_messages; }

    // The listed messages the session may still delete, in listing order.
    SizeCleanEntries *entries() const { return m_entries; }
    // Whether the mailbox was found changed since the first half read it.
    bool mailboxChanged() const { return m_changed; }
    // The session is closing, or a new start waits for it to end: what its requests still
    // bring in builds, deletes and previews nothing.
    bool ending() const { return m_closing || m_startWhenIdle; }
    bool closing() const { return m_closing; }
    // The deletions the server accepted that the session's QUIT is still to commit.
    int deletionsToCommit() const { return m_deletedAccepted; }

    void start();
    void end();
    // The user's pick: copy, then DELE. Nothing while another deletion is under way.
    void deleteByHand(int number);
    void preview(int number);

    // The outcome of the latest request start: name + " started" / " ok" / " failed (...)", or
    // after a listing "List ok, n message s bytes".
    const QString &requestInfo() const { return m_requestInfo; }
    // The activity log and the number of lines written to it since the session's start.
    const QStringList &activityLog() const { return m_activityLog; }
    // The log as given, as if the session had written it (a preview of a log made elsewhere);
    // the line count is not touched.
    void setActivityLog(const QStringList &lines) { m_activityLog = lines; }
    qint32 logLineCount() const { return m_logLineCount; }

    SizeSessionClient *requestClient() const { return m_client; }
    QTimer *stepTimer() const { return m_stepTimer; }
    QTimer *buildTimer() const { return m_buildTimer; }
    QTimer *autoDeleteTimer() const { return m_autoDeleteTimer; }

    // Starts request r for message number (0 for none), writing name + " started" / " ok" /
    // " failed (...)" to requestInfo(). False (and nothing started) when the client refused.
    bool runRequest(SizeSessionClient::Request request, const QString &name, int number = 0);
    void stepTick();
    void buildTick();
    void autoDeleteTick();

signals:
    void statusText(const QString &text);
    // The automatic deletion has nothing more to do in this session (none due, none left at or
    // above the limit, auto delete off, the mailbox changed or unchecked, the connection gone).
    // Not emitted once the session is ending.
    void automaticDeletionOver();
    // The login or the listing failed (a refused login, a lost connection, LIST refused): no
    // entries will come in this session.
    void sequenceFailed();
    // The session's QUIT is answered, or it ended without one: committed when the server
    // accepted QUIT, deleted the deletions it committed. Not emitted for a session that gives
    // way to a start waiting for it.
    void sessionEnded(bool committed, int deleted);
    // A problem the user is told of in a box: deletions that stay on the server, messages kept
    // because no copy could be made.
    void reportError(const QString &text);

private:
    struct Listed
    {
        int number;
        qint64 octets;
    };
    struct PendingDelete
    {
        int number;
        bool automatic;
        QByteArray header; // by hand, with a copy: its header block, for the learned score
    };
    // The copy fetched before a DELE (RETR, or TOP n 200 over the whole-message limit).
    struct PendingCopy
    {
        KeptMessage details;
        bool automatic;
        CopyKeeper::Fetch fetch;
    };

    // The one place that opens the connection and logs in: connect, USER, PASS (or AUTH with
    // the token) by step.
    void loginStep();
    bool withToken() const { return !m_accessToken.isEmpty(); }
    void loginRefused(int error);
    void listAll();
    void quitSession();
    // Copy first, then DELE; a message whose copy cannot be made is kept.
    void requestDeletion(int number, bool automatic);
    void sendDele(int number, bool automatic, const QByteArray &header = {});
    void keptWithoutCopy(int number, bool automatic);
    void onCopyDone(int error);
    void finishCopies(DeletedRow::Outcome outcome);

    void appendLog(const QString &line);
    void buildList();
    // The next slice of the entries; the end of the build after the last.
    void buildSome();
    void releaseMailbox();
    void onRequestDone(SizeSessionClient::Request request, SizeSessionClient::Error error);
    void onDeleDone(int error);
    void onQuitDone(int error);
    void deletionsLost(const QString &why);
    // After a step of the automatic deletion: automaticDeletionOver when none is under way or
    // due.
    void checkAutomaticOver();

    MailAccount m_account;
    QString m_password;
    QString m_requestInfo;
    QStringList m_activityLog;
    qint32 m_logLineCount = 0;
    SizeSessionClient *m_client;
    QTimer *m_stepTimer;
    QTimer *m_buildTimer;
    QTimer *m_autoDeleteTimer;
    Policy m_policy;
    QByteArray m_accessToken;
    QByteArray m_saslMechanism;
    SizeCleanEntries *m_entries;
    SizeCleanMessages m_messages;
    bool m_wantUidl = false; // the first half had ids
    QList<Listed> m_listing;
    QHash<int, QByteArray> m_sessionUids;
    // The build in slices: the records by id, the next listed message, the next slice's timer.
    QHash<QByteArray, const SizeCleanMessage *> m_byUid;
    bool m_withIds = false;
    bool m_shifted = false;
    qsizetype m_buildAt = -1; // -1: no build under way
    QTimer *m_sliceTimer;
    bool m_uidlRunning = false;
    bool m_buildDue = false;
    bool m_changed = false;
    bool m_unchecked = false; // ids expected, none came: the mailbox could not be compared
    std::optional<PendingDelete> m_pendingDelete;
    std::optional<PendingCopy> m_pendingCopy;
    std::unique_ptr<CopyKeeper> m_copies; // the session's copies; null without a store
    QByteArray m_copyCommand;
    qint64 m_copyBound = -1;
    QSet<int> m_refused; // DELE refused by the server: not tried again automatically
    int m_deletedAccepted = 0;
    QList<QByteArray> m_handDeleted; // headers of accepted deletions by hand, for the score
    std::function<void(int)> m_nextNotice;
    std::function<void(int)> m_notice; // the session's own
    bool m_closing = false;
    bool m_quitWhenIdle = false;
    bool m_startWhenIdle = false; // started again while the last session was still ending
};
