// The tray's notice after a clean a trigger started: the window may be hidden, so the tray
// icon tells what was deleted. A click on "Clean now!" shows its result in the window instead.

#include "gui/mainwindow/mainwindow.h"

#include "filter/sizecleanrun.h"
#include "filter/sizecleansession.h"
#include "gui/platform/trayicon.h"
#include "gui/senderswindow.h"
#include "pop3/pop3types.h"

#include <QLineEdit>
#include <QPointer>
#include <QScopeGuard>
#include <QStringList>

#include <utility>

namespace {

// The host as the user typed it, without scheme and port; a text that does not parse is shown
// as it stands, capped.
QString hostName(const QString &text)
{
    HostSpec spec;
    if (HostSpec::parse(text, &spec, nullptr) && !spec.host.isEmpty())
        return spec.host.left(100);
    return text.trimmed().left(100);
}

QString deletedText(int deleted, const QString &what, const QString &host)
{
    return QString::number(deleted) + QLatin1Char(' ') + what + (deleted == 1 ? "" : "s") +
           QStringLiteral(" deleted from ") + host;
}

const QString Title = QStringLiteral("Quell Mail");

} // namespace

void MainWindow::automaticClean()
{
    // Nobody may be there: no box waits for a click, so the run ends and the next trigger
    // finds none in progress.
    m_sendersOffered = false;
    m_certificateOffered.reset();
    m_automaticLines.clear();
    m_unattended = true;
    cleanNow();
    // Refused (a run in progress): the next click is attended again.
    if (!m_runs->running())
        m_unattended = false;
}

void MainWindow::automaticAccountEnded(CleanRun::Result result)
{
    // One line per account whose run ended with its deletions taken by the server (all
    // accounts are cleaned one after another when "Clean all accounts" is on).
    if (result == CleanRun::Result::OutcomeUnknown) {
        // Neither deleted nor kept: the server's answer to QUIT was lost.
        m_automaticLines << QStringLiteral("%1 deletion(s) on %2 may or may not have been "
                                           "carried out: the answer to QUIT was lost.")
                                .arg(m_cleanRun->unknownCount())
                                .arg(hostName(hostEdit->text()));
        return;
    }
    const int deleted = m_cleanRun->deletedCount();
    if (result != CleanRun::Result::Completed || deleted <= 0)
        return;
    m_automaticLines << deletedText(deleted, QStringLiteral("spam message"),
                                    hostName(hostEdit->text()));
}

void MainWindow::automaticCleanEnded()
{
    QStringList lines = std::exchange(m_automaticLines, {});
    if (lines.isEmpty())
        return;
    if (m_sendersOffered)
        lines << QStringLiteral("Click here for the senders list.");
    m_deletedOffered = true;
    trayIcon->showMessage(Title, lines.join(QLatin1Char('\n')));
}

void MainWindow::trayMessageClicked()
{
    // The click does what the notice said, and only that: the certificate question, the senders
    // list it offered, or else what the run deleted.
    if (m_certificateOffered) {
        const PendingCertificate pending = *m_certificateOffered;
        m_certificateOffered.reset();
        trustCertificate(pending.hostKey, pending.error);
        return;
    }
    if (m_sendersOffered && m_sendersWindow) {
        m_sendersOffered = false;
        m_deletedOffered = false;
        m_sendersWindow->show();
        m_sendersWindow->raise();
        return;
    }
    if (m_deletedOffered) {
        m_deletedOffered = false;
        showDeletedMessages();
    }
}

void MainWindow::automaticSizeClean()
{
    // The session's deletions count once its QUIT has committed them, which may be after the
    // window has closed; the notice goes with that one session. Its connect and login errors go
    // by the notice too.
    SizeCleanSession &session = sizeCleanRun()->secondHalf();
    const QPointer<TrayIcon> tray = trayIcon;
    const QPointer<MainWindow> self = this;
    const QString host = hostName(hostEdit->text());
    session.setCommitNotice([tray, self, host](int deleted) {
        if (self)
            self->m_deletedOffered = true;
        if (tray)
            tray->showMessage(Title, deletedText(deleted, QStringLiteral("message"), host));
    });
    // A run that did not start (a run in progress, the fields empty) leaves no notice behind
    // for a later session.
    if (!startSizeClean(true))
        session.setCommitNotice(nullptr);
}
