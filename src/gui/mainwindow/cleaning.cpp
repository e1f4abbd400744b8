#include "gui/mainwindow/mainwindow.h"

#include "deleted/binsettings.h"
#include "filter/guard.h"
#include "filter/runguard.h"
#include "filter/senderslist.h"
#include "filter/spammerlist.h"
#include "gui/addspammerdialog.h"
#include "gui/deletedwindow.h"
#include "gui/deletionquestion.h"
#include "gui/dialogs.h"
#include "gui/mainwindow/accountscontroller.h"
#include "gui/platform/trayicon.h"
#include "gui/rulesdialog.h"
#include "gui/senderswindow.h"
#include "learn/learnedscore.h"
#include "oauth/accountsignin.h"
#include "oauth/tokensession.h"
#include "schedule/cleaningschedule.h"
#include "settings/accounts.h"
#include "settings/authservid.h"
#include "settings/certificates.h"
#include "text/displaytext.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslError>
#include <QStatusBar>

#include <memory>

// The cleaning run by sender on the window side, and the spammer list's commands.

namespace {

// Why a connection or a login failed, in one line: the client's own words (which may name the
// host as typed) and the server's, both through the display sanitiser.
QString causeOf(const Pop3Error &error)
{
    QString cause = DisplayText::sanitized(error.message, 300);
    if (!error.serverText.isEmpty())
        cause += QStringLiteral(" (server: ") + DisplayText::fromBytes(error.serverText, 200) +
                 QLatin1Char(')');
    return cause;
}

// The fields left empty, named by their labels: "Host (POP3 Server), User and Password".
QString emptyFieldsText(const QStringList &names)
{
    if (names.size() == 1)
        return names.first();
    return QStringList(names.mid(0, names.size() - 1)).join(QStringLiteral(", ")) +
           QStringLiteral(" and ") + names.last();
}

// A certificate's SHA-256 as the question shows it: whole, 16 groups of four hex digits, eight
// to a line, so no box has to cut it.
QString fingerprintText(const QByteArray &sha256)
{
    const QString hex = QString::fromLatin1(sha256.toHex()).toUpper();
    QStringList lines;
    for (int line = 0; line * 32 < hex.size(); ++line) {
        QStringList groups;
        for (int i = line * 32; i < qMin(hex.size(), line * 32 + 32); i += 4)
            groups << hex.mid(i, 4);
        lines << groups.join(QLatin1Char(' '));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

bool MainWindow::runInProgress() const
{
    return m_runs->running() || RunGuard::shared().anyRunning() || m_sizeCleanRunning ||
           m_rulesTestRunning;
}

void MainWindow::cleanNow()
{
    // One connection, one run: a start while a run is going is refused. The run holds its
    // mailbox from the click on, the token refresh before the session included, so a second
    // click meanwhile neither refreshes again nor connects.
    if (runInProgress()) {
        setStatus(RunGuard::busyText());
        return;
    }
    const bool all = cleanAllAccountsBox->isChecked();
    QStringList names;
    if (all && !guarded([&] { names = m_accounts->names(); }))
        return;
    // A notice of an earlier trigger's run no longer offers a list this run replaces.
    const bool sendersOffered = m_sendersOffered;
    if (!m_unattended)
        m_sendersOffered = false;
    m_lastFailure.clear();
    const bool started =
        all ? m_runs->startCleanAll(names)
            : m_runs->startClean(RunGuard::mailboxKey(hostEdit->text(), userEdit->text()));
    if (!started) {
        m_sendersOffered = sendersOffered;
        setStatus(RunGuard::busyText());
    }
}

void MainWindow::cleanFromScratch()
{
    // Refused before the flag is touched while a run goes: "Clean all my accounts" reads it
    // for each account, and a later run (a trigger's too) trusts the memory again.
    if (runInProgress()) {
        setStatus(RunGuard::busyText());
        return;
    }
    m_rescan = true;
    cleanNow();
    // Off again once this run is over (runsFinished), or now when it did not start.
    if (!m_runs->running())
        m_rescan = false;
}

void MainWindow::runsFinished()
{
    // An account that failed is not hidden behind a later account's "Done." text.
    if (!m_lastFailure.isEmpty())
        setErrorStatus(m_lastFailure);
    m_lastFailure.clear();
    m_rescan = false;
    if (m_unattended) {
        m_unattended = false;
        automaticCleanEnded();
    }
    runEnded();
}

void MainWindow::loadStoredAccount(const QString &name, const std::function<void(bool)> &then)
{
    // The run's load has the fields: a load of the window's on its way no longer shows.
    ++m_fieldLoad;
    m_accounts->load(name, [this, name, then](const AccountData &values, const QString &problem) {
        const bool loaded = guarded([&] {
            if (!problem.isEmpty())
                throw SecretStoreError(problem);
            showAccountValues(values, m_accounts->signsInWithToken(name));
        });
        then(loaded);
    });
}

void MainWindow::setUpClean(const QString &storedName, CleanSetup *setup)
{
    CleanAccount &account = setup->account;
    // "Clean all my accounts" loads each stored account's fields but leaves the name field as
    // it was: the log names the account actually cleaned.
    account.name = storedName.isEmpty() ? accountNameEdit->text() : storedName;
    account.setHost(hostEdit->text());
    account.user = userEdit->text();
    account.password = passwordEdit->text();
    if (account.hasServer()) {
        account.trust.pinnedSha256 = trustedCertificate(account.server.key());
        account.trust.spokeTlsBefore = Certificates::spokeTls(account.server.key());
    }
    CleanOptions &options = setup->options;
    setup->list = m_spammers;
    options.preview = previewBox->isChecked();
    options.recordSenders = showSendersBox->isChecked();
    // The rules beside the list, read and compiled once for this run. A line that does not
    // parse is left out (the window "Rules" marks it); a file that cannot be read leaves the
    // list alone to decide.
    QStringList lines;
    if (RulesFile::read(RulesFile::pathIn(m_workDir), &lines))
        setup->rules = RuleSet::parse(lines);
    options.rules = &setup->rules;
    options.authservId = storedAuthservId();
    options.automatic = m_unattended;
    options.rescan = m_rescan;
    // A stored account remembers the messages its runs judged clean (for its host and user).
    if (!account.name.isEmpty() && Accounts::accountExists(account.name))
        options.judgedPath = Accounts::judgedFilePath(account.name);
    // A copy before every DELE, into the store the "Deleted messages" window shows.
    options.keep.enabled = true;
    options.keep.settings = BinSettings::load();
    options.keep.copies = options.keep.settings.keepCopies;
    options.keep.store = m_deletedStore.get();
    // The learned score: shown always, acting when "Delete by learned score" is on and the
    // model ready. A model file that cannot be read is left alone and the run goes without.
    QString modelError;
    setup->haveModel =
        LearnedScore::loadFile(LearnedScore::defaultPath(), &setup->model, &modelError);
    if (setup->haveModel && setup->model.spamMessages() > 0 && setup->model.hamMessages() > 0)
        options.learned.model = &setup->model;
    options.learned.acts = learnedScoreBox->isChecked();
    m_runFailure.clear();
    m_statusNote.clear();
}

void MainWindow::cleanEnded(const QString &storedName, const CleanSetup &setup, bool ran,
                            CleanRun::Result result)
{
    // Under "Clean all my accounts" the last failure stays on the status line at the end.
    const auto remember = qScopeGuard([&] {
        if (m_runs->cleaningAll() &&
            (result == CleanRun::Result::ConnectFailed || result == CleanRun::Result::LoginFailed))
            m_lastFailure = m_runFailure;
    });
    // A token that failed has said why; a Stop before the session has said "Stopped.".
    if (!ran)
        return;
    QString modelError;
    // What the list, the rules and the user decided teaches the score for the next run.
    if (setup.haveModel)
        LearnedScore::learnInto(LearnedScore::defaultPath(), m_cleanRun->userDecisions(),
                                &modelError);
    // The first provider field seen names the provider from now on.
    const QByteArray learned = m_cleanRun->learnedAuthservId();
    if (setup.options.authservId.isEmpty() && !learned.isEmpty())
        guarded([&] { AuthservId::store(accountNameEdit->text(), QString::fromUtf8(learned)); });
    switch (result) {
    case CleanRun::Result::ConnectFailed:
    case CleanRun::Result::LoginFailed:
        // The error stays on the status line until the next run.
        setStatus(m_runFailure);
        break;
    case CleanRun::Result::Skipped:
        // A click on "Clean now!" that did nothing would look broken: say which field is empty.
        // A stored account of "Clean all my accounts" and a trigger's run stay silent.
        if (!m_unattended && storedName.isEmpty()) {
            QStringList empty;
            QLineEdit *first = nullptr;
            for (auto [field, name] : {std::pair{hostEdit, QStringLiteral("Host (POP3 Server)")},
                                       std::pair{userEdit, QStringLiteral("User")},
                                       std::pair{passwordEdit, QStringLiteral("Password")}}) {
                if (!field->text().isEmpty())
                    continue;
                empty << name;
                if (!first)
                    first = field;
            }
            if (first) {
                showOptionMessage(QStringLiteral("Please fill in ") + emptyFieldsText(empty) +
                                  QLatin1Char('.'));
                first->setFocus(Qt::OtherFocusReason);
            }
        }
        break;
    default:
        break;
    }
}

void MainWindow::prepareToken(const CleanAccount &account,
                              const std::function<void(bool, const CleanAccount &)> &then)
{
    const QString name = m_runs->currentStoredName().isEmpty() ? accountNameEdit->text()
                                                               : m_runs->currentStoredName();
    // Only the stored token account the fields show: a typed password always wins.
    if (!account.password.isEmpty() || name.isEmpty() || !Accounts::accountExists(name) ||
        !AccountSignIns::load(name).usesToken()) {
        then(true, account);
        return;
    }
    const AccountData stored = m_accounts->address(name);
    if (stored.host != account.host || stored.user != account.user) {
        then(true, account);
        return;
    }
    setStatus(QStringLiteral("Wait a moment, please..."));
    const bool unattended = m_unattended;
    TokenRefresh::join(
        name, m_machineKey, this,
        [this, account, then, unattended](const SessionToken &token, const OAuthError &error) {
            CleanAccount withToken = account;
            bool ok = false;
            guarded([&] { ok = tokenAnswered(&withToken, token, error, unattended); });
            then(ok, withToken);
        });
}

bool MainWindow::tokenAnswered(CleanAccount *account, const SessionToken &token,
                               const OAuthError &error, bool unattended)
{
    if (!error.isError()) {
        account->accessToken = token.accessToken;
        account->saslMechanism = token.mechanism;
        return true;
    }
    // The text can name an address from the settings: shown as untrusted text.
    m_runFailure = DisplayText::sanitized(error.text(), 1000);
    setStatus(m_runFailure);
    if (unattended) {
        trayIcon->showMessage(Dialogs::kProgramTitle, m_runFailure, true);
    } else if (error.code == OAuthError::Code::SignInAgain) {
        if (Dialogs::confirm(this, DisplayText::sanitized(error.message, 1000) +
                                       QStringLiteral("\nSign in now?")))
            openAccountSettings(true);
    } else {
        Dialogs::showWarning(this, Dialogs::kProgramTitle, m_runFailure);
    }
    return false;
}

void MainWindow::connectFailed(const QString &text, const Pop3Error &cause)
{
    reportRunFailure(Dialogs::kErrorTitle, text, cause);
}

void MainWindow::loginRefused(const QString &text, const Pop3Error &cause)
{
    reportRunFailure(Dialogs::kProgramTitle, text, cause);
}

void MainWindow::reportRunFailure(const QString &title, const QString &text, const Pop3Error &cause)
{
    // The run's own text stays the first line; what the client knows of the cause comes next.
    const QString first = text.section(QLatin1Char('\n'), 0, 0);
    QString why = causeOf(cause);
    if (why.isEmpty())
        why = DisplayText::sanitized(text.section(QLatin1Char('\n'), 1), 300);
    if (!m_runs->currentStoredName().isEmpty())
        why = DisplayText::sanitized(m_runs->currentStoredName(), 100) + QStringLiteral(": ") +
              (why.isEmpty() ? first : why);
    m_runFailure = why.isEmpty() ? first : why;
    setErrorStatus(m_runFailure);
    const QString shown = why.isEmpty() ? first : first + QLatin1Char('\n') + why;
    if (m_unattended) {
        m_deletedOffered = false;
        trayIcon->showMessage(Dialogs::kProgramTitle,
                              m_certificateOffered
                                  ? shown + QStringLiteral("\nClick here to check the certificate.")
                                  : shown,
                              true);
    } else
        Dialogs::showWarning(this, title, shown);
}

QByteArray MainWindow::storedAuthservId() const
{
    QByteArray id;
    guarded([&] { id = AuthservId::stored(accountNameEdit->text()).toUtf8(); });
    return id;
}

void MainWindow::showRules()
{
    if (!m_rulesDialog) {
        m_rulesDialog = new RulesDialog(this);
        m_rulesDialog->setTester(
            [this](const RuleSet &rules,
                   const std::function<void(const RulesDryRun::Result &)> &done) {
                testRules(rules, done);
            });
    }
    m_rulesDialog->load(RulesFile::pathIn(m_workDir));
    const QString account = accountNameEdit->text();
    m_rulesDialog->setAuthservId(account, QString::fromUtf8(storedAuthservId()),
                                 [account](const QString &id) {
                                     bool stored = false;
                                     guarded([&] { stored = AuthservId::store(account, id); });
                                     return stored;
                                 });
    m_rulesDialog->show();
    m_rulesDialog->raise();
    m_rulesDialog->activateWindow();
}

void MainWindow::testRules(const RuleSet &rules,
                           const std::function<void(const RulesDryRun::Result &)> &done)
{
    if (runInProgress()) {
        RulesDryRun::Result refused;
        refused.error = QStringLiteral("A cleaning is running: test again when it has ended.");
        done(refused);
        return;
    }
    if (!m_rulesTest)
        m_rulesTest = new RulesDryRun(this);
    CleanAccount account;
    account.setHost(hostEdit->text());
    account.user = userEdit->text();
    account.password = passwordEdit->text();
    if (account.hasServer()) {
        account.trust.pinnedSha256 = trustedCertificate(account.server.key());
        account.trust.spokeTlsBefore = Certificates::spokeTls(account.server.key());
    }
    // The test holds the connection like a run: no clean starts until it has ended.
    m_rulesTestRunning = true;
    const auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(m_rulesTest, &RulesDryRun::finished, this,
                    [this, done, once](const RulesDryRun::Result &result) {
                        disconnect(*once);
                        m_rulesTestRunning = false;
                        guarded([&] { done(result); });
                        runEnded();
                    });
    m_rulesTest->start(account, rules, *m_spammers, storedAuthservId());
}

void MainWindow::showDeletedMessages()
{
    if (!m_deletedWindow)
        m_deletedWindow = new DeletedWindow(
            m_deletedStore.get(), [this](const QByteArray &entry) { addSpammerEntry(entry); },
            this);
    m_deletedWindow->show();
    m_deletedWindow->raise();
    m_deletedWindow->activateWindow();
    m_deletedWindow->reload();
}

void MainWindow::messagesKept(const QString &report)
{
    // A trigger's run reports by the notice: a box would wait for a click that may never come.
    if (m_unattended)
        trayIcon->showMessage(Dialogs::kProgramTitle, DisplayText::sanitized(report, 2000), true);
    else
        Dialogs::showMessage(this, DisplayText::sanitized(report, 2000),
                             QStringLiteral("Messages kept"));
}

void MainWindow::stop()
{
    const bool running = runInProgress();
    // Stop reports the deletions it committed; where there were none it still says what it did,
    // once its QUIT is answered.
    const auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(m_cleanRun, &CleanRun::stopFinished, this, [this, running, once] {
        disconnect(*once);
        if (m_statusText.isEmpty())
            setStatus(running ? QStringLiteral("Stopped.") : QStringLiteral("Nothing to stop."));
    });
    m_runs->stop();
    stopSizeClean();
}

// ---- CleanUi ----

void MainWindow::setStatus(const QString &text)
{
    m_statusText = text;
    m_statusIsError = false;
    showStatusText();
}

void MainWindow::setErrorStatus(const QString &text)
{
    m_statusText = text;
    m_statusIsError = true;
    showStatusText();
}

QColor statusErrorColour(const QColor &window); // mainwindow.cpp

void MainWindow::showStatusText()
{
    // Cut at the panel's edge with "...", the whole text in the tooltip.
    const int room = statusPanel->contentsRect().width() - 2 * statusPanel->margin() - 4;
    const QString shown =
        statusPanel->fontMetrics().elidedText(m_statusText, Qt::ElideRight, qMax(room, 40));
    statusPanel->setText(shown);
    QString tip = shown == m_statusText ? QString() : m_statusText;
    if (!m_statusNote.isEmpty())
        tip = tip.isEmpty() ? m_statusNote : tip + QLatin1Char('\n') + m_statusNote;
    statusPanel->setToolTip(tip);
    // Red for an error only; every other text in the palette's own text colour.
    QPalette colours = statusBar->palette();
    if (m_statusIsError)
        colours.setColor(QPalette::WindowText, statusErrorColour(colours.color(QPalette::Window)));
    statusPanel->setPalette(colours);
}

void MainWindow::noUniqueIds()
{
    m_statusNote = QStringLiteral("The server gives no unique ids (UIDL): every header is read at "
                                  "every run.");
    showStatusText();
}

void MainWindow::serverNotice(const QString &text)
{
    m_statusNote = m_statusNote.isEmpty() ? text : m_statusNote + QLatin1Char('\n') + text;
    showStatusText();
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
    if (m_unattended)
        trayIcon->showMessage(Dialogs::kProgramTitle, text, true);
    else
        Dialogs::showError(this, text);
}

void MainWindow::showMessage(const QString &text)
{
    // A trigger's run reports by the tray notice (automaticClean); a box would wait for a click
    // and hold up every later trigger.
    if (m_unattended)
        return;
    // The run's one box: its report.
    Dialogs::showMessage(this, text, QStringLiteral("Mailbox cleaned"));
}

bool MainWindow::confirm(const QString &text)
{
    return Dialogs::confirm(this, text);
}

bool MainWindow::confirmDeletion(const QByteArray &header, const QString &why)
{
    return DeletionQuestion::ask(this, header, why);
}

void MainWindow::clearSenders()
{
    m_senders->clear();
}

void MainWindow::recordSender(const QByteArray &header, const QByteArray &entry)
{
    m_senders->recordSender(header, entry);
}

void MainWindow::recordSenderWhy(const QByteArray &header, const QByteArray &entry,
                                 const QString &why)
{
    m_senders->recordSender(header, entry, why);
}

void MainWindow::showSendersList()
{
    // After a trigger's run the notice offers the list; a click on it shows the window.
    if (m_unattended) {
        m_sendersOffered = true;
        return;
    }
    // Shown without waiting; the run goes on to its end.
    if (m_sendersWindow) {
        m_sendersWindow->show();
        m_sendersWindow->raise();
    }
}

bool MainWindow::trustCertificate(const QString &hostKey, const Pop3Error &error)
{
    const QSslCertificate &cert = error.peerCertificate;
    if (cert.isNull())
        return false;
    // Nobody may be there to answer a trigger's run: it trusts nothing new, and the notice says
    // why it could not connect; a click on it asks this question.
    if (m_unattended) {
        m_certificateOffered = {hostKey, error};
        return false;
    }
    const QByteArray sha256 = cert.digest(QCryptographicHash::Sha256);
    // Everything here comes from the server: one line each through the display sanitiser.
    auto capped = [](const QString &s) { return DisplayText::sanitized(s, 200); };
    QStringList reasons;
    for (const QSslError &e : error.sslErrors)
        reasons << capped(e.errorString());
    if (reasons.isEmpty())
        reasons << capped(error.message);
    const QString text = QStringLiteral("The certificate of %1 could not be verified:\n%2\n\n"
                                        "Issued to: %3\nIssued by: %4\nSHA-256:\n%5\n\n"
                                        "Trust this certificate for %1 from now on?")
                             .arg(capped(hostKey), reasons.join(QLatin1Char('\n')),
                                  capped(cert.subjectDisplayName()),
                                  capped(cert.issuerDisplayName()), fingerprintText(sha256));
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
