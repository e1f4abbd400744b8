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
}

void MainWindow::attachChooser(AccountChooser *chooser)
{
    m_accountChooser = chooser;
    chooser->setMainWindow(this);
    chooser->setChooser([this](const QString &name) {
        loadAccount(name);
        m_accounts->setCurrent(name);
    });
}

void MainWindow::loadAccount(const QString &name)
{
    showAccountValues(m_accounts->load(name), m_accounts->signsInWithToken(name));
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
    guarded([&] {
        AccountSettingsDialog dialog(
            m_machineKey,
            m_openBrowser ? m_openBrowser : std::function<bool(const QUrl &)>([](const QUrl &u) {
                return QDesktopServices::openUrl(u);
            }),
            this);
        // The account "Delete account" would name: the stored one the fields show, else the
        // current one with the values typed over it.
        const QString shown = shownAccount();
        dialog.loadAccount(shown.isEmpty() ? m_accounts->current() : shown, hostEdit->text(),
                           userEdit->text(), passwordEdit->text());
        connect(&dialog, &AccountSettingsDialog::accountSaved, this, [this](const QString &name) {
            m_accounts->setCurrent(name);
            loadAccount(name);
        });
        if (signInNow)
            QTimer::singleShot(0, &dialog, [&dialog] { dialog.startSignIn(); });
        dialog.exec();
    });
}

void MainWindow::loadDefaultAccount()
{
    // Part of the activation's one sequence: each failure below ends it.
    const QString name = m_accounts->defaultAccount();
    if (m_accountPinned)
        return;
    m_accounts->setCurrent(name);
    loadAccount(name);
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
    // The account saved is the current one for every window from now on.
    m_accounts->save(name, {hostEdit->text(), userEdit->text(), passwordEdit->text()});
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

QString MainWindow::shownAccount() const
{
    // The fields may no longer show the account named last: "Clean all my accounts" leaves the
    // last account in them, and the user may have typed over them. The account shown is the
    // stored one whose three values the fields hold, the current one first.
    return m_accounts->accountHolding({hostEdit->text(), userEdit->text(), passwordEdit->text()});
}

void MainWindow::deleteAccount()
{
    if (refusedDuringRun())
        return;
    const QString name = shownAccount();
    if (name.isEmpty()) {
        // Deleting the account named last would delete one the user does not see.
        showOptionMessage(QStringLiteral("The fields show no stored account: nothing deleted."));
        return;
    }
    if (!Dialogs::confirm(this, QStringLiteral("Delete current account?\n") +
                                    DisplayText::sanitized(name, 100)))
        return;
    // The keyring may answer later: the deletion is the window's one run meanwhile, so no clean
    // starts on the account it removes.
    m_runs->runTask(QString(), [this, name](const std::function<void()> &ended) {
        m_accounts->remove(name, [this, ended](const QString &error) {
            guarded([&] {
                if (!error.isEmpty())
                    throw StoreError(error);
                // With no account left there is none to load: the fields keep the deleted one.
                if (m_accounts->names().isEmpty())
                    throw StoreError(QStringLiteral("No account is left."));
                loadAccount(m_accounts->current());
            });
            ended();
        });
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
