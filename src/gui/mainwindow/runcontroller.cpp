#include "gui/mainwindow/runcontroller.h"

#include "filter/guard.h"

#include <memory>

RunController::RunController(Pop3Session &session, CleanUi &ui, Front &front, QObject *parent)
    : QObject(parent), m_cleanRun(new CleanRun(session, ui, this)), m_front(front)
{
    connect(m_cleanRun, &CleanRun::runFinished, this, [this](CleanRun::Result result) {
        if (m_state == State::Cleaning)
            accountEnded(true, result);
    });
}

RunController::~RunController() = default;

bool RunController::startClean(const QString &mailboxKey)
{
    return begin(mailboxKey, {}, false);
}

bool RunController::startCleanAll(const QStringList &storedNames)
{
    return begin(QString(), storedNames, true);
}

bool RunController::claim(const QString &mailboxKey)
{
    if (running())
        return false;
    RunGuard::Claim held = RunGuard::shared().claim(mailboxKey);
    if (!held)
        return false;
    m_claim = std::move(held);
    return true;
}

bool RunController::begin(const QString &mailboxKey, const QStringList &storedNames, bool all)
{
    if (!claim(mailboxKey))
        return false;
    m_queue = storedNames;
    m_all = all;
    m_index = 0;
    m_stopRequested = false;
    m_state = State::Between;
    // The first account from the click itself: its first texts show at once.
    nextAccount();
    return true;
}

bool RunController::runTask(const QString &mailboxKey,
                            const std::function<void(const std::function<void()> &)> &start)
{
    if (!claim(mailboxKey))
        return false;
    m_state = State::Task;
    const quint64 id = ++m_runId;
    start([this, id] {
        if (id == m_runId && m_state == State::Task)
            endRun();
    });
    return true;
}

void RunController::stop()
{
    // The account's values or its token on their way: no clean follows them for this account.
    if (m_state == State::Loading || m_state == State::Token)
        m_stopRequested = true;
    // The run's own Stop says what it did (also when no session is open). Under "Clean all my
    // accounts" it ends the current account's run only; the next account follows.
    m_cleanRun->stop();
}

void RunController::nextAccount()
{
    // One account's damaged values do not keep the others from being cleaned. Accounts that
    // answer at once go on here; one that answers later goes on from accountLoaded.
    while (m_index < (m_all ? int(m_queue.size()) : 1)) {
        m_current = m_all ? m_queue.at(m_index) : QString();
        m_stopRequested = false;
        ++m_index;
        m_setup = std::make_unique<CleanSetup>();
        if (!m_all) {
            if (startAccount())
                return;
            continue;
        }
        m_state = State::Loading;
        const quint64 id = ++m_runId;
        // -1: no answer yet; 0: left out; 1: loaded. Set when the answer comes inside the call.
        const auto atOnce = std::make_shared<int>(-1);
        const auto inCall = std::make_shared<bool>(true);
        if (!guarded([&] {
                m_front.loadStoredAccount(m_current, [this, id, atOnce, inCall](bool loaded) {
                    if (*inCall)
                        *atOnce = loaded ? 1 : 0;
                    else
                        accountLoaded(id, loaded);
                });
            }))
            *atOnce = 0;
        *inCall = false;
        if (*atOnce < 0)
            return;
        m_state = State::Between;
        if (*atOnce == 1 && !m_stopRequested && startAccount())
            return;
    }
    endRun();
}

void RunController::accountLoaded(quint64 id, bool loaded)
{
    if (id != m_runId || m_state != State::Loading)
        return;
    m_state = State::Between;
    if (loaded && !m_stopRequested && startAccount())
        return;
    QMetaObject::invokeMethod(
        this, [this] { nextAccount(); }, Qt::QueuedConnection);
}

bool RunController::startAccount()
{
    if (!guarded([this] { m_front.setUpClean(m_current, m_setup.get()); }))
        return false;
    m_state = State::Token;
    const quint64 id = ++m_runId;
    if (guarded([this, id] {
            m_front.prepareToken(
                m_setup->account,
                [this, id](bool ok, const CleanAccount &account) { tokenReady(id, ok, account); });
        }))
        return true;
    if (m_state == State::Token)
        m_state = State::Between;
    return false;
}

void RunController::tokenReady(quint64 id, bool ok, const CleanAccount &account)
{
    if (id != m_runId || m_state != State::Token)
        return;
    if (!ok || m_stopRequested) {
        // A token that failed counts as a refused login, as a run's own would.
        accountEnded(false, ok ? CleanRun::Result::EndedEarly : CleanRun::Result::LoginFailed);
        return;
    }
    m_setup->account = account;
    m_state = State::Cleaning;
    if (!m_cleanRun->start(m_setup->account, *m_setup->list, m_setup->options))
        accountEnded(false, CleanRun::Result::Refused);
}

void RunController::accountEnded(bool ran, CleanRun::Result result)
{
    m_state = State::Between;
    guarded([&] { m_front.cleanEnded(m_current, *m_setup, ran, result); });
    emit accountFinished(result);
    // The next account from the event loop: the run that just ended is done with its last
    // step, and Stop, the timers and painting come in between accounts.
    if (m_all && m_index < int(m_queue.size()))
        QMetaObject::invokeMethod(
            this, [this] { nextAccount(); }, Qt::QueuedConnection);
    else
        endRun();
}

void RunController::endRun()
{
    m_state = State::Idle;
    m_current.clear();
    m_queue.clear();
    m_all = false;
    m_stopRequested = false;
    m_claim.release();
    emit finished();
}
