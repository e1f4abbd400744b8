#include "gui/mainwindow/mainwindow.h"

#include "filter/guard.h"
#include "gui/accountchooser.h"
#include "gui/dialogs.h"
#include "platform/machinekey.h"
#include "settings/accounts.h"
#include "settings/options.h"
#include "settings/store.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QSet>

// The stored accounts: the default account, clean all, change, save, delete, set as default.
// Accounts live only in the store; the fields hold the current account, Edit1 its name.

namespace {
const char kStandardEditMenu[] = "EditHostStandardMenu";
}

void TForm3::setupAccounts()
{
    // Read once, when the window is created; every save and load uses this key text.
    MachineKey = MachineKeyText();
}

void TForm3::attachChooser(TForm2 *chooser)
{
    Form2 = chooser;
    chooser->setMainWindow(this);
    chooser->setChooser([this](const QString &name) {
        LoadAccount(name);
        Edit1->setText(name);
    });
}

void TForm3::LoadAccount(const QString &name)
{
    const AccountData data = Accounts::loadAccount(name, MachineKey);
    EditHost->setText(data.host);
    EditUserId->setText(data.user);
    EditPasswd->setText(data.password);
}

void TForm3::loadDefaultAccount()
{
    // Part of the activation's one sequence: each failure below ends it.
    const QStringList names = Accounts::accountNames();
    bool isNumber = true;
    const int index = Accounts::defaultAccountIndex(&isNumber);
    if (!isNumber)
        throw StoreError(QStringLiteral("The default account is not a number."));
    if (index < 0 || index >= names.size())
        throw StoreError(QStringLiteral("No account stands at the default position."));
    if (AccountPinned)
        return;
    Edit1->setText(names.at(index));
    LoadAccount(names.at(index));
}

QSet<const TForm3 *> &windowsCleaningAll(); // cleaning.cpp

void TForm3::cleanAllAccounts()
{
    struct Loop
    {
        const TForm3 *window;
        explicit Loop(const TForm3 *w) : window(w) { windowsCleaningAll().insert(w); }
        ~Loop() { windowsCleaningAll().remove(window); }
    } loop(this);
    for (const QString &name : Accounts::accountNames()) {
        // One account's damaged values or failed run do not keep the others from being cleaned.
        guarded([&] {
            LoadAccount(name);
            CleanMailbox();
        });
        processEvents();
    }
}

void TForm3::Changeaccount1Click()
{
    AccountPinned = true;
    if (!Options::programKeyExists()) {
        Dialogs::showMessage(this, QStringLiteral("First save account data!"));
        return;
    }
    if (!Form2) {
        // A main window without the program's window set (tests) makes its own chooser.
        auto *chooser = new TForm2;
        connect(this, &QObject::destroyed, chooser, [chooser] { delete chooser; });
        attachChooser(chooser);
    }
    Form2->show();
}

void TForm3::Saveaccountdata1Click()
{
    if (EditHost->text().isEmpty() || EditUserId->text().isEmpty() || EditPasswd->text().isEmpty())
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
    Accounts::saveAccount(name, {EditHost->text(), EditUserId->text(), EditPasswd->text()},
                          MachineKey);
}

void TForm3::Deleteaccount1Click()
{
    const QString name = Edit1->text();
    if (name.isEmpty())
        return;
    if (!Dialogs::confirm(this, QStringLiteral("Delete current account?")))
        return;
    Accounts::deleteAccount(name);
    const QStringList names = Accounts::accountNames();
    // With no account left there is none to load: the fields keep the deleted one.
    if (names.isEmpty())
        throw StoreError(QStringLiteral("No account is left."));
    Edit1->setText(names.first());
    LoadAccount(names.first());
}

void TForm3::Setasdefault1Click()
{
    Accounts::setDefaultAccountIndex(Accounts::defaultPositionForHost(EditHost->text()));
}

void TForm3::PopupMenu4Popup()
{
    Setasdefault1->setEnabled(!EditHost->text().isEmpty());

    // The field's own edit commands stand below "Set as default", made anew for each opening
    // so that they match the field's state (Undo, Paste, Select All...).
    delete PopupMenu4->findChild<QMenu *>(QLatin1String(kStandardEditMenu));
    QMenu *standard = EditHost->createStandardContextMenu();
    standard->setParent(PopupMenu4, standard->windowFlags());
    standard->setObjectName(QLatin1String(kStandardEditMenu));
    auto *separator = new QAction(standard);
    separator->setSeparator(true);
    PopupMenu4->addAction(separator);
    PopupMenu4->addActions(standard->actions());
}
