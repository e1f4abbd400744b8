#include "gui/mainwindow/mainwindow.h"

#include "filter/guard.h"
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
#include <QSet>
#include <QTimer>

// The stored accounts: the default account, clean all, change, save, delete, set as default.
// Accounts live only in the store; the fields hold the current account, accountNameEdit its name.

namespace {
const char kStandardEditMenu[] = "EditHostStandardMenu";
}

void MainWindow::setupAccounts()
{
    // Read once, when the window is created; every save and load uses this key text.
    m_machineKey = MachineKeyText();
}

void MainWindow::attachChooser(AccountChooser *chooser)
{
    m_accountChooser = chooser;
    chooser->setMainWindow(this);
    chooser->setChooser([this](const QString &name) {
        LoadAccount(name);
        accountNameEdit->setText(name);
    });
}

void MainWindow::LoadAccount(const QString &name)
{
    const AccountData data = Accounts::loadAccount(name, m_machineKey);
    hostEdit->setText(data.host);
    userEdit->setText(data.user);
    passwordEdit->setText(data.password);
    // A token account has no password: the field says how it signs in instead.
    bool token = false;
    try {
        token = AccountSignIns::load(name).usesToken();
    } catch (const StoreError &) {
    }
    passwordEdit->setPlaceholderText(token ? QStringLiteral("(signed in with OAuth2)") : QString());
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
        dialog.loadAccount(accountNameEdit->text(), hostEdit->text(), userEdit->text(),
                           passwordEdit->text());
        connect(&dialog, &AccountSettingsDialog::accountSaved, this, [this](const QString &name) {
            accountNameEdit->setText(name);
            LoadAccount(name);
        });
        if (signInNow)
            QTimer::singleShot(0, &dialog, [&dialog] { dialog.startSignIn(); });
        dialog.exec();
    });
}

void MainWindow::loadDefaultAccount()
{
    // Part of the activation's one sequence: each failure below ends it.
    const QStringList names = Accounts::accountNames();
    bool isNumber = true;
    const int index = Accounts::defaultAccountIndex(&isNumber);
    if (!isNumber)
        throw StoreError(QStringLiteral("The default account is not a number."));
    if (index < 0 || index >= names.size())
        throw StoreError(QStringLiteral("No account stands at the default position."));
    if (m_accountPinned)
        return;
    accountNameEdit->setText(names.at(index));
    LoadAccount(names.at(index));
}

QSet<const MainWindow *> &windowsCleaningAll(); // cleaning.cpp

void MainWindow::cleanAllAccounts()
{
    struct Loop
    {
        MainWindow *window;
        explicit Loop(MainWindow *w) : window(w) { windowsCleaningAll().insert(w); }
        ~Loop()
        {
            windowsCleaningAll().remove(window);
            window->m_runAccountName.clear();
        }
    } loop(this);
    // An account that failed is not hidden behind a later account's "Done." text.
    QString lastFailure;
    for (const QString &name : Accounts::accountNames()) {
        // One account's damaged values or failed run do not keep the others from being cleaned.
        m_runAccountName = name;
        guarded([&] {
            LoadAccount(name);
            const CleanRun::Result result = CleanMailbox();
            if (result == CleanRun::Result::ConnectFailed ||
                result == CleanRun::Result::LoginFailed)
                lastFailure = m_runFailure;
        });
        processEvents();
    }
    if (!lastFailure.isEmpty())
        setStatus(lastFailure);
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
    if (Accounts::accountExists(name) &&
        !Dialogs::confirm(this, QStringLiteral("Account exist! Overwrite?")))
        return;
    Accounts::saveAccount(name, {hostEdit->text(), userEdit->text(), passwordEdit->text()},
                          m_machineKey);
}

QString MainWindow::shownAccount() const
{
    // The fields may no longer show the account named last: "Clean all my accounts" leaves the
    // last account in them, and the user may have typed over them. The account shown is the
    // stored one whose three values the fields hold, the named one first.
    const AccountData shown{hostEdit->text(), userEdit->text(), passwordEdit->text()};
    auto holds = [&](const QString &name) {
        if (name.isEmpty() || !Accounts::accountExists(name))
            return false;
        const AccountData stored = Accounts::loadAccount(name, m_machineKey);
        return stored.host == shown.host && stored.user == shown.user &&
               stored.password == shown.password;
    };
    if (holds(accountNameEdit->text()))
        return accountNameEdit->text();
    for (const QString &name : Accounts::accountNames()) {
        if (holds(name))
            return name;
    }
    return QString();
}

void MainWindow::deleteAccount()
{
    if (accountNameEdit->text().isEmpty())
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
    TokenStore::deleteAccount(name);
    const QStringList names = Accounts::accountNames();
    // With no account left there is none to load: the fields keep the deleted one.
    if (names.isEmpty())
        throw StoreError(QStringLiteral("No account is left."));
    accountNameEdit->setText(names.first());
    LoadAccount(names.first());
}

void MainWindow::setAsDefault()
{
    Accounts::setDefaultAccountIndex(Accounts::defaultPositionForHost(hostEdit->text()));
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
