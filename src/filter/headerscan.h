#pragma once

#include "filter/cleanrun.h"
#include "filter/sessionopening.h"

#include <QMap>
#include <QObject>

#include <memory>

class Pop3Session;
class SessionUi;

// Reading headers without deleting, as a task: the list of the mailbox by size, the explain of
// one message and the test of the rules against the mailbox. One session over the caller's
// Pop3Session: the opening (SessionOpening, its failures told through the SessionUi), LIST when
// asked, "TOP n 0" for the messages asked for, then QUIT, which removes nothing (no DELE goes
// out). Each header comes out through header() as it is read, in order, one event-loop turn
// apart; finished() comes once, from the event loop, after QUIT or the failure.
//
// stop() before QUIT closes the connection at once (nothing to commit); during QUIT it bounds
// the QUIT's answer to quitDeadlineMs from the call (Pop3Session::quitWithin), the listing being
// complete already.
class HeaderScan : public QObject
{
    Q_OBJECT
public:
    enum class Which
    {
        All,    // 1 to the STAT count (with Steps::count)
        Listed, // every message LIST named, in its order (with listSizes)
        One,    // `number` only; beyond the STAT count: NoSuchMessage
    };
    struct Options
    {
        SessionOpening::Steps steps;
        bool listSizes = false; // LIST before the headers
        Which which = Which::All;
        int number = 0;
        int quitDeadlineMs = 3000; // Stop during QUIT
    };
    enum class Outcome
    {
        Done, // every header asked for was read (or refused one by one) and QUIT went out
        ConnectFailed,
        NoTls,
        LoginRefused,
        NoSuchMessage, // Which::One beyond the count (QUIT sent)
        EndedEarly,    // the connection failed: lastError() says why
        Stopped,
    };
    struct Result
    {
        Outcome outcome = Outcome::EndedEarly;
        int messageCount = 0;      // STAT's, with Steps::count
        QMap<int, qint64> sizes;   // LIST's, with listSizes
        bool quitAccepted = false; // the server answered QUIT +OK
        Pop3Error error;           // the session's last error, for EndedEarly
    };

    HeaderScan(Pop3Session &session, SessionUi &ui, QObject *parent = nullptr);
    ~HeaderScan() override;

    // Returns at once; false (nothing started) while a scan is going.
    bool start(const CleanAccount &account, const Options &options);
    void stop();
    bool running() const { return m_running; }
    // While the headers come: what LIST gave (with listSizes).
    const QMap<int, qint64> &sizes() const { return m_result.sizes; }

signals:
    // Header n as "TOP n 0" gave it; empty with problem (Pop3Session::headerProblem) when it
    // could not be read.
    void header(int number, const QByteArray &header, const QString &problem);
    void finished(const HeaderScan::Result &result);

private:
    Pop3Session::Failure failure();
    template <typename Body> void guardedStep(Body &&body);
    void opened(SessionOpening::Outcome outcome);
    void listed();
    void readNext();
    void quit();
    void finish(Outcome outcome);

    Pop3Session &m_session;
    SessionUi &m_ui;
    std::unique_ptr<SessionOpening> m_opening;
    Options m_options;
    Result m_result;
    QList<int> m_numbers;
    int m_at = 0;
    bool m_running = false;
    bool m_stopped = false;
    bool m_quitting = false;
    int m_runId = 0;
};
