#include "gui/mainwindow/mainwindow.h"

#include "gui/mainwindow/accountscontroller.h"

#include "filter/guard.h"
#include "filter/runguard.h"
#include "gui/accountchooser.h"
#include "gui/accountsettingsdialog.h"
#include "gui/dialogs.h"
#include "oauth/accountsignin.h"
#include "oauth/tokenstore.h"
#include "platform/machinekey.h"
#include "settings/accounts.h"
#include "settings/options.h"
#include "settings/store.h"
#include "text/displaytext.h"

#include <QAction>
#include <QDesktopServices>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>

// The stored accounts: the default account, clean all, change, save, delete, set as default.
// Accounts live only in the store (AccountsController); the fields hold the current account's
// values, accountNameEdit its name, which follows the controller's current account both ways.

namespace {
const char kStandardEditMenu[] = "EditHostStandardMenu";
}

void MainWindow::setupAccounts()
{
    // Read once, when the window is created; every save and load uses this key text.
    m_machineKey = machineKeyText();
    m_accounts = new AccountsController(m_machineKey, this);
    connect(accountNameEdit, &QLineEdit::textChanged, m_accounts, &AccountsController::setCurrent);
    connect(m_accounts, &AccountsController::currentChanged, this, [this](const QString &name) {
        if (accountNameEdit->text() != name)
            accountNameEdit->setText(name);
    });
    // Passwords on their way from the settings into the keyring at the start: until they are
    // there, a save or a deletion would race the move, so the move is the window's one run.
    if (Accounts::passwordsMoving())
        m_runs->runTask(QString(), [this](const std::function<void()> &ended) {
            Accounts::whenPasswordsMoved(this, ended);
        });
}

void MainWindow::attachChooser(AccountChooser *chooser)
{
    m_accountChooser = chooser;
    chooser->setMainWindow(this);
    chooser->setChooser([this](const QString &name) {
        // The name follows the fields: it changes once they show the account.
        loadAccount(name, [this, name](FieldLoad outcome) {
            if (outcome == FieldLoad::Shown)
                m_accounts->setCurrent(name);
        });
    });
}

void MainWindow::loadAccount(const QString &name, const std::function<void(FieldLoad)> &then)
{
    const quint64 id = ++m_fieldLoad;
    // While the password is on its way a Clean, a Save or a Delete would act on fields that
    // still show the account before: the load is the window's one run until it has answered.
    // A run under way holds the window already (it has read its values); a load on its way
    // holds it for this one too.
    if (!m_fieldLoadEnded && !m_runs->running())
        m_runs->runTask(QString(),
                        [this](const std::function<void()> &ended) { m_fieldLoadEnded = ended; });
    m_accounts->load(name,
                     [this, id, name, then](const AccountData &values, const QString &problem) {
                         if (id != m_fieldLoad) {
                             if (then)
                                 then(FieldLoad::Superseded);
                             return;
                         }
                         const bool shown = guarded([&] {
                             if (!problem.isEmpty())
                                 throw SecretStoreError(problem);
                             showAccountValues(values, m_accounts->signsInWithToken(name));
                         });
                         if (m_fieldLoadEnded)
                             std::exchange(m_fieldLoadEnded, {})();
                         if (then)
                             then(shown ? FieldLoad::Shown : FieldLoad::Failed);
                     });
}

void MainWindow::showAccountValues(const AccountData &values, bool signsInWithToken)
{
    hostEdit->setText(values.host);
    userEdit->setText(values.user);
    passwordEdit->setText(values.password);
    // A token account has no password: the field says how it signs in instead.
    passwordEdit->setPlaceholderText(signsInWithToken ? QStringLiteral("(signed in with OAuth2)")
                                                      : QString());
}

void MainWindow::openAccountSettings(bool signInNow)
{
    // The account "Delete account" would name: the stored one the fields show, else the
    // current one with the values typed over it. Finding it reads the stored passwords, which
    // may come later from the keyring; a second click meanwhile opens nothing more.
    if (m_settingsLookup)
        return;
    m_settingsLookup = true;
    const AccountData typed{hostEdit->text(), userEdit->text(), passwordEdit->text()};
    findShownAccount([this, signInNow, typed](const QString &shown, const QString &problem) {
        m_settingsLookup = false;
        guarded([&] {
            if (!problem.isEmpty())
                throw SecretStoreError(problem);
            AccountSettingsDialog dialog(m_machineKey,
                                         m_openBrowser
                                             ? m_openBrowser
                                             : std::function<bool(const QUrl &)>([](const QUrl &u) {
                                                   return QDesktopServices::openUrl(u);
                                               }),
                                         this);
            dialog.loadAccount(shown.isEmpty() ? m_accounts->current() : shown, typed.host,
                               typed.user, typed.password);
            connect(&dialog, &AccountSettingsDialog::accountSaved, this,
                    [this](const QString &name) {
                        m_accounts->setCurrent(name);
                        loadAccount(name);
                    });
            if (signInNow)
                QTimer::singleShot(0, &dialog, [&dialog] { dialog.startSignIn(); });
            dialog.exec();
        });
    });
}

void MainWindow::loadDefaultAccount(const std::function<void()> &then)
{
    // Part of the activation's one sequence: each failure below ends it.
    const QString name = m_accounts->defaultAccount();
    if (m_accountPinned) {
        if (then)
            then();
        return;
    }
    // The name changes with the fields (also when the keyring did not give the password).
    loadAccount(name, [this, name, then](FieldLoad outcome) {
        if (outcome != FieldLoad::Superseded)
            m_accounts->setCurrent(name);
        // A load after it (another account chosen) takes the fields, not the sequence's place.
        if (outcome != FieldLoad::Failed && then)
            then();
    });
}

void MainWindow::changeAccount()
{
    m_accountPinned = true;
    if (!Options::programKeyExists()) {
        Dialogs::showMessage(this, QStringLiteral("First save account data!"));
        return;
    }
    if (!m_accountChooser) {
        // A main window without the program's window set (tests) makes its own chooser.
        auto *chooser = new AccountChooser;
        connect(this, &QObject::destroyed, chooser, [chooser] { delete chooser; });
        attachChooser(chooser);
    }
    m_accountChooser->show();
}

void MainWindow::saveAccount()
{
    if (refusedDuringRun())
        return;
    if (hostEdit->text().isEmpty() || userEdit->text().isEmpty() || passwordEdit->text().isEmpty())
        return;
    QString name;
    if (!Dialogs::inputBox(this, QStringLiteral("Account name"),
                           QStringLiteral("Type account name"), &name) ||
        name.isEmpty())
        return;
    QString why;
    if (!Accounts::checkAccountName(name, &why)) {
        Dialogs::showError(this, why);
        return;
    }
    if (m_accounts->exists(name) &&
        !Dialogs::confirm(this, QStringLiteral("Account exist! Overwrite?")))
        return;
    // The account saved is the current one for every window from now on. The keyring may
    // take the password later: the save is the window's one run until it has answered.
    const AccountData values{hostEdit->text(), userEdit->text(), passwordEdit->text()};
    m_runs->runTask(QString(), [this, name, values](const std::function<void()> &ended) {
        m_accounts->save(name, values, [ended](const QString &error) {
            guarded([&] {
                if (!error.isEmpty())
                    throw StoreError(error);
            });
            ended();
        });
    });
}

bool MainWindow::refusedDuringRun()
{
    // The run guard decides (with the window's own runs, the test of the rules among them);
    // what a run works on stays as it is until the run ends.
    if (RunGuard::shared().mayChange() && !runInProgress())
        return false;
    setStatus(RunGuard::busyText());
    return true;
}

void MainWindow::findShownAccount(const std::function<void(const QString &, const QString &)> &done)
{
    // The fields may no longer show the account named last: "Clean all my accounts" leaves the
    // last account in them, and the user may have typed over them. The account shown is the
    // stored one whose three values the fields hold, the current one first.
    m_accounts->accountHolding({hostEdit->text(), userEdit->text(), passwordEdit->text()}, done);
}

void MainWindow::deleteAccount()
{
    if (refusedDuringRun())
        return;
    // The keyring may answer later, for the lookup of the account shown and for the removal:
    // from here to the deletion's end it is the window's one run, so no clean starts on the
    // account it removes and no other command changes the fields it compares.
    m_runs->runTask(QString(), [this](const std::function<void()> &ended) {
        findShownAccount([this, ended](const QString &name, const QString &problem) {
            bool removing = false;
            guarded([&] {
                if (!problem.isEmpty())
                    throw SecretStoreError(problem);
                if (name.isEmpty()) {
                    // Deleting the account named last would delete one the user does not see.
                    showOptionMessage(
                        QStringLiteral("The fields show no stored account: nothing deleted."));
                    return;
                }
                if (!Dialogs::confirm(this, QStringLiteral("Delete current account?\n") +
                                                DisplayText::sanitized(name, 100)))
                    return;
                removeAccount(name, ended);
                removing = true;
            });
            if (!removing)
                ended();
        });
    });
}

void MainWindow::removeAccount(const QString &name, const std::function<void()> &ended)
{
    m_accounts->remove(name, [this, ended](const QString &error) {
        const bool loading = guarded([&] {
            if (!error.isEmpty())
                throw StoreError(error);
            // With no account left there is none to load: the fields keep the deleted one.
            if (m_accounts->names().isEmpty())
                throw StoreError(QStringLiteral("No account is left."));
        });
        if (!loading) {
            ended();
            return;
        }
        // The deletion holds the window's run until the fields show the account left.
        loadAccount(m_accounts->current(), [ended](FieldLoad) { ended(); });
    });
}

void MainWindow::setAsDefault()
{
    m_accounts->setDefaultForHost(hostEdit->text());
}

void MainWindow::hostMenuAboutToShow()
{
    setAsDefaultAction->setEnabled(!hostEdit->text().isEmpty());

    // The field's own edit commands stand below "Set as default", made anew for each opening
    // so that they match the field's state (Undo, Paste, Select All...).
    delete hostMenu->findChild<QMenu *>(QLatin1String(kStandardEditMenu));
    QMenu *standard = hostEdit->createStandardContextMenu();
    standard->setParent(hostMenu, standard->windowFlags());
    standard->setObjectName(QLatin1String(kStandardEditMenu));
    auto *separator = new QAction(standard);
    separator->setSeparator(true);
    hostMenu->addAction(separator);
    hostMenu->addActions(standard->actions());
}
