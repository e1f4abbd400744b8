#pragma once

#include "deleted/binsettings.h"
#include "deleted/deletedstore.h"
#include "headermatch.h"
#include "learn/learnedstep.h"
#include "pop3/pop3session.h"
#include "pop3/pop3types.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class CleanUi;
class CopyKeeper;
class CopyThenDelete;
class Pop3Session;
class SessionOpening;
class RuleSet;
class SpammerList;

// The account a run cleans: the mailbox (the Host and User texts exactly as they stand, the
// TLS trust for its host: extra CA file, a pinned certificate the user chose to trust), the
// stored account's name and the secret.
struct CleanAccount : MailAccount
{
    QString name; // the stored account's name, for the deleted-messages log; may be empty
    QString password;
    // Instead of the password: a bearer token for SASL (an account that signs in with OAuth2).
    QByteArray accessToken;
};

// The copy kept before each DELE (the deleted-messages store, CopyKeeper). On unless turned
// off, so a front end cannot forget it; off, the run deletes without a copy or a log row (the
// scripted tests of other behaviour that count every command do so).
struct CopyOptions
{
    bool enabled = true;
    bool copies = true; // false: the log row only (quellmail-cli --no-copy, or the setting off)
    BinSettings settings;
    QString flow = DeletionFlow::BySender;
    DeletedStore *store = nullptr; // null: the store in its default folder
};

struct CleanOptions
{
    bool preview = false;       // "Preview message before deleting"
    bool recordSenders = false; // "Show senders list after cleaning"
    bool dryRun = false;        // decide and report, send no DELE (CLI)
    // Started by a trigger, not a click: a session sooner than the server's LOGIN-DELAY after
    // the last one is skipped without a word; a click is told how long to wait.
    bool automatic = false;
    CopyOptions keep;
    // The rules beside the list, compiled once for the run; none (or an empty set): the list
    // alone decides, exactly as without rules. With rules, every decision takes the precedence
    // of decide() and carries its why; an ask rule always asks.
    const RuleSet *rules = nullptr;
    // The account's provider for the authentication-results rules. Empty: learned from the
    // topmost Authentication-Results field of the first message that has one
    // (CleanRun::learnedAuthservId), and used for that message and the rest of the run.
    QByteArray authservId;
    // The learned score's turn after the list and the rules (LearnedScore::apply); a null model:
    // none. A score that may act judges anew each run: the memory of clean messages is then
    // not used.
    LearnedScore::Step learned;
    // The account's memory of messages judged clean (Accounts::judgedFilePath); empty: none.
    // Where the server lists unique ids, a message judged clean under the same list, rules and
    // authserv-id, at the number expected, counts as examined without its header being read.
    QString judgedPath;
    // Every header read and judged, the memory not trusted for this run (it is renewed from what
    // the run judged, as after any run): for a change the version does not see.
    bool rescan = false;
};

// The cleaning run by sender as a task over a Pop3Session, reporting through a CleanUi: start()
// returns at once, the run goes on from the event loop, one step (enum Step) per reply, answer
// or Stop, and ends with runFinished(). A question to the user (CleanUi::askDeletion) pauses it
// without a wait on the stack; stop() is a call that returns at once too. One run at a time: a
// start while a run is in progress is refused.
class CleanRun : public QObject
{
    Q_OBJECT
public:
    enum class Result
    {
        Skipped,
        Refused,
        ConnectFailed,
        LoginFailed,
        EndedEarly,
        Completed,
        TooSoon, // the server's LOGIN-DELAY since the last login has not passed: no connection
        // QUIT went out after accepted DELEs, and its answer was lost (unreadable, missing, the
        // connection closed): unknownCount() deletions may or may not have been carried out.
        // Their rows say "unknown" until the next session on the account settles them.
        OutcomeUnknown,
    };

    CleanRun(Pop3Session &session, CleanUi &ui, QObject *parent = nullptr);
    ~CleanRun() override;

    // Starts one run for the account; the list is read at each message as it is at that moment
    // (it, the rules and the store of the options must outlive the run). Never throws: any
    // failure ends the run silently (EndedEarly), with the connection closed without QUIT, so
    // the server keeps its messages. A start while a run is in progress returns false and
    // touches nothing (no runStarted(), no runFinished()). A run whose connection failed before
    // its QUIT took effect (a refused command at the last message, QUIT refused or unanswered)
    // also ends as EndedEarly: the server kept the messages, so nothing is reported deleted.
    // After stop(), the run ends at its next session operation; when none is left, it finishes.
    bool start(const CleanAccount &account, const SpammerList &list, const CleanOptions &options);
    // The result of the last run that ended.
    Result result() const { return m_result; }
    // Stop: QUIT (commits the deletions requested so far), progress 0, the end text. The replies
    // still due and QUIT's answer must come within the stop wait from the click, a fixed
    // deadline; a server slower than that is left without QUIT, and the end text claims no
    // deletion that did not take effect (nor does a Stop after a run that ended by failure).
    // Returns at once; the texts come when QUIT is answered (or the wait ends), before the run's
    // runFinished().
    void stop();
    void setStopWait(int milliseconds) { m_stopWaitMs = milliseconds; } // default 5000

    bool running() const { return m_running; }
    // A STAT count above this is read only once a listing (LIST) has proven it.
    static constexpr int UnlistedCount = 1024;
    // Deletions of the last run that the server committed: DELEs answered "+OK" in a session
    // whose QUIT was answered "+OK". 0 while a run is under way and after a failed one.
    int deletedCount() const { return m_deletedCount; }
    // The DELEs answered "+OK" of a last run that ended OutcomeUnknown (0 otherwise): never
    // counted as deleted, nor as kept.
    int unknownCount() const { return m_unknownCount; }
    // Messages whose header could not be read in the last run (refused TOP, header over its
    // bounds): kept, not matched. A run with such messages still completes.
    struct Unreadable
    {
        int number = 0;
        QString reason;
    };
    QList<Unreadable> unreadable() const { return m_unreadable; }
    // Spam messages kept in the last run because no copy could be made, and the end-of-run
    // line that says how many and why (empty when none).
    int keptForCopyCount() const { return m_keptForCopy; }
    QString keptForCopyReport() const { return m_keptForCopyReport; }
    // Whether the deleted-messages store could not be used in the last run (a damaged index
    // kept aside, a locked one, a folder not writable): every spam message was kept for that.
    bool storeUnusable() const { return m_storeUnusable; }
    // The authserv-id the last run learned (CleanOptions::authservId was empty), or empty.
    QByteArray learnedAuthservId() const { return m_learnedAuthservId; }
    // The user's decisions of the last run, for the learned score: deletions asked for by an
    // entry, a rule or the user (spam), messages kept when asked (wanted). Deletions by the
    // score itself are not among them unless the user confirmed them.
    const QList<LearnedScore::UserDecision> &userDecisions() const { return m_userDecisions; }
    // Messages of the last run the learned score calls probably spam, kept.
    int probablySpamCount() const { return m_probablySpamCount; }
    // Spam messages a dry run would have deleted (no DELE sent; deletedCount() stays 0).
    int wouldDeleteCount() const { return m_wouldDeleteCount; }
    // Messages of the last run counted as examined from the memory, without reading a header.
    int judgedBeforeCount() const { return m_judgedBefore; }
    void resetDeletedCount() { m_deletedCount = 0; } // the clean by size shares the counter

signals:
    void runStarted();
    // The account passed the checks before connecting (fields filled, no login delay due).
    void sessionStarting();
    // A message of this run was found to be spam.
    void spamFound();
    void runFinished(CleanRun::Result result);
    // A stop() is done: QUIT answered or its wait ended, the end text out (before the run's
    // runFinished when a run was going).
    void stopFinished();

private:
    // Where the run is: what it waits for.
    enum class Step
    {
        Idle,
        Opening,         // connect, certificate question, login, count
        Listing,         // LIST and UIDL
        Scanning,        // a header on its way
        Asking,          // the question before a deletion
        Copying,         // the copies before deletions (fetches over their bounds, or the last)
        BetweenMessages, // a turn of the event loop, or a Stop under way
        Quitting,
        EndingEarly, // a Stop's QUIT under way before the run says how it ended
    };

    void beginSession();
    void opened(int outcome);
    void listed();
    void scanNext();
    void headerRead(const QByteArray &header);
    // The decision for a spam message by the list alone: the question, then the deletion.
    void takeSpam(const QByteArray &header, const MatchResult &match);
    void sayLacksTop();
    // The rows of earlier sessions whose end is not known, settled by this session's listing.
    void settleEarlier(bool idsUsable);
    void decideByRules(const QByteArray &header, const MatchResult &match);
    // The question before a deletion (CleanUi::askDeletion), asked from the event loop; then
    // yes or no.
    void ask(const QByteArray &header, const QString &why, const std::function<void(bool)> &then);
    // The deletion of a message the user let go: counted in a dry run, else its DELE, after
    // the copy step when the run keeps copies; why and entry go with the copy; then next.
    void requestDeletion(int number, const QByteArray &header, const QString &why,
                         const QByteArray &entry, const std::function<void()> &next);
    // The message is done: the front end's tick, a turn of the event loop (Stop, the timers and
    // the window's painting come in here even while the replies are all in already), a Stop
    // under way waited for; then the next message.
    void betweenMessages();
    void scanEnded();
    void quitted();
    // QUIT's answer was lost with deletions accepted: the report says so, nothing is counted.
    void outcomeUnknown();
    // How the rows of this session's accepted DELEs end: deleted, unknown or kept.
    DeletedRow::Outcome rowsOutcome() const;
    // Any failure: the run ends here, silently, keeping the texts and counts it reached.
    void fail(const std::exception_ptr &failure);
    void endEarly();
    void finish(Result result);
    void stopped(bool accepted, bool wasOpen);
    // Runs body, sending what it throws to fail().
    template <typename Body> void guarded(Body &&body);
    // Replies to the session's continuations only while this run is the one going.
    Pop3Session::Failure failure();

    // Replaces the account's memory with the messages kept as clean by this run (numbers of
    // this session), under version.
    void rememberClean(const QString &path, const CleanAccount &account, const QByteArray &version,
                       const std::vector<int> &clean, const QMap<int, QByteArray> &ids);

    Pop3Session &m_client;
    CleanUi &m_ui;
    Step m_step = Step::Idle;
    int m_runId = 0; // runs started so far: a continuation of an earlier one does nothing
    bool m_stopping = false;
    std::function<void()> m_afterStop; // what the run does once the Stop under way is done
    int m_questionId = 0;              // the open question's number, 0 when none is open

    // The run under way.
    CleanAccount m_account;
    const SpammerList *m_list = nullptr;
    CleanOptions m_options;
    std::unique_ptr<SessionOpening> m_opening;
    bool m_withRules = false;
    bool m_withScore = false; // the learned score judges what the list and rules leave
    QList<LearnedScore::UserDecision> m_userDecisions;
    int m_probablySpamCount = 0;
    bool m_remember = false;
    QByteArray m_version;
    QString m_mailbox;
    int m_total = 0;
    int m_index = 0;
    QMap<int, qint64> m_sizes;
    QMap<int, QByteArray> m_ids;
    bool m_memoryUsable = false;
    std::vector<bool> m_judged;
    std::vector<int> m_clean; // numbers judged clean in this run or before
    QByteArray m_authservId;
    Result m_result = Result::Skipped;
    bool m_running = false;
    int m_deletedCount = 0;
    QList<Unreadable> m_unreadable;
    int m_wouldDeleteCount = 0;
    std::unique_ptr<CopyKeeper> m_keeper; // the copies of the run under way
    bool m_storeUnusable = false;
    std::unique_ptr<CopyThenDelete> m_deletions;
    int m_keptForCopy = 0;
    QString m_keptForCopyReport;
    QByteArray m_learnedAuthservId;
    int m_judgedBefore = 0;
    bool m_saidLacksTop = false;
    bool m_deletionsTookEffect = false; // the last run's QUIT was accepted
    int m_unknownCount = 0;
    bool m_settle = false; // rows of earlier sessions wait to be settled
    int m_stopWaitMs = 5000;
};
