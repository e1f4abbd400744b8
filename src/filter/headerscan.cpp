/*
 * Runs one mailbox scan as a chain of callbacks on a single event loop: start() opens the session,
 * opened() checks the result and may ask for sizes, listed() fixes the message numbers, readNext()
 * fetches one header per turn, and quit() and finish() close and report. Callbacks carry the
 * m_runId they were made under and do nothing once it has changed or m_running is false. stop()
 * mostly sets m_stopped and closes the connection; the steps that follow turn that into the
 * outcome.
 */
#include "filter/headerscan.h"

#include "pop3/pop3session.h"

#include <QMetaObject>

HeaderScan::HeaderScan(Pop3Session &session, SessionUi &ui, QObject *parent)
    : QObject(parent), m_session(session), m_ui(ui)
{
}

HeaderScan::~HeaderScan()
{
    // What is still under way calls back into nothing.
    ++m_runId;
}

// An exception in a step, including one from a slot directly connected to header(), ends the run
// here and does not travel into the session's callbacks. The flag lets abort() and finish() run
// after the handler has been left.
template <typename Body> void HeaderScan::guardedStep(Body &&body)
{
    bool threw = false;
    try {
        body();
    } catch (...) {
        threw = true;
    }
    if (threw) {
        m_session.abort();
        finish(m_stopped ? Outcome::Stopped : Outcome::EndedEarly);
    }
}

Pop3Session::Failure HeaderScan::failure()
{
    const int id = m_runId;
    return [this, id](const std::exception_ptr &) {
        if (id != m_runId || !m_running)
            return;
        // The connection is closed without QUIT; nothing was marked for deletion anyway.
        m_session.abort();
        finish(m_stopped ? Outcome::Stopped : Outcome::EndedEarly);
    };
}

bool HeaderScan::start(const CleanAccount &account, const Options &options)
{
    if (m_running)
        return false;
    m_running = true;
    m_stopped = false;
    m_quitting = false;
    // Must change before the callbacks below are made, as they copy it.
    ++m_runId;
    m_options = options;
    m_result = Result();
    m_numbers.clear();
    m_at = 0;
    m_opening = std::make_unique<SessionOpening>(m_session, m_ui);
    const int id = m_runId;
    guardedStep([&] {
        m_opening->open(
            account, m_options.steps,
            [this, id](SessionOpening::Outcome outcome) {
                if (id == m_runId && m_running)
                    guardedStep([&] { opened(outcome); });
            },
            failure());
    });
    return true;
}

void HeaderScan::opened(SessionOpening::Outcome outcome)
{
    // A connection closed by stop() can come back as ConnectFailed, so m_stopped is looked at
    // before that outcome is passed on.
    switch (outcome) {
    case SessionOpening::Outcome::LoggedIn:
        break;
    case SessionOpening::Outcome::ConnectFailed:
        finish(m_stopped ? Outcome::Stopped : Outcome::ConnectFailed);
        return;
    case SessionOpening::Outcome::NoTls:
        finish(Outcome::NoTls);
        return;
    case SessionOpening::Outcome::LoginRefused:
        m_session.abort();
        finish(Outcome::LoginRefused);
        return;
    }
    if (m_stopped) {
        m_session.abort();
        finish(Outcome::Stopped);
        return;
    }
    m_result.messageCount = m_session.messageCount();
    // Asking for message 8 of 5 still ends with QUIT. The outcome is stored first because quit()
    // hands m_result.outcome to finish().
    if (m_options.which == Which::One && m_options.number > m_result.messageCount) {
        m_result.outcome = Outcome::NoSuchMessage;
        quit();
        return;
    }
    if (!m_options.listSizes) {
        listed();
        return;
    }
    const int id = m_runId;
    m_session.listSizes(
        [this, id](const QMap<int, qint64> &sizes) {
            if (id != m_runId || !m_running)
                return;
            m_result.sizes = sizes;
            guardedStep([this] { listed(); });
        },
        failure());
}

void HeaderScan::listed()
{
    switch (m_options.which) {
    case Which::All:
        for (int i = 1; i <= m_result.messageCount; ++i)
            m_numbers << i;
        break;
    case Which::Listed:
        // QMap keys come in ascending order: sizes for 3, 1 and 7 are read as 1, 3, 7.
        m_numbers = m_result.sizes.keys();
        break;
    case Which::One:
        m_numbers << m_options.number;
        break;
    }
    // Set ahead of the first read; a later failure or stop replaces it through finish()'s
    // argument.
    m_result.outcome = Outcome::Done;
    readNext();
}

void HeaderScan::readNext()
{
    if (m_stopped) {
        m_session.abort();
        finish(Outcome::Stopped);
        return;
    }
    if (m_at >= m_numbers.size()) {
        quit();
        return;
    }
    const int number = m_numbers.at(m_at);
    const int id = m_runId;
    m_session.retrieveHeader(
        number,
        [this, id, number](const QByteArray &block) {
            if (id != m_runId || !m_running)
                return;
            // Moves on for an empty block too, so one unreadable message does not end the scan. If
            // the slot throws, the run is finished and the queued call below finds it over.
            ++m_at;
            guardedStep([&] {
                emit header(number, block, block.isEmpty() ? m_session.headerProblem() : QString());
            });
            // A turn of the event loop between messages, so Ctrl-C and the timers come in
            // even when every reply is in already.
            QMetaObject::invokeMethod(
                this,
                [this, id] {
                    if (id == m_runId && m_running)
                        guardedStep([this] { readNext(); });
                },
                Qt::QueuedConnection);
        },
        failure());
}

void HeaderScan::quit()
{
    m_quitting = true;
    const int id = m_runId;
    // No DELE went out: QUIT removes nothing.
    m_session.quitWithin(-1, [this, id](bool accepted) {
        if (id != m_runId || !m_running)
            return;
        m_result.quitAccepted = accepted;
        finish(m_result.outcome);
    });
}

void HeaderScan::stop()
{
    if (!m_running || m_stopped)
        return;
    m_stopped = true;
    if (m_quitting) {
        // The listing is complete: QUIT gets a fixed time, then the connection closes.
        m_session.quitWithin(m_options.quitDeadlineMs, [](bool) {});
        return;
    }
    m_session.abort();
}

void HeaderScan::finish(Outcome outcome)
{
    if (!m_running)
        return;
    m_running = false;
    // Makes the callbacks still under way stale; together with the m_running check this gives one
    // finished() per run.
    ++m_runId;
    m_result.outcome = outcome;
    if (outcome == Outcome::EndedEarly)
        m_result.error = m_session.lastError();
    // A copy, because running() is already false: a new start() may reset m_result before the
    // queued signal goes out.
    const Result result = m_result;
    // From the event loop: the caller of start() or stop() has returned first.
    QMetaObject::invokeMethod(
        this, [this, result] { emit finished(result); }, Qt::QueuedConnection);
}
