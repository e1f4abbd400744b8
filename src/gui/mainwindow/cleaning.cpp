#include "gui/mainwindow/mainwindow.h"

#include "filter/guard.h"
#include "filter/senderslist.h"
#include "filter/spammerlist.h"
#include "gui/addspammerdialog.h"
#include "gui/platform/trayicon.h"
#include "gui/senderswindow.h"
#include "pop3/pop3client.h"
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
QSet<const TForm3 *> &windowsCleaningAll()
{
    static QSet<const TForm3 *> windows;
    return windows;
}

bool TForm3::runInProgress() const
{
    return Cleaner->running() || SizeCleanRunning || windowsCleaningAll().contains(this);
}

void TForm3::CntClick()
{
    // One connection, one run: a start while a run is going is refused.
    if (runInProgress()) {
        setStatus(QStringLiteral("A cleaning is already running."));
        return;
    }
    guarded([this] {
        if (!CheckBox11->isChecked())
            CleanMailbox();
        else
            cleanAllAccounts();
    });
    runEnded();
}

void TForm3::CleanMailbox()
{
    CleanAccount account;
    account.host = EditHost->text();
    account.user = EditUserId->text();
    account.password = EditPasswd->text();
    HostSpec spec;
    QString syntaxError;
    if (HostSpec::parse(account.host, &spec, &syntaxError)) {
        account.trust.pinnedSha256 = trustedCertificate(spec.key());
        account.trust.spokeTlsBefore = Certificates::spokeTls(spec.key());
    }
    CleanOptions options;
    options.preview = CheckBox4->isChecked();
    options.recordSenders = CheckBox7->isChecked();
    Cleaner->CleanMailbox(account, *Spammers, options);
}

void TForm3::Stop1Click()
{
    Cleaner->Stop1Click();
}

// ---- CleanUi ----

void TForm3::setStatus(const QString &text)
{
    StatusPanel0->setText(text);
}

void TForm3::setTooltip(const QString &text)
{
    TrayIcon1->setToolTip(text);
}

void TForm3::setProgressMinimum(int value)
{
    ProgressBar1->setMinimum(value);
}

void TForm3::setProgressMaximum(int value)
{
    // An empty mailbox gives 0..0, which a progress bar shows as busy; keep it a plain bar.
    ProgressBar1->setMaximum(qMax(value, ProgressBar1->minimum() + 1));
}

void TForm3::setProgressPosition(int value)
{
    ProgressBar1->setValue(value);
}

void TForm3::showError(const QString &text)
{
    Dialogs::showError(this, text);
}

void TForm3::showMessage(const QString &text)
{
    Dialogs::showMessage(this, text);
}

bool TForm3::confirm(const QString &text)
{
    return Dialogs::confirm(this, text);
}

void TForm3::clearSenders()
{
    Senders->clear();
}

void TForm3::recordSender(const QByteArray &header, const QByteArray &entry)
{
    Senders->RecordSender(header, entry);
}

void TForm3::showSendersList()
{
    // Shown without waiting; the run goes on to its end.
    if (Form1) {
        Form1->show();
        Form1->raise();
    }
}

void TForm3::resetPeriodCount()
{
    PeriodCount = 0;
}

void TForm3::setAccountPinned()
{
    AccountPinned = true;
}

void TForm3::processEvents()
{
    QCoreApplication::processEvents();
}

bool TForm3::trustCertificate(const QString &hostKey, const Pop3Error &error)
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

void TForm3::rememberTrustedCertificate(const QString &hostKey, const QByteArray &sha256)
{
    // Kept for this session in any case, and in the store for later ones.
    m_trustedCertificates.insert(hostKey, sha256);
    guarded([&] { Certificates::setTrustedFingerprint(hostKey, sha256); });
}

void TForm3::tlsSpoken(const QString &hostKey)
{
    guarded([&] { Certificates::setSpokeTls(hostKey); });
}

QByteArray TForm3::trustedCertificate(const QString &hostKey) const
{
    const QByteArray pinned = m_trustedCertificates.value(hostKey);
    return pinned.isEmpty() ? Certificates::trustedFingerprint(hostKey) : pinned;
}

// ---- The spammer list ----

bool TForm3::reloadSpammerList()
{
    QList<QByteArray> entries;
    if (!SpammerList::readFile(spamersPath(), &entries))
        return false;
    Spammers->replaceAll(entries);
    return true;
}

bool TForm3::writeSpammerList()
{
    return SpammerList::writeFile(spamersPath(), Spammers->entries());
}

bool TForm3::addSpammer(const QByteArray &entry)
{
    Spammers->add(entry);
    return writeSpammerList();
}

void TForm3::Savetofile1Click()
{
    if (Form6)
        Form6->exec();
}

void TForm3::Loadfromfile1Click()
{
    const int row = ListBox1->currentRow();
    if (row >= 0 && row < Spammers->size() && ListBox1->currentItem() &&
        ListBox1->currentItem()->isSelected())
        Spammers->removeAt(row);
    writeSpammerList();
}

void TForm3::Loadfromfile2Click()
{
    const QString path = Dialogs::openFileName(this, &OpenDialog1);
    if (path.isEmpty())
        return;
    QList<QByteArray> entries;
    if (SpammerList::readFile(path, &entries))
        Spammers->replaceAll(entries);
}

void TForm3::Savetofile2Click()
{
    const QString path = Dialogs::saveFileName(this, &SaveDialog1);
    if (path.isEmpty())
        return;
    SpammerList::writeFile(path, Spammers->entries());
}
