#pragma once

#include "filter/cleanrun.h"
#include "pop3/sizecleanheaders.h"

#include <QObject>

#include <memory>

class Pop3Session;
class SessionOpening;
class SessionUi;
class SizeCleanSession;

// The clean by size as a task: the first half over a connection of its own (login, count, every
// header's sender and subject lines, the ids, QUIT), then the second half, the session that
// lists, deletes by size and by hand and commits with its own QUIT.
//
// Life of a run:
//   start()        returns at once. "Wait a moment, please..." and the count's text go to the
//                  SessionUi, as do the connect and login failures (the status line keeps the
//                  failure's text). progressMaximum(M) after the count, progress(i) before
//                  header i is read, progress(0) once they are all in.
//   the question   Mode::Window: once the first half has quit, sessionReady(session) asks the
//                  front end to show the session to the user (the session window starts it);
//                  the run pauses, holding no wait, until that session has ended (the window
//                  closed, its QUIT answered). Mode::Unattended: the run starts the session
//                  itself, and ends it once its automatic deletion has nothing more to do (or
//                  the login or listing failed), so nothing waits for a person.
//   stop()         in the first half: the connection closes without QUIT (no DELE went out);
//                  in the second: the session ends as a closed window ends it (QUIT commits the
//                  deletions the server accepted). Stop is a call; finished follows.
//   finished()     always from the event loop, once, after the session's QUIT (or the first
//                  half's failure).
// A continuation of an earlier run does nothing; no exception leaves the run.
class SizeCleanRun : public QObject
{
    Q_OBJECT
public:
    enum class Mode
    {
        Window,     // the session window shows the list; the user closes it
        Unattended, // a trigger's run: deletes what the options say, then ends by itself
    };
    enum class Outcome
    {
        ConnectFailed, // told through the SessionUi
        LoginRefused,  // told through the SessionUi
        EndedEarly,    // the first half failed (silently) or the session could not list
        Stopped,
        Ended, // the session ended (its QUIT answered or refused: see committed)
    };
    struct Result
    {
        Outcome outcome = Outcome::EndedEarly;
        bool committed = false; // the session's QUIT was answered +OK
        int deleted = 0;        // deletions that QUIT committed
    };
    // Where the run is, for a front end and a test.
    enum class Step
    {
        Idle,
        Opening,
        Reading,
        Quitting, // the first half's QUIT
        Session,  // the second half runs (Window: waiting for the session to end)
        Ending,   // the second half's QUIT is under way
    };

    // The second half is the session the front end shows (the session window's); the first
    // half's connection is the run's own.
    SizeCleanRun(SizeCleanSession &secondHalf, SessionUi &ui, QObject *parent = nullptr);
    ~SizeCleanRun() override;

    Pop3Session &firstHalf() { return *m_session; }
    SizeCleanSession &secondHalf() { return m_second; }

    // account: host, user, password or token, trust (with the certificates the front end
    // trusts). False (and nothing started) while a run is going.
    bool start(const CleanAccount &account, Mode mode);
    void stop();
    bool running() const { return m_step != Step::Idle; }
    Step step() const { return m_step; }
    Mode mode() const { return m_mode; }

signals:
    void progressMaximum(int maximum);
    void progress(int value);
    void sessionReady(SizeCleanSession *session);
    void finished(const SizeCleanRun::Result &result);

private:
    template <typename Body> void guardedStep(Body &&body);
    std::function<void(std::exception_ptr)> failure();
    void opened(int outcome);
    void readNext();
    void headerRead(const QByteArray &header);
    void idsRead(const QMap<int, QByteArray> &ids);
    void firstHalfQuit();
    void sessionEnded(bool committed, int deleted);
    void endSecondHalf();
    // The end of the run, from the event loop.
    void finish(Outcome outcome, bool committed = false, int deleted = 0);

    SizeCleanSession &m_second;
    SessionUi &m_ui;
    Pop3Session *m_session;
    std::unique_ptr<SessionOpening> m_opening;
    CleanAccount m_account;
    Mode m_mode = Mode::Window;
    Step m_step = Step::Idle;
    int m_runId = 0;
    bool m_stopped = false;
    int m_count = 0;
    int m_index = 0;
    SizeCleanMessages m_records;
};
