#pragma once

#include "filter/cleanrun.h"
#include "filter/runguard.h"
#include "learn/learnedmodel.h"
#include "rules/rules.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class Pop3Session;
class SpammerList;

// One account's clean as the window sets it up, and what its options point to: it lives as
// long as the run.
struct CleanSetup
{
    const SpammerList *list = nullptr; // read at each message as it is then
    CleanAccount account;
    CleanOptions options;
    RuleSet rules;
    LearnedModel model;
    bool haveModel = false;
};

// The window's runs, one at a time: a clean of the fields' account, a clean of every stored
// account one after another ("Clean all my accounts"), Stop, and any other task a front end
// claims through runTask() (the clean by size). It owns the CleanRun and the RunGuard claim of
// the run under way, from the click to the last account's end; the window sets each account's
// run up and shows what comes back (Front), and hears finished() once the whole run is over.
//
// A clean of one account: (for a stored one) its values, setUp, the token when it signs in with
// one (Front::prepareToken, which may answer later), CleanRun::start, runFinished,
// Front::cleanEnded. "Clean all my
// accounts" does that for each stored account in turn, the next one starting from the event
// loop when the last one has finished; Stop ends the current account's run only, and the next
// account follows.
class RunController : public QObject
{
    Q_OBJECT
public:
    // The window's side of one account's clean.
    class Front
    {
    public:
        virtual ~Front() = default;
        // "Clean all my accounts": the stored account's values into the fields, then
        // then(loaded), at once or later (a password the desktop's secret store holds). Not
        // loaded: that account is left out.
        virtual void loadStoredAccount(const QString &name,
                                       const std::function<void(bool)> &then) = 0;
        // The clean of the fields' account; storedName: the stored account of "Clean all my
        // accounts", else empty. May throw: that account is left out.
        virtual void setUpClean(const QString &storedName, CleanSetup *setup) = 0;
        // The account's token, when it signs in with one: then(ok, the account with it), at
        // once or later. Not ok: the window has said why, and nothing is run.
        virtual void prepareToken(const CleanAccount &account,
                                  const std::function<void(bool, const CleanAccount &)> &then) = 0;
        // The account's clean has ended. ran: CleanRun ran (result is its result); else it
        // never started (the token failed, or Stop came first).
        virtual void cleanEnded(const QString &storedName, const CleanSetup &setup, bool ran,
                                CleanRun::Result result) = 0;
    };

    RunController(Pop3Session &session, CleanUi &ui, Front &front, QObject *parent = nullptr);
    ~RunController() override;

    CleanRun *cleanRun() const { return m_cleanRun; }

    // Starts a clean of the fields' account, holding mailboxKey (RunGuard::mailboxKey) until it
    // has ended. False, touching nothing, while a run is going or the mailbox is held.
    bool startClean(const QString &mailboxKey);
    // "Clean all my accounts": these stored accounts in turn, holding "a run" (RunGuard's empty
    // key) until the last one has ended. False, touching nothing, while a run is going.
    bool startCleanAll(const QStringList &storedNames);
    // Stop: the clean under way stops (CleanRun::stop); a token refresh on its way is left to
    // end by itself (its new refresh token kept), and no clean follows it for that account.
    void stop();
    // Another task as the window's one run: start gets the function to call once it has ended.
    // False, starting nothing, while a run is going or the mailbox is held.
    bool runTask(const QString &mailboxKey,
                 const std::function<void(const std::function<void()> &ended)> &start);

    bool running() const { return m_state != State::Idle; }
    // Whether the run under way is "Clean all my accounts".
    bool cleaningAll() const { return m_all; }
    // The stored account "Clean all my accounts" cleans now; empty otherwise.
    const QString &currentStoredName() const { return m_current; }

signals:
    // An account's clean has ended (after Front::cleanEnded): the run's result; for one that
    // never started LoginFailed (its token failed) or EndedEarly (Stop came first).
    void accountFinished(CleanRun::Result result);
    // The whole run is over and its claim released.
    void finished();

private:
    enum class State
    {
        Idle,
        Loading,  // "Clean all my accounts": the stored account's values on their way
        Token,    // the account's token on its way
        Cleaning, // CleanRun under way
        Between,  // the next account comes from the event loop
        Task,     // a task of runTask()
    };
    // Holds mailboxKey for the run about to start: false while a run is going or the mailbox
    // is held.
    bool claim(const QString &mailboxKey);
    bool begin(const QString &mailboxKey, const QStringList &storedNames, bool all);
    void nextAccount();
    void accountLoaded(quint64 id, bool loaded);
    // The account's run set up and its token asked for: false when it was left out.
    bool startAccount();
    void tokenReady(quint64 id, bool ok, const CleanAccount &account);
    void accountEnded(bool ran, CleanRun::Result result);
    void endRun();

    CleanRun *m_cleanRun;
    Front &m_front;
    State m_state = State::Idle;
    RunGuard::Claim m_claim;
    QStringList m_queue;
    int m_index = 0;
    bool m_all = false;
    bool m_stopRequested = false; // Stop came before the current account's clean started
    QString m_current;
    std::unique_ptr<CleanSetup> m_setup;
    quint64 m_runId = 0; // a token answer for an earlier account does nothing
};
