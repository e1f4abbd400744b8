#include "gui/mainwindow/mainwindow.h"

#include "filter/guard.h"
#include "filter/senderslist.h"
#include "filter/spammerlist.h"
#include "gui/addspammerdialog.h"
#include "gui/platform/trayicon.h"
#include "gui/senderswindow.h"
#include "pop3/pop3client.h"
#include "schedule/cleaningschedule.h"
#include "settings/certificates.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QSet>
#include <QSslCertificate>
#include <QSslError>

// The cleaning run by sender on the window side, and the spammer list's commands.

// The windows whose "Clean all my accounts" loop is under way (accounts.cpp): between two
// accounts no run is going, yet a start or an end of the program must still wait.
QSet<const MainWindow *> &windowsCleaningAll()
{
    static QSet<const MainWindow *> windows;
    return windows;
}

bool MainWindow::runInProgress() const
{
    return cleanRun->running() || sizeCleanRunning || windowsCleaningAll().contains(this);
}

void MainWindow::cleanNow()
{
    // One connection, one run: a start while a run is going is refused.
    if (runInProgress()) {
        setStatus(QStringLiteral("A cleaning is already running."));
        return;
    }
    guarded([this] {
        if (!cleanAllAccountsBox->isChecked())
            CleanMailbox();
        else
            cleanAllAccounts();
    });
    runEnded();
}

void MainWindow::CleanMailbox()
{
    CleanAccount account;
    account.host = hostEdit->text();
    account.user = userEdit->text();
    account.password = passwordEdit->text();
    HostSpec spec;
    QString syntaxError;
    if (HostSpec::parse(account.host, &spec, &syntaxError)) {
        account.trust.pinnedSha256 = trustedCertificate(spec.key());
        account.trust.spokeTlsBefore = Certificates::spokeTls(spec.key());
    }
    CleanOptions options;
    options.preview = previewBox->isChecked();
    options.recordSenders = showSendersBox->isChecked();
    cleanRun->CleanMailbox(account, *spammers, options);
}

void MainWindow::stop()
{
    cleanRun->stop();
}

// ---- CleanUi ----

void MainWindow::setStatus(const QString &text)
{
    statusPanel->setText(text);
}

void MainWindow::setTooltip(const QString &text)
{
    trayIcon->setToolTip(text);
}

void MainWindow::setProgressMinimum(int value)
{
    progressBar->setMinimum(value);
}

void MainWindow::setProgressMaximum(int value)
{
    // An empty mailbox gives 0..0, which a progress bar shows as busy; keep it a plain bar.
    progressBar->setMaximum(qMax(value, progressBar->minimum() + 1));
}

void MainWindow::setProgressPosition(int value)
{
    progressBar->setValue(value);
}

void MainWindow::showError(const QString &text)
{
    Dialogs::showError(this, text);
}

void MainWindow::showMessage(const QString &text)
{
    Dialogs::showMessage(this, text);
}

bool MainWindow::confirm(const QString &text)
{
    return Dialogs::confirm(this, text);
}

void MainWindow::clearSenders()
{
    senders->clear();
}

void MainWindow::recordSender(const QByteArray &header, const QByteArray &entry)
{
    senders->RecordSender(header, entry);
}

void MainWindow::showSendersList()
{
    // Shown without waiting; the run goes on to its end.
    if (sendersWindow) {
        sendersWindow->show();
        sendersWindow->raise();
    }
}

void MainWindow::resetPeriodCount()
{
    schedule->runStarted();
}

void MainWindow::setAccountPinned()
{
    accountPinned = true;
}

void MainWindow::processEvents()
{
    QCoreApplication::processEvents();
}

bool MainWindow::trustCertificate(const QString &hostKey, const Pop3Error &error)
{
    const QSslCertificate &cert = error.peerCertificate;
    if (cert.isNull())
        return false;
    const QByteArray sha256 = cert.digest(QCryptographicHash::Sha256);
    QStringList reasons;
    for (const QSslError &e : error.sslErrors)
        reasons << e.errorString();
    if (reasons.isEmpty())
        reasons << error.message;
    // Everything here comes from the server: shown as plain text, and capped.
    auto capped = [](const QString &s) { return s.left(200); };
    const QString text =
        QStringLiteral("The certificate of %1 could not be verified:\n%2\n\n"
                       "Issued to: %3\nIssued by: %4\nSHA-256: %5\n\n"
                       "Trust this certificate for %1 from now on?")
            .arg(capped(hostKey), capped(reasons.join(QLatin1Char('\n'))),
                 capped(cert.subjectDisplayName()), capped(cert.issuerDisplayName()),
                 QString::fromLatin1(sha256.toHex(':')));
    if (!Dialogs::confirm(this, text))
        return false;
    rememberTrustedCertificate(hostKey, sha256);
    return true;
}

void MainWindow::rememberTrustedCertificate(const QString &hostKey, const QByteArray &sha256)
{
    // Kept for this session in any case, and in the store for later ones.
    m_trustedCertificates.insert(hostKey, sha256);
    guarded([&] { Certificates::setTrustedFingerprint(hostKey, sha256); });
}

void MainWindow::tlsSpoken(const QString &hostKey)
{
    guarded([&] { Certificates::setSpokeTls(hostKey); });
}

QByteArray MainWindow::trustedCertificate(const QString &hostKey) const
{
    const QByteArray pinned = m_trustedCertificates.value(hostKey);
    return pinned.isEmpty() ? Certificates::trustedFingerprint(hostKey) : pinned;
}

// ---- The spammer list ----

bool MainWindow::reloadSpammerList()
{
    QList<QByteArray> entries;
    if (!SpammerList::readFile(spamersPath(), &entries))
        return false;
    spammers->replaceAll(entries);
    return true;
}

bool MainWindow::writeSpammerList()
{
    return SpammerList::writeFile(spamersPath(), spammers->entries());
}

bool MainWindow::addSpammerEntry(const QByteArray &entry)
{
    spammers->add(entry);
    return writeSpammerList();
}

void MainWindow::addSpammer()
{
    if (addSpammerDialog)
        addSpammerDialog->exec();
}

void MainWindow::removeSpammer()
{
    const int row = spammerListBox->currentRow();
    if (row >= 0 && row < spammers->size() && spammerListBox->currentItem() &&
        spammerListBox->currentItem()->isSelected())
        spammers->removeAt(row);
    writeSpammerList();
}

void MainWindow::loadSpammers()
{
    const QString path = Dialogs::openFileName(this, &openDialog);
    if (path.isEmpty())
        return;
    QList<QByteArray> entries;
    if (SpammerList::readFile(path, &entries))
        spammers->replaceAll(entries);
}

void MainWindow::saveSpammers()
{
    const QString path = Dialogs::saveFileName(this, &saveDialog);
    if (path.isEmpty())
        return;
    SpammerList::writeFile(path, spammers->entries());
}
