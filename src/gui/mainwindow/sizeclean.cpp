#include "gui/mainwindow/mainwindow.h"

#include "filter/guard.h"
#include "filter/runguard.h"
#include "filter/sizecleanrun.h"
#include "gui/dialogs.h"
#include "gui/mainwindow/runcontroller.h"
#include "gui/sizecleansessiondialog.h"
#include "learn/learnedscore.h"
#include "schedule/cleaningschedule.h"
#include "settings/certificates.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QProgressBar>

#include <utility>

// The clean by size as a task (SizeCleanRun): the headers' sender and subject lines over a
// connection of its own, then the session that lists, deletes and previews over another. A click
// shows the session window; a trigger's run with the window hidden runs the session without it.

SizeCleanRun *MainWindow::sizeCleanRun()
{
    if (m_sizeRun)
        return m_sizeRun;
    // The session the window shows; without the program's windows, one of the run's own.
    SizeCleanSession *second =
        m_sessionDialog ? m_sessionDialog->session() : new SizeCleanSession(this);
    m_sizeRun = new SizeCleanRun(*second, *this, this);
    connect(m_sizeRun, &SizeCleanRun::progressMaximum, this,
            [this](int maximum) { progressBar->setMaximum(maximum); });
    connect(m_sizeRun, &SizeCleanRun::progress, this,
            [this](int value) { progressBar->setValue(value); });
    connect(m_sizeRun, &SizeCleanRun::sessionReady, this, [this] {
        // Shown without waiting for it: the run goes on when the window's session has ended.
        if (m_sessionDialog) {
            m_sessionDialog->show();
            m_sessionDialog->raise();
            m_sessionDialog->activateWindow();
        }
    });
    connect(m_sizeRun, &SizeCleanRun::finished, this,
            [this](const SizeCleanRun::Result &) { guarded([this] { sizeCleanEnded(); }); });
    return m_sizeRun;
}

bool MainWindow::startSizeClean(bool unattended)
{
    // One connection, one run: a clean by sender or another clean by size still runs.
    if (runInProgress()) {
        setStatus(RunGuard::busyText());
        return false;
    }
    SizeCleanRun *run = sizeCleanRun();
    run->secondHalf().entries()->clear();

    CleanAccount account;
    account.host = hostEdit->text();
    account.user = userEdit->text();
    account.password = passwordEdit->text();
    if (account.host.isEmpty() || account.user.isEmpty())
        return false;
    // The window's one run from here on, the token refresh before it included, so a second
    // click or a trigger meanwhile neither refreshes again nor connects.
    if (!m_runs->runTask(QString(),
                         [this](const std::function<void()> &ended) { m_sizeTaskEnded = ended; })) {
        setStatus(RunGuard::busyText());
        return false;
    }
    m_sizeCleanRunning = true;
    m_unattended = unattended;
    m_runFailure.clear();
    // A stored account that signs in with a token: a fresh one for both halves.
    prepareToken(account, [this, unattended](bool ok, const CleanAccount &withToken) {
        bool started = false;
        guarded([&] { started = ok && sizeCleanAnswered(withToken, unattended); });
        if (!started)
            sizeCleanEnded();
    });
    return true;
}

bool MainWindow::sizeCleanAnswered(CleanAccount account, bool unattended)
{
    if (account.password.isEmpty() && account.accessToken.isEmpty())
        return false;
    SizeCleanRun *run = sizeCleanRun();
    SizeCleanSession &session = run->secondHalf();
    m_cleanRun->resetDeletedCount();
    m_schedule->runStarted();
    progressBar->setMinimum(0);
    HostSpec spec;
    if (HostSpec::parse(account.host, &spec, nullptr)) {
        account.trust.pinnedSha256 = trustedCertificate(spec.key());
        account.trust.spokeTlsBefore = Certificates::spokeTls(spec.key());
    }
    // What the session reads of this window at the moment of use. Its problems go in a box
    // over the session window, or by the notice for a trigger's run.
    SizeCleanSession::Policy policy;
    policy.autoDelete = [this] { return autoDeleteLargeBox->isChecked(); };
    policy.limitText = [this] { return sizeLimitEdit->text(); };
    policy.deletedStore = m_deletedStore.get();
    policy.learnedPath = LearnedScore::defaultPath();
    if (m_sessionDialog) {
        SizeCleanSessionDialog *dialog = m_sessionDialog;
        dialog->setOwner({policy.autoDelete, policy.limitText,
                          [this, dialog](const QString &text) {
                              if (m_unattended)
                                  showError(text);
                              else
                                  Dialogs::showError(dialog, text);
                          },
                          policy.deletedStore, policy.learnedPath});
    } else {
        session.setPolicy(policy);
        connect(
            &session, &SizeCleanSession::reportError, this,
            [this](const QString &text) { showError(text); }, Qt::UniqueConnection);
    }
    // Nobody may be there to close a session window: a trigger's run with the window hidden
    // deletes what the options say and ends by itself.
    const bool headless = !m_sessionDialog || (unattended && (!isVisible() || isMinimized()));
    return run->start(account,
                      headless ? SizeCleanRun::Mode::Unattended : SizeCleanRun::Mode::Window);
}

void MainWindow::sizeCleanEnded()
{
    m_sizeCleanRunning = false;
    // Stop ended the session while its window was open: the window goes with it.
    if (m_sessionDialog && m_sessionDialog->isVisible())
        m_sessionDialog->reject();
    // A session that never started (the header scan failed) leaves no notice behind for a later
    // one.
    if (m_sizeRun)
        m_sizeRun->secondHalf().setCommitNotice(nullptr);
    m_unattended = false;
    // The window's run is over: its claim goes, and a close asked for meanwhile goes ahead.
    if (const std::function<void()> ended = std::exchange(m_sizeTaskEnded, nullptr))
        ended();
    else
        runEnded();
    emit sizeCleanFinished();
}

void MainWindow::stopSizeClean()
{
    if (m_sizeRun)
        m_sizeRun->stop();
}

void MainWindow::cleanBySize()
{
    startSizeClean(false);
}
