#include "filter/sizecleanrun.h"

#include "filter/sessionopening.h"
#include "filter/sizecleansession.h"
#include "pop3/pop3session.h"
#include "pop3/sizecleanheaders.h"

#include <QMetaObject>

SizeCleanRun::SizeCleanRun(SizeCleanSession &secondHalf, SessionUi &ui, QObject *parent)
    : QObject(parent), m_second(secondHalf), m_ui(ui), m_session(new Pop3Session(this))
{
    connect(&m_second, &SizeCleanSession::automaticDeletionOver, this, [this] {
        if (m_step == Step::Session && m_mode == Mode::Unattended)
            endSecondHalf();
    });
    connect(&m_second, &SizeCleanSession::sequenceFailed, this, [this] {
        if (m_step == Step::Session && m_mode == Mode::Unattended)
            endSecondHalf();
    });
    connect(&m_second, &SizeCleanSession::sessionEnded, this, [this](bool committed, int deleted) {
        if (m_step == Step::Session || m_step == Step::Ending)
            sessionEnded(committed, deleted);
    });
}

SizeCleanRun::~SizeCleanRun()
{
    // What a run still has under way calls back into nothing.
    ++m_runId;
    m_session->abort();
}

template <typename Body> void SizeCleanRun::guardedStep(Body &&body)
{
    bool threw = false;
    try {
        body();
    } catch (...) {
        threw = true;
    }
    // Any failure ends the clean where it is, silently; the connection closes without QUIT.
    if (threw) {
        m_session->abort();
        finish(m_stopped ? Outcome::Stopped : Outcome::EndedEarly);
    }
}

std::function<void(std::exception_ptr)> SizeCleanRun::failure()
{
    const int id = m_runId;
    return [this, id](const std::exception_ptr &) {
        if (id != m_runId || !running())
            return;
        m_session->abort();
        finish(m_stopped ? Outcome::Stopped : Outcome::EndedEarly);
    };
}

bool SizeCleanRun::start(const CleanAccount &account, Mode mode)
{
    if (running())
        return false;
    ++m_runId;
    m_account = account;
    m_mode = mode;
    m_stopped = false;
    m_count = 0;
    m_index = 0;
    m_records.clear();
    m_step = Step::Opening;
    m_opening = std::make_unique<SessionOpening>(*m_session, m_ui);
    SessionOpening::Steps steps;
    // The status line keeps what the failure's box said.
    steps.clearStatusOnFailure = false;
    const int id = m_runId;
    guardedStep([&] {
        m_opening->open(
            m_account, steps,
            [this, id](SessionOpening::Outcome outcome) {
                if (id == m_runId && m_step == Step::Opening)
                    guardedStep([&] { opened(int(outcome)); });
            },
            failure());
    });
    return true;
}

void SizeCleanRun::opened(int outcome)
{
    switch (SessionOpening::Outcome(outcome)) {
    case SessionOpening::Outcome::LoggedIn:
        break;
    case SessionOpening::Outcome::ConnectFailed:
    case SessionOpening::Outcome::NoTls:
        finish(m_stopped ? Outcome::Stopped : Outcome::ConnectFailed);
        return;
    case SessionOpening::Outcome::LoginRefused:
        m_session->abort();
        finish(Outcome::LoginRefused);
        return;
    }
    if (m_stopped) {
        m_session->abort();
        finish(Outcome::Stopped);
        return;
    }
    m_count = m_session->messageCount();
    emit progressMaximum(m_count);
    m_step = Step::Reading;
    m_index = 1;
    readNext();
}

void SizeCleanRun::readNext()
{
    if (m_index > m_count) {
        // The ids let the session check that its numbers name the same messages.
        if (m_count > 0 && m_session->connected()) {
            const int id = m_runId;
            m_session->uniqueIds(
                [this, id](const QMap<int, QByteArray> &ids) {
                    if (id == m_runId && m_step == Step::Reading)
                        guardedStep([&] { idsRead(ids); });
                },
                [this, id](const std::exception_ptr &) {
                    // No ids: entries are matched by number alone.
                    if (id == m_runId && m_step == Step::Reading)
                        guardedStep([&] { idsRead({}); });
                });
            return;
        }
        idsRead({});
        return;
    }
    emit progress(m_index);
    const int id = m_runId;
    m_session->retrieveHeader(
        m_index,
        [this, id](const QByteArray &header) {
            if (id == m_runId && m_step == Step::Reading)
                guardedStep([&] { headerRead(header); });
        },
        failure());
}

void SizeCleanRun::headerRead(const QByteArray &header)
{
    // A header that cannot be read leaves its record without lines.
    m_records.insert(m_index, SizeCleanHeaders::message(m_index, header));
    ++m_index;
    // A turn of the event loop between messages, so Stop, the timers and painting come in
    // even when every reply is in already.
    const int id = m_runId;
    QMetaObject::invokeMethod(
        this,
        [this, id] {
            if (id != m_runId || m_step != Step::Reading)
                return;
            if (m_stopped) {
                m_session->abort();
                finish(Outcome::Stopped);
                return;
            }
            guardedStep([this] { readNext(); });
        },
        Qt::QueuedConnection);
}

void SizeCleanRun::idsRead(const QMap<int, QByteArray> &ids)
{
    for (auto it = ids.cbegin(); it != ids.cend(); ++it) {
        if (m_records.contains(it.key()))
            m_records[it.key()].uid = it.value();
    }
    m_step = Step::Quitting;
    const int id = m_runId;
    // No DELE went out on this connection: its QUIT removes nothing.
    m_session->quit([this, id] {
        if (id == m_runId && m_step == Step::Quitting)
            guardedStep([this] { firstHalfQuit(); });
    });
}

void SizeCleanRun::firstHalfQuit()
{
    if (m_stopped) {
        finish(Outcome::Stopped);
        return;
    }
    // The session's own connection trusts what the first half's did, the certificate the user
    // accepted included.
    MailAccount account = m_account;
    account.trust = m_opening->trust();
    m_second.setAccount(account, m_account.password);
    if (!m_account.accessToken.isEmpty())
        m_second.setToken(m_account.saslMechanism, m_account.accessToken);
    emit progress(0);
    // The session holds them from here on, and gives them back once it has ended.
    m_second.setMessages(m_records);
    m_records = {};
    m_step = Step::Session;
    if (m_mode == Mode::Unattended)
        m_second.start();
    else
        emit sessionReady(&m_second);
}

void SizeCleanRun::endSecondHalf()
{
    m_step = Step::Ending;
    m_second.end();
}

void SizeCleanRun::sessionEnded(bool committed, int deleted)
{
    finish(m_stopped ? Outcome::Stopped : Outcome::Ended, committed, deleted);
}

void SizeCleanRun::stop()
{
    if (!running() || m_stopped)
        return;
    m_stopped = true;
    switch (m_step) {
    case Step::Opening:
    case Step::Reading:
        // Nothing to commit before the second half: the connection closes at once. What was
        // under way fails, and the run ends from its failure.
        m_session->abort();
        break;
    case Step::Session:
        endSecondHalf();
        break;
    case Step::Quitting: // the first half's QUIT ends, then the run
    case Step::Ending:
    case Step::Idle:
        break;
    }
}

void SizeCleanRun::finish(Outcome outcome, bool committed, int deleted)
{
    if (!running())
        return;
    m_step = Step::Idle;
    ++m_runId;
    Result result;
    result.outcome = outcome;
    result.committed = committed;
    result.deleted = deleted;
    // From the event loop: the caller of start() or stop() has returned first.
    QMetaObject::invokeMethod(
        this, [this, result] { emit finished(result); }, Qt::QueuedConnection);
}
