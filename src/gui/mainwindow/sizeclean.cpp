#include "gui/mainwindow/mainwindow.h"

#include "filter/guard.h"
#include "filter/runguard.h"
#include "filter/sessionopening.h"
#include "gui/sizecleansessiondialog.h"
#include "learn/learnedscore.h"
#include "pop3/blockingwait.h"
#include "pop3/pop3client.h"
#include "schedule/cleaningschedule.h"
#include "settings/certificates.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QProgressBar>

// The clean by size: the headers' sender and subject lines over the POP3 client, then the session
// window, which lists, deletes and previews over a connection of its own.

// The first half and the showing of the session window. Any failure ends it where it is.
void MainWindow::runSizeClean()
{
    SizeCleanSessionDialog *session = m_sessionDialog;
    if (session)
        session->clearEntries();

    const QString host = hostEdit->text();
    const QString user = userEdit->text();
    const QString password = passwordEdit->text();
    if (host.isEmpty() || user.isEmpty())
        return;
    CleanAccount account;
    account.host = host;
    account.user = user;
    account.password = password;
    // A stored account that signs in with a token: a fresh one for both halves.
    m_runFailure.clear();
    if (!prepareToken(&account) || (password.isEmpty() && account.accessToken.isEmpty()))
        return;

    m_cleanRun->resetDeletedCount();
    m_schedule->runStarted();
    progressBar->setMinimum(0);

    Pop3Client &pop = *pop3Client;
    pop.Port = QStringLiteral("110");
    HostSpec spec;
    if (HostSpec::parse(host, &spec, nullptr)) {
        account.trust.pinnedSha256 = trustedCertificate(spec.key());
        account.trust.spokeTlsBefore = Certificates::spokeTls(spec.key());
    }
    // A certificate that did not verify: the user may trust this one, as for a clean by sender.
    SessionOpening opening(pop.session(), *this);
    SessionOpening::Steps steps;
    steps.clearStatusOnFailure = false;
    if (waitBlocking<SessionOpening::Outcome>([&](auto done, auto failed) {
            opening.open(account, steps, done, failed);
        }) != SessionOpening::Outcome::LoggedIn)
        return;
    const TlsTrust trust = opening.trust();
    const int count = pop.session().messageCount();
    progressBar->setMaximum(count);

    const SizeCleanMessages records =
        SizeCleanSession::readRecords(pop, count, [this](int i) { progressBar->setValue(i); });
    pop.Quit();

    if (!session || session->isVisible())
        return;
    session->session->setAccount(host, QStringLiteral("110"), user, password, trust);
    if (!account.accessToken.isEmpty())
        session->session->setToken(account.saslMechanism, account.accessToken);
    progressBar->setValue(0);
    session->setMessages(records);
    session->setOwner({[this] { return autoDeleteLargeBox->isChecked(); },
                       [this] { return sizeLimitEdit->text(); },
                       [session](const QString &text) { Dialogs::showError(session, text); },
                       m_deletedStore.get(), LearnedScore::defaultPath()});
    session->exec();
}

void MainWindow::cleanBySize()
{
    // One connection, one run: a clean by sender or another clean by size still runs.
    if (runInProgress()) {
        setStatus(RunGuard::busyText());
        return;
    }
    RunGuard::Claim claim = RunGuard::shared().claim(QString());
    m_sizeCleanRunning = true;
    // A failure mid-way leaves no connection open for a later Stop to QUIT.
    if (!guarded([this] { runSizeClean(); }))
        pop3Client->Abort();
    m_sizeCleanRunning = false;
    claim.release();
    runEnded();
}
