// The accounts on the main window, offscreen: save, change through the chooser, delete, set as
// default, the default account on activation, and the certificates the user chose to trust.
#include "../../oauth/fakekeyring.h"
#include "accountsteps.h"
#include "gui/accountchooser.h"
#include "gui/accountsettingsdialog.h"
#include "oauth/passwordkeeper.h"
#include "oauth/tokenstore.h"
#include "platform/machinekey.h"
#include "settings/accounts.h"
#include "settings/certificates.h"
#include "settings/options.h"
#include "settings/passwordtext.h"
#include "windowstore.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>

using Kind = DialogAnswerer::Kind;

class TestWindowAccounts : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and again before each data row, so one row's
    // accounts and options are not carried over in the fixture of the next.
    void init() { m_f = std::make_unique<WindowStore>(); }
    // Runs after a failed test too. Window pointers taken from start() are dead once the fixture
    // is gone, so they stay local to each test.
    void cleanup() { m_f.reset(); }

    void saveNeedsAllThreeFields_data();
    void saveNeedsAllThreeFields();
    void saveNewAccount();
    void saveOverExisting();
    void saveRefusesBadNames_data();
    void saveRefusesBadNames();
    void defaultOnActivation_data();
    void defaultOnActivation();
    void deleteLoadsFirstRemaining();
    void deleteOnlyAccountKeepsFields();
    void setAsDefault();
    void hostMenuKeepsEditCommands();
    void changeAccountAfterUninstall();
    void chooserStaysOnTheScreen();
    void chooser();
    void chooserTypeAheadLoadsNothing();
    void chooserFitsTheLongestName();
    void chooserShowsNamesPlain();
    void deleteTakesTheShownAccount_data();
    void deleteTakesTheShownAccount();
    void trustedCertificateIsStored();
    void oneCurrentAccountAfterSave();
    void removalsWaitForTheKeyring_data();
    void removalsWaitForTheKeyring();
    void fieldsWaitForTheKeyring_data();
    void fieldsWaitForTheKeyring();
    void saveWaitsForTheKeyring_data();
    void saveWaitsForTheKeyring();
    void settingsDialogWaitsForTheKeyring_data();
    void settingsDialogWaitsForTheKeyring();
    void startWaitsForThePasswordsMove();
    void accountSettingsWaitsForTheLookup();

private:
    void fill(MainWindow *w, const char *host, const char *user, const char *password)
    {
        ui(w).hostEdit()->setText(QString::fromUtf8(host));
        ui(w).userEdit()->setText(QString::fromUtf8(user));
        ui(w).passwordEdit()->setText(QString::fromUtf8(password));
    }
    void saveStored(const char *name, const char *host, const char *user, const char *password)
    {
        saveAccountNow(
            QString::fromUtf8(name),
            {QString::fromUtf8(host), QString::fromUtf8(user), QString::fromUtf8(password)},
            m_f->w->machineKey());
    }
    // A stored account as the window reads it, waited for.
    AccountData loadStoredNow(const char *name)
    {
        AccountData values;
        bool answered = false;
        m_f->w->accounts()->load(QString::fromUtf8(name),
                                 [&](const AccountData &v, const QString &problem) {
                                     values = v;
                                     answered = problem.isEmpty();
                                 });
        [&] { QTRY_VERIFY(answered); }();
        return values;
    }
    std::unique_ptr<WindowStore> m_f;
};

// Each row leaves exactly one field empty, so a check that forgot one of the three would fail in
// the row for that field.
void TestWindowAccounts::saveNeedsAllThreeFields_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::newRow("no password") << "pop.example"
                                 << "me"
                                 << "";
    QTest::newRow("no user") << "pop.example"
                             << ""
                             << "pw";
    QTest::newRow("no host") << ""
                             << "me"
                             << "pw";
}

void TestWindowAccounts::saveNeedsAllThreeFields()
{
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(QString, password);
    MainWindow *w = m_f->start();
    ui(w).hostEdit()->setText(host);
    ui(w).userEdit()->setText(user);
    ui(w).passwordEdit()->setText(password);
    m_f->answers.inputs = {QStringLiteral("Home")};
    ui(w).saveAccountAction()->trigger();
    QVERIFY(m_f->answers.asked.isEmpty());
    QVERIFY(Accounts::accountNames().isEmpty());
}

void TestWindowAccounts::saveNewAccount()
{
    MainWindow *w = m_f->start();
    ui(w).accountNameEdit()->setText(QStringLiteral("Previous"));
    fill(w, "pop.example.org", "ann", "s3cret pw");
    m_f->answers.inputs = {QStringLiteral("My Home")};
    ui(w).saveAccountAction()->trigger();

    QCOMPARE(m_f->answers.asked.size(), 1);
    const auto asked = m_f->answers.asked.first();
    QCOMPARE(asked.kind, Kind::Input);
    QCOMPARE(asked.title, QStringLiteral("Account name"));
    QCOMPARE(asked.text, QStringLiteral("Type account name"));
    QCOMPARE(asked.initial, QString());

    m_f->store.reopenFromDisk();
    QCOMPARE(Accounts::accountNames(), QStringList{QStringLiteral("My Home")});
    RegistryKey key;
    QVERIFY(key.openKey(QStringLiteral("\\Software\\Quell Mail\\Accounts\\My Home"), false));
    QCOMPARE(key.readString(QStringLiteral("Host")), QStringLiteral("pop.example.org"));
    QCOMPARE(key.readString(QStringLiteral("User")), QStringLiteral("ann"));
    const QString stored = key.readString(QStringLiteral("Password"));
    QCOMPARE(stored.size(), 22);
    QCOMPARE(decryptPassword(stored, w->machineKey()), QStringLiteral("s3cret pw"));
    // The saved account is the current one for every window (Account settings and Delete
    // account name the same one); the default does not change.
    QCOMPARE(ui(w).accountNameEdit()->text(), QStringLiteral("My Home"));
    QCOMPARE(w->accounts()->current(), QStringLiteral("My Home"));
    QVERIFY(!Options::isSet(Options::kDefaultAccount));
    QVERIFY(!w->accountPinned());

    // A cancelled or empty name ends the command.
    m_f->answers.asked.clear();
    m_f->answers.inputs = {QStringLiteral("\x1b"), QString()};
    ui(w).saveAccountAction()->trigger();
    ui(w).saveAccountAction()->trigger();
    QCOMPARE(m_f->answers.asked.size(), 2);
    QCOMPARE(Accounts::accountNames().size(), 1);
}

void TestWindowAccounts::saveOverExisting()
{
    MainWindow *w = m_f->start();
    saveStored("Home", "old.host", "old", "oldpw");
    fill(w, "new.host", "new", "newpw");
    m_f->answers.inputs = {QStringLiteral("Home"), QStringLiteral("Home")};
    m_f->answers.confirms = {false, true};

    ui(w).saveAccountAction()->trigger();
    QCOMPARE(m_f->answers.askedOf(Kind::Confirm).size(), 1);
    QCOMPARE(m_f->answers.askedOf(Kind::Confirm).first().text,
             QStringLiteral("Account exist! Overwrite?"));
    QCOMPARE(m_f->answers.askedOf(Kind::Confirm).first().title, QStringLiteral("Confirm"));
    QCOMPARE(loadAccountNow(QStringLiteral("Home"), w->machineKey()).host,
             QStringLiteral("old.host"));

    ui(w).saveAccountAction()->trigger();
    const AccountData now = loadAccountNow(QStringLiteral("Home"), w->machineKey());
    QCOMPARE(now.host, QStringLiteral("new.host"));
    QCOMPARE(now.user, QStringLiteral("new"));
    QCOMPARE(now.password, QStringLiteral("newpw"));
}

void TestWindowAccounts::saveRefusesBadNames_data()
{
    QTest::addColumn<QString>("name");
    // Account names become key names under "Accounts". A backslash separates keys, so "home\work"
    // taken as it stands would mean a key "work" inside a key "home".
    QTest::newRow("slash") << "home/work";
    QTest::newRow("backslash") << "home\\work";
    QTest::newRow("blanks") << "   ";
}

void TestWindowAccounts::saveRefusesBadNames()
{
    QFETCH(QString, name);
    MainWindow *w = m_f->start();
    fill(w, "h", "u", "p");
    m_f->answers.inputs = {name};
    ui(w).saveAccountAction()->trigger();
    const auto errors = m_f->answers.askedOf(Kind::Error);
    QCOMPARE(errors.size(), 1);
    QString expected;
    QVERIFY(!Accounts::checkAccountName(name, &expected));
    QCOMPARE(errors.first().text, expected);
    QVERIFY(Accounts::accountNames().isEmpty());
    QVERIFY(!RegistryKey().keyExists(QStringLiteral("\\Software\\Quell Mail\\Accounts\\home")));
}

// The default is stored as a zero-based position in the list of account names. With A and B
// stored, "1" is B, "2" is past the end, and a missing value counts as the first account. The host
// "typed" in a row means that nothing was loaded over the fields.
void TestWindowAccounts::defaultOnActivation_data()
{
    QTest::addColumn<bool>("spamers");
    QTest::addColumn<QString>("defaultValue"); // "-" for none
    QTest::addColumn<bool>("pinned");
    QTest::addColumn<QString>("accountName");
    QTest::addColumn<QString>("host");
    // Whether the activation got past the default account to the period timer.
    QTest::addColumn<bool>("laterSteps");
    QTest::newRow("default 1 loads B") << true << "1" << false << "B"
                                       << "hb" << true;
    QTest::newRow("no default loads the first") << true << "-" << false << "A"
                                                << "ha" << true;
    QTest::newRow("past the end loads nothing") << true << "2" << false << ""
                                                << "typed" << false;
    QTest::newRow("not a number loads nothing") << true << "one" << false << ""
                                                << "typed" << false;
    // The default here is valid, so it is the missing spammer list alone that ends the activation
    // before an account is loaded.
    QTest::newRow("no spammer list loads nothing") << false << "1" << false << ""
                                                   << "typed" << false;
    QTest::newRow("pinned keeps the fields") << true << "1" << true << ""
                                             << "typed" << true;
    // Pinned, the default account is still looked up: its failure ends the activation.
    QTest::newRow("pinned, past the end stops") << true << "2" << true << ""
                                                << "typed" << false;
    QTest::newRow("pinned, not a number stops") << true << "one" << true << ""
                                                << "typed" << false;
}

void TestWindowAccounts::defaultOnActivation()
{
    QFETCH(bool, spamers);
    QFETCH(QString, defaultValue);
    QFETCH(bool, pinned);
    QFETCH(QString, accountName);
    QFETCH(QString, host);
    QFETCH(bool, laterSteps);
    // A LAN user cleaning every 15 minutes: the activation starts the period timer.
    Options::setFlag(Options::kLan, true);
    Options::setFlag(Options::kPeriod, true);
    Options::setText(Options::kMinutes, QStringLiteral("15"));
    MainWindow *w = m_f->start();
    QVERIFY(ui(w).cleanPeriodicallyBox()->isChecked() && ui(w).lanUserBox()->isChecked());
    ui(w).periodTimer()->stop();
    saveStored("A", "ha", "ua", "pa");
    saveStored("B", "hb", "ub", "pb");
    if (defaultValue != QLatin1String("-"))
        Options::setText(Options::kDefaultAccount, defaultValue);
    if (spamers)
        m_f->writeSpamers();
    ui(w).hostEdit()->setText(QStringLiteral("typed"));
    w->setAccountPinned(pinned);

    w->onActivated();
    QCOMPARE(ui(w).accountNameEdit()->text(), accountName);
    QCOMPARE(ui(w).hostEdit()->text(), host);
    QCOMPARE(ui(w).periodTimer()->isActive(), laterSteps);
    if (accountName == QLatin1String("B")) {
        QCOMPARE(ui(w).userEdit()->text(), QStringLiteral("ub"));
        QCOMPARE(ui(w).passwordEdit()->text(), QStringLiteral("pb"));
    }
}

void TestWindowAccounts::deleteLoadsFirstRemaining()
{
    MainWindow *w = m_f->start();
    saveStored("A", "ha", "ua", "pa");
    saveStored("B", "hb", "ub", "pb");
    Options::setText(Options::kDefaultAccount, QStringLiteral("1"));
    m_f->writeSpamers();
    w->onActivated();
    QCOMPARE(ui(w).accountNameEdit()->text(), QStringLiteral("B"));
    // Each account's memory of the messages its runs judged clean.
    for (const char *name : {"A", "B"}) {
        QVERIFY(QDir().mkpath(Accounts::judgedFolder()));
        QFile memory(Accounts::judgedFilePath(QString::fromLatin1(name)));
        QVERIFY(memory.open(QIODevice::WriteOnly));
        memory.write("judged\n");
    }

    m_f->answers.confirms = {false};
    ui(w).deleteAccountAction()->trigger();
    QCOMPARE(m_f->answers.asked.size(), 1);
    // The box names the account it deletes.
    QCOMPARE(m_f->answers.asked.first().text, QStringLiteral("Delete current account?\nB"));
    QCOMPARE(Accounts::accountNames().size(), 2);
    QVERIFY(QFile::exists(Accounts::judgedFilePath(QStringLiteral("B"))));

    m_f->answers.confirms = {true};
    ui(w).deleteAccountAction()->trigger();
    QCOMPARE(Accounts::accountNames(), QStringList{QStringLiteral("A")});
    // The deleted account's memory goes with it; the other keeps its own.
    QVERIFY(!QFile::exists(Accounts::judgedFilePath(QStringLiteral("B"))));
    QVERIFY(QFile::exists(Accounts::judgedFilePath(QStringLiteral("A"))));
    QCOMPARE(ui(w).accountNameEdit()->text(), QStringLiteral("A"));
    QCOMPARE(ui(w).hostEdit()->text(), QStringLiteral("ha"));
    QCOMPARE(ui(w).passwordEdit()->text(), QStringLiteral("pa"));
    QCOMPARE(Options::text(Options::kDefaultAccount), QStringLiteral("1"));

    // With the hidden name field empty the account the fields show is named all the same;
    // answered No, it stays.
    ui(w).accountNameEdit()->clear();
    m_f->answers.asked.clear();
    m_f->answers.confirms = {false};
    ui(w).deleteAccountAction()->trigger();
    QCOMPARE(m_f->answers.asked.size(), 1);
    QCOMPARE(m_f->answers.asked.first().text, QStringLiteral("Delete current account?\nA"));
    QCOMPARE(Accounts::accountNames(), QStringList{QStringLiteral("A")});
}

void TestWindowAccounts::deleteOnlyAccountKeepsFields()
{
    MainWindow *w = m_f->start();
    saveStored("Only", "h1", "u1", "p1");
    ui(w).accountNameEdit()->setText(QStringLiteral("Only"));
    fill(w, "h1", "u1", "p1");
    m_f->answers.confirms = {true};
    ui(w).deleteAccountAction()->trigger();
    QVERIFY(Accounts::accountNames().isEmpty());
    QVERIFY(!Accounts::accountExists(QStringLiteral("Only")));
    QCOMPARE(ui(w).accountNameEdit()->text(), QStringLiteral("Only"));
    QCOMPARE(ui(w).hostEdit()->text(), QStringLiteral("h1"));
    QCOMPARE(ui(w).passwordEdit()->text(), QStringLiteral("p1"));
}

void TestWindowAccounts::setAsDefault()
{
    MainWindow *w = m_f->start();
    saveStored("a", "pop.one", "u", "p");
    saveStored("b", "pop.two", "u", "p");
    saveStored("c", "pop.one", "v", "p");

    ui(w).hostEdit()->clear();
    emit ui(w).hostMenu()->aboutToShow();
    QVERIFY(!ui(w).setAsDefaultAction()->isEnabled());

    ui(w).hostEdit()->setText(QStringLiteral("pop.one"));
    emit ui(w).hostMenu()->aboutToShow();
    QVERIFY(ui(w).setAsDefaultAction()->isEnabled());
    ui(w).setAsDefaultAction()->trigger();
    QCOMPARE(Options::text(Options::kDefaultAccount), QStringLiteral("2"));

    ui(w).hostEdit()->setText(QStringLiteral("pop.none"));
    ui(w).setAsDefaultAction()->trigger();
    QCOMPARE(Options::text(Options::kDefaultAccount), QStringLiteral("0"));
}

void TestWindowAccounts::hostMenuKeepsEditCommands()
{
    MainWindow *w = m_f->start();
    ui(w).hostEdit()->setText(QStringLiteral("pop.example"));
    for (int showing = 0; showing < 2; ++showing) {
        emit ui(w).hostMenu()->aboutToShow();
        const QList<QAction *> actions = ui(w).hostMenu()->actions();
        QCOMPARE(actions.first(), ui(w).setAsDefaultAction());
        QStringList texts;
        for (QAction *a : actions)
            texts << a->text();
        // The field's standard commands, once each, however often the menu opens.
        QCOMPARE(texts.filter(QStringLiteral("Copy")).size(), 1);
        QCOMPARE(texts.filter(QStringLiteral("Paste")).size(), 1);
        QCOMPARE(texts.filter(QStringLiteral("Select All")).size(), 1);
    }
    // The standard commands act on the host field, as it stands when the menu opens.
    ui(w).hostEdit()->setSelection(0, 3);
    emit ui(w).hostMenu()->aboutToShow();
    for (QAction *a : ui(w).hostMenu()->actions()) {
        if (a->text().contains(QStringLiteral("Delete")))
            a->trigger();
    }
    QCOMPARE(ui(w).hostEdit()->text(), QStringLiteral(".example"));
}

void TestWindowAccounts::changeAccountAfterUninstall()
{
    MainWindow *w = m_f->start();
    m_f->answers.confirms = {true};
    ui(w).uninstallAction()->trigger();
    m_f->answers.asked.clear();

    ui(w).changeAccountAction()->trigger();
    QVERIFY(w->accountPinned());
    QCOMPARE(m_f->answers.asked.size(), 1);
    QCOMPARE(m_f->answers.asked.first().kind, Kind::Message);
    QCOMPARE(m_f->answers.asked.first().text, QStringLiteral("First save account data!"));
    QVERIFY(!w->accountChooser() || !w->accountChooser()->isVisible());

    // With the Options key back but no account, the chooser opens with an empty list.
    ui(w).runMinimizedBox()->click();
    ui(w).changeAccountAction()->trigger();
    QVERIFY(w->accountChooser() && w->accountChooser()->isVisible());
    w->accountChooser()->onActivated();
    QCOMPARE(ui(w->accountChooser()).accountCombo()->count(), 0);
    QCOMPARE(ui(w->accountChooser()).accountCombo()->currentIndex(), -1);
    QCOMPARE(ui(w->accountChooser()).accountCombo()->placeholderText(), QStringLiteral("Accounts"));
    w->accountChooser()->close();
    QVERIFY(w->isEnabled());
}

// Beside a main window at the screen's left edge the chooser still stands wholly on the screen.
void TestWindowAccounts::chooserStaysOnTheScreen()
{
    MainWindow *w = m_f->start();
    saveStored("A", "ha", "ua", "pa");
    m_f->writeSpamers();
    w->show();
    w->move(0, 200);
    w->onActivated();
    ui(w).changeAccountAction()->trigger();
    AccountChooser *chooser = w->accountChooser();
    QVERIFY(chooser && chooser->isVisible());
    const QRect area = chooser->screen()->availableGeometry();
    QTRY_VERIFY2(area.contains(chooser->frameGeometry()),
                 qPrintable(QStringLiteral("%1,%2").arg(chooser->x()).arg(chooser->y())));
    QCOMPARE(chooser->frameGeometry().left(), area.left());
    chooser->close();
}

void TestWindowAccounts::chooser()
{
    MainWindow *w = m_f->start();
    saveStored("A", "ha", "ua", "pa");
    saveStored("B", "hb", "ub", "pb");
    m_f->writeSpamers();
    w->move(300, 200);
    w->show();
    w->onActivated();
    QCOMPARE(ui(w).accountNameEdit()->text(), QStringLiteral("A"));

    ui(w).changeAccountAction()->trigger();
    AccountChooser *chooser = w->accountChooser();
    QVERIFY(chooser && chooser->isVisible());
    QVERIFY(!w->isEnabled());
    QCOMPARE(chooser->windowTitle(), QStringLiteral("Accounts"));
    QVERIFY(chooser->width() >= 160 && chooser->height() >= 36);
    QCOMPARE(chooser->minimumSize(), chooser->maximumSize()); // a fixed frame
    QVERIFY(chooser->windowFlags() & Qt::WindowStaysOnTopHint);
    QCOMPARE(chooser->pos(), QPoint(w->x() - 20, w->y() + 80));
    QCOMPARE(ui(chooser).accountCombo()->geometry().topLeft(), QPoint(7, 6));
    QVERIFY(ui(chooser).accountCombo()->width() >= 145);
    // Minimised by a window manager that offers it, the chooser comes back: the main window is
    // disabled meanwhile and would be out of reach.
    QVERIFY(!(chooser->windowFlags() & Qt::WindowMinimizeButtonHint));
    chooser->setWindowState(Qt::WindowMinimized);
    QTRY_VERIFY(!chooser->isMinimized());
    QVERIFY(chooser->isVisible());

    // Each activation lists the accounts anew, none picked: the field reads "Accounts".
    saveStored("C", "hc", "uc", "pc");
    chooser->onActivated();
    QStringList items;
    for (int i = 0; i < ui(chooser).accountCombo()->count(); ++i)
        items << ui(chooser).accountCombo()->itemText(i);
    QCOMPARE(items, (QStringList{"A", "B", "C"}));
    QCOMPARE(ui(chooser).accountCombo()->currentIndex(), -1);
    QCOMPARE(ui(chooser).accountCombo()->placeholderText(), QStringLiteral("Accounts"));
    QVERIFY(chooser->isVisible());

    // A pick from the open list is the choice.
    ui(chooser).accountCombo()->showPopup();
    QAbstractItemView *view = ui(chooser).accountCombo()->view();
    QTRY_VERIFY(view->isVisible());
    const QRect second = view->visualRect(view->model()->index(1, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, second.center());
    QTRY_COMPARE(ui(w).accountNameEdit()->text(), QStringLiteral("B"));
    QCOMPARE(ui(w).hostEdit()->text(), QStringLiteral("hb"));
    QCOMPARE(ui(w).userEdit()->text(), QStringLiteral("ub"));
    QCOMPARE(ui(w).passwordEdit()->text(), QStringLiteral("pb"));
    QVERIFY(w->isEnabled());
    QVERIFY(!chooser->isVisible());

    // Later activations keep the chosen account.
    w->onActivated();
    QCOMPARE(ui(w).accountNameEdit()->text(), QStringLiteral("B"));
    QCOMPARE(ui(w).hostEdit()->text(), QStringLiteral("hb"));

    // Closing by Escape enables the main window too.
    ui(w).changeAccountAction()->trigger();
    QVERIFY(!w->isEnabled());
    QTest::keyClick(chooser, Qt::Key_Escape);
    QVERIFY(!chooser->isVisible());
    QVERIFY(w->isEnabled());
}

// Typed keys only move the selection to the first name they begin, loading nothing; Enter
// then chooses the selected name. No typed text becomes an account name.
void TestWindowAccounts::chooserTypeAheadLoadsNothing()
{
    MainWindow *w = m_f->start();
    saveStored("Home", "hh", "uh", "ph");
    saveStored("Work", "hw", "uw", "pw");
    fill(w, "x", "y", "z");
    ui(w).accountNameEdit()->setText(QStringLiteral("before"));
    w->show();
    ui(w).changeAccountAction()->trigger();
    AccountChooser *chooser = w->accountChooser();
    chooser->onActivated();
    ui(chooser).accountCombo()->setFocus();
    // Each key after the type-ahead's pause starts a new search.
    const QList<QPair<QString, QString>> typed{{"w", "Work"}, {"q", "Work"}, {"h", "Home"}};
    for (const auto &[key, selected] : typed) {
        QTest::qWait(QApplication::keyboardInputInterval() + 50);
        QTest::keyClicks(ui(chooser).accountCombo(), key);
        QCOMPARE(ui(chooser).accountCombo()->currentText(), selected);
        QCOMPARE(ui(w).accountNameEdit()->text(), QStringLiteral("before"));
        QCOMPARE(ui(w).hostEdit()->text(), QStringLiteral("x"));
        QCOMPARE(ui(w).passwordEdit()->text(), QStringLiteral("z"));
        QVERIFY(!w->isEnabled());
        QVERIFY(chooser->isVisible());
    }
    QTest::keyClick(ui(chooser).accountCombo(), Qt::Key_Down);
    QCOMPARE(ui(chooser).accountCombo()->currentText(), QStringLiteral("Work"));
    QCOMPARE(ui(w).hostEdit()->text(), QStringLiteral("x"));
    QTest::keyClick(ui(chooser).accountCombo(), Qt::Key_Return);
    QCOMPARE(ui(w).accountNameEdit()->text(), QStringLiteral("Work"));
    QCOMPARE(ui(w).hostEdit()->text(), QStringLiteral("hw"));
    QCOMPARE(ui(w).passwordEdit()->text(), QStringLiteral("pw"));
    QVERIFY(w->isEnabled());
    QVERIFY(!chooser->isVisible());
    QVERIFY(m_f->answers.asked.isEmpty());
}

// A stored name that would reorder or hide text is shown by the display rules; picked, it is
// the account stored under that very name that loads.
void TestWindowAccounts::chooserShowsNamesPlain()
{
    MainWindow *w = m_f->start();
    saveStored("Home\u202egpj.exe", "hh", "uh", "ph");
    saveStored("Work\x1b[2J", "hw", "uw", "pw");
    w->show();
    ui(w).changeAccountAction()->trigger();
    AccountChooser *chooser = w->accountChooser();
    chooser->onActivated();
    QStringList items;
    for (int i = 0; i < ui(chooser).accountCombo()->count(); ++i)
        items << ui(chooser).accountCombo()->itemText(i);
    QCOMPARE(items, (QStringList{"Home?gpj.exe", "Work?[2J"}));
    ui(chooser).accountCombo()->setCurrentIndex(1);
    ui(chooser).accountCombo()->setFocus();
    QTest::keyClick(ui(chooser).accountCombo(), Qt::Key_Return);
    QCOMPARE(ui(w).accountNameEdit()->text(), QString::fromUtf8("Work\x1b[2J"));
    QCOMPARE(ui(w).hostEdit()->text(), QStringLiteral("hw"));
    QVERIFY(!chooser->isVisible());
}

// Wide enough for the longest name: it is not cut in the field.
void TestWindowAccounts::chooserFitsTheLongestName()
{
    MainWindow *w = m_f->start();
    saveStored("Mail of the office in Rotterdam, second floor", "h", "u", "p");
    saveStored("B", "h", "u", "p");
    w->show();
    ui(w).changeAccountAction()->trigger();
    AccountChooser *chooser = w->accountChooser();
    chooser->onActivated();
    const QString longest = QStringLiteral("Mail of the office in Rotterdam, second floor");
    QVERIFY(ui(chooser).accountCombo()->width() >=
            ui(chooser).accountCombo()->fontMetrics().horizontalAdvance(longest));
    QVERIFY(ui(chooser).accountCombo()->width() >= ui(chooser).accountCombo()->sizeHint().width());
    QVERIFY(chooser->width() >= ui(chooser).accountCombo()->geometry().right() + 7);
    chooser->close();
}

// The fields decide which account is deleted, not the name: with A named but C's data shown, C
// goes. In the last row only the password differs from A's, so a match on host and user is not
// enough.
void TestWindowAccounts::deleteTakesTheShownAccount_data()
{
    QTest::addColumn<QString>("named");     // accountNameEdit
    QTest::addColumn<QStringList>("shown"); // host, user, password in the fields
    QTest::addColumn<QString>("deleted");   // empty: none, and the status line says why
    QTest::newRow("the named account") << "A" << QStringList{"ha", "ua", "pa"} << "A";
    // "Clean all my accounts" leaves the last account in the fields, the name as it was.
    QTest::newRow("after Clean all") << "A" << QStringList{"hc", "uc", "pc"} << "C";
    QTest::newRow("typed over") << "A" << QStringList{"ha", "ua", "other"} << "";
}

// "Delete account" deletes the account the fields show, and names it in the question.
void TestWindowAccounts::deleteTakesTheShownAccount()
{
    QFETCH(QString, named);
    QFETCH(QStringList, shown);
    QFETCH(QString, deleted);
    MainWindow *w = m_f->start();
    saveStored("A", "ha", "ua", "pa");
    saveStored("B", "hb", "ub", "pb");
    saveStored("C", "hc", "uc", "pc");
    ui(w).accountNameEdit()->setText(named);
    ui(w).hostEdit()->setText(shown[0]);
    ui(w).userEdit()->setText(shown[1]);
    ui(w).passwordEdit()->setText(shown[2]);
    m_f->answers.confirms = {true};
    ui(w).deleteAccountAction()->trigger();
    QStringList left{"A", "B", "C"};
    if (deleted.isEmpty()) {
        QVERIFY(m_f->answers.asked.isEmpty());
        QCOMPARE(w->statusText(),
                 QStringLiteral("The fields show no stored account: nothing deleted."));
        QCOMPARE(Accounts::accountNames(), left);
        QCOMPARE(ui(w).passwordEdit()->text(), shown[2]);
        return;
    }
    QCOMPARE(m_f->answers.asked.size(), 1);
    QCOMPARE(m_f->answers.asked.first().title, QStringLiteral("Confirm"));
    QCOMPARE(m_f->answers.asked.first().text, "Delete current account?\n" + deleted);
    left.removeOne(deleted);
    QCOMPARE(Accounts::accountNames(), left);
    QCOMPARE(ui(w).accountNameEdit()->text(), left.first());
}

void TestWindowAccounts::trustedCertificateIsStored()
{
    MainWindow *w = m_f->start();
    const QByteArray pin(32, '\x5a');
    w->rememberTrustedCertificate(QStringLiteral("pop.example:995"), pin);
    m_f->store.reopenFromDisk();
    QCOMPARE(Certificates::trustedFingerprint(QStringLiteral("pop.example:995")), pin);
    // The first window is destroyed before the second starts, so the fingerprint the new window
    // knows must come from the stored settings and not from memory.
    m_f->w.reset();
    w = m_f->start();
    QCOMPARE(w->trustedCertificate(QStringLiteral("pop.example:995")), pin);
    // Trust is kept per host and port together: the same host on port 110 has no fingerprint, and
    // an empty result stands for that.
    QVERIFY(w->trustedCertificate(QStringLiteral("pop.example:110")).isEmpty());
}

QTEST_MAIN(TestWindowAccounts)
// After "Save account data" under a new name, Account settings opens on that account, the one
// Delete account names: no window works on another.
void TestWindowAccounts::oneCurrentAccountAfterSave()
{
    MainWindow *w = m_f->start();
    saveStored("Previous", "old.example", "old", "old pw");
    ui(w).accountNameEdit()->setText(QStringLiteral("Previous"));
    fill(w, "new.example", "ann", "new pw");
    m_f->answers.inputs = {QStringLiteral("New")};
    ui(w).saveAccountAction()->trigger();

    QString settingsName;
    QString settingsHost;
    QTimer::singleShot(0, w, [&] {
        QWidget *dialog = QApplication::activeModalWidget();
        QVERIFY(dialog);
        settingsName = dialog->findChild<QLineEdit *>(QStringLiteral("accountNameEdit"))->text();
        settingsHost = dialog->findChild<QLineEdit *>(QStringLiteral("hostEdit"))->text();
        dialog->close();
    });
    ui(w).accountSettingsAction()->trigger();
    QCOMPARE(settingsName, QStringLiteral("New"));
    QCOMPARE(settingsHost, QStringLiteral("new.example"));

    m_f->answers.asked.clear();
    m_f->answers.confirms = {false};
    ui(w).deleteAccountAction()->trigger();
    QCOMPARE(m_f->answers.asked.size(), 1);
    QCOMPARE(m_f->answers.asked.first().text, QStringLiteral("Delete current account?\nNew"));

    // The chooser's pick is the current account too.
    w->accounts()->setCurrent(QStringLiteral("Previous"));
    QCOMPARE(ui(w).accountNameEdit()->text(), QStringLiteral("Previous"));
}

void TestWindowAccounts::removalsWaitForTheKeyring_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("Delete account") << "Deleteaccount1";
    QTest::newRow("Uninstall") << "Uninstall1";
}

// Delete account and Uninstall with the password in a keyring that answers late: until it has
// given the password up the account stays, and the removal holds the window's one run, so a
// "Clean now!" meanwhile is refused; then the account (or everything) is gone, nothing in the
// keyring.
void TestWindowAccounts::removalsWaitForTheKeyring()
{
    QFETCH(QString, command);
    FakeKeyring ring;
    // Whatever fails, no job is left waiting on this keyring.
    const auto answerAll = qScopeGuard([&ring] {
        ring.hold = false;
        ring.release();
    });
    static SecretServicePasswords keeper;
    Accounts::setPasswordKeeper(&keeper);
    const auto noKeeper = qScopeGuard([] { Accounts::setPasswordKeeper(nullptr); });
    MainWindow *w = m_f->start();
    saveStored("A", "ha", "ua", "pa");
    saveStored("B", "hb", "ub", "pb");
    QCOMPARE(Accounts::passwordPlace("B"), Accounts::PasswordPlace::SecretService);
    QCOMPARE(ring.entries.size(), 2);
    ui(w).accountNameEdit()->setText(QStringLiteral("B"));
    w->loadAccount(QStringLiteral("B"));
    QTRY_COMPARE(ui(w).passwordEdit()->text(), QStringLiteral("pb"));

    // The keyring answers late from the question on (the account shown is read before it).
    m_f->answers.onAsk = [&ring](const DialogAnswerer::Asked &) { ring.hold = true; };
    m_f->answers.confirms = {true};
    w->findChild<QAction *>(command)->trigger();
    QTRY_COMPARE(m_f->answers.asked.size(), 1);
    m_f->answers.onAsk = nullptr;
    QTRY_VERIFY(ring.held() > 0);
    QVERIFY(Accounts::accountExists(QStringLiteral("B")));
    QVERIFY(w->runInProgress());
    ui(w).cleanNowButton()->click();
    QCOMPARE(w->statusText(), QStringLiteral("A cleaning is already running."));
    QCOMPARE(m_f->answers.asked.size(), 1);

    ring.hold = false;
    ring.release();
    QVERIFY(waitForRunEnd(w));
    QTRY_COMPARE(SecretStore::instance().pendingJobs(), 0);
    QVERIFY(!Accounts::accountExists(QStringLiteral("B")));
    if (command == QLatin1String("Uninstall1")) {
        QVERIFY(!Options::programKeyExists());
        QVERIFY(ring.entries.isEmpty());
        return;
    }
    QCOMPARE(Accounts::accountNames(), QStringList{QStringLiteral("A")});
    QCOMPARE(ring.entries.keys(), QStringList{QStringLiteral("Quellmail Password/A")});
    QCOMPARE(ui(w).accountNameEdit()->text(), QStringLiteral("A"));
    QCOMPARE(ui(w).passwordEdit()->text(), QStringLiteral("pa"));
}

void TestWindowAccounts::fieldsWaitForTheKeyring_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("activation") << "activation";
    QTest::newRow("chooser") << "chooser";
    QTest::newRow("chosen again meanwhile") << "twice";
}

// The window's fields with the passwords in a keyring that answers late: until the password has
// come the fields keep what they showed, the load holds the window's one run (a "Clean now!" or
// "Save account data" meanwhile is refused), and the activation's later steps wait for it; then
// the three fields change at once. An answer for an account chosen over since does nothing.
void TestWindowAccounts::fieldsWaitForTheKeyring()
{
    QFETCH(QString, how);
    FakeKeyring ring;
    const auto answerAll = qScopeGuard([&ring] {
        ring.hold = false;
        ring.release();
    });
    static SecretServicePasswords keeper;
    Accounts::setPasswordKeeper(&keeper);
    const auto noKeeper = qScopeGuard([] { Accounts::setPasswordKeeper(nullptr); });
    Options::setFlag(Options::kLan, true);
    Options::setFlag(Options::kPeriod, true);
    Options::setText(Options::kMinutes, QStringLiteral("15"));
    MainWindow *w = m_f->start();
    ui(w).periodTimer()->stop();
    saveStored("A", "ha", "ua", "pa");
    saveStored("B", "hb", "ub", "pb");
    QCOMPARE(Accounts::passwordPlace("B"), Accounts::PasswordPlace::SecretService);
    Options::setText(Options::kDefaultAccount, QStringLiteral("1"));
    m_f->writeSpamers();
    fill(w, "typed", "tu", "tp");
    QStringList hostsShown;
    connect(ui(w).hostEdit(), &QLineEdit::textChanged, w,
            [&hostsShown](const QString &host) { hostsShown << host; });

    ring.hold = true;
    auto choose = [&](int index) {
        ui(w).changeAccountAction()->trigger();
        AccountChooser *chooser = w->accountChooser();
        QVERIFY(chooser);
        chooser->onActivated();
        ui(chooser).accountCombo()->setCurrentIndex(index);
        emit ui(chooser).accountCombo()->activated(index);
    };
    if (how == QLatin1String("activation")) {
        w->onActivated();
    } else {
        if (how == QLatin1String("twice"))
            choose(0);
        choose(1);
    }
    QCOMPARE(ring.held(), how == QLatin1String("twice") ? 2 : 1);
    QCOMPARE(ui(w).hostEdit()->text(), QStringLiteral("typed"));
    QCOMPARE(ui(w).userEdit()->text(), QStringLiteral("tu"));
    QCOMPARE(ui(w).passwordEdit()->text(), QStringLiteral("tp"));
    QCOMPARE(ui(w).accountNameEdit()->text(), QString());
    QVERIFY(!ui(w).periodTimer()->isActive());
    QVERIFY(w->runInProgress());
    ui(w).cleanNowButton()->click();
    QCOMPARE(w->statusText(), QStringLiteral("A cleaning is already running."));
    w->setStatus(QString());
    m_f->answers.inputs = {QStringLiteral("Typed")};
    ui(w).saveAccountAction()->trigger();
    QCOMPARE(w->statusText(), QStringLiteral("A cleaning is already running."));
    QVERIFY(m_f->answers.asked.isEmpty());
    QVERIFY(!Accounts::accountExists(QStringLiteral("Typed")));

    ring.hold = false;
    ring.release();
    QTRY_VERIFY(!w->runInProgress());
    QCOMPARE(hostsShown, QStringList{QStringLiteral("hb")});
    QCOMPARE(ui(w).hostEdit()->text(), QStringLiteral("hb"));
    QCOMPARE(ui(w).userEdit()->text(), QStringLiteral("ub"));
    QCOMPARE(ui(w).passwordEdit()->text(), QStringLiteral("pb"));
    QCOMPARE(ui(w).accountNameEdit()->text(), QStringLiteral("B"));
    QCOMPARE(ui(w).periodTimer()->isActive(), how == QLatin1String("activation"));
}

void TestWindowAccounts::saveWaitsForTheKeyring_data()
{
    QTest::addColumn<bool>("broken");
    QTest::newRow("the keyring takes it") << false;
    QTest::newRow("the keyring refuses") << true;
}

// "Save account data" with a keyring that answers late: nothing is stored and the name stays
// until it has answered, the save holding the window's one run; then the password is in the
// keyring, or, refused there, enciphered in the settings as without one.
void TestWindowAccounts::saveWaitsForTheKeyring()
{
    QFETCH(bool, broken);
    FakeKeyring ring;
    const auto answerAll = qScopeGuard([&ring] {
        ring.hold = false;
        ring.release();
    });
    static SecretServicePasswords keeper;
    Accounts::setPasswordKeeper(&keeper);
    const auto noKeeper = qScopeGuard([] { Accounts::setPasswordKeeper(nullptr); });
    MainWindow *w = m_f->start();
    ui(w).accountNameEdit()->setText(QStringLiteral("Previous"));
    fill(w, "pop.example.org", "ann", "s3cret pw");
    ring.hold = true;
    ring.broken = broken;
    m_f->answers.inputs = {QStringLiteral("Home")};
    ui(w).saveAccountAction()->trigger();
    QCOMPARE(m_f->answers.asked.size(), 1);
    QCOMPARE(ring.held(), 1);
    QVERIFY(!Accounts::accountExists(QStringLiteral("Home")));
    QCOMPARE(ui(w).accountNameEdit()->text(), QStringLiteral("Previous"));
    QVERIFY(w->runInProgress());
    ui(w).cleanNowButton()->click();
    QCOMPARE(w->statusText(), QStringLiteral("A cleaning is already running."));
    ui(w).deleteAccountAction()->trigger();
    QCOMPARE(m_f->answers.asked.size(), 1);

    ring.hold = false;
    ring.release();
    QTRY_VERIFY(!w->runInProgress());
    QCOMPARE(ui(w).accountNameEdit()->text(), QStringLiteral("Home"));
    QCOMPARE(Accounts::passwordPlace("Home"),
             broken ? Accounts::PasswordPlace::Settings : Accounts::PasswordPlace::SecretService);
    QCOMPARE(ring.entries.value(QStringLiteral("Quellmail Password/Home")),
             broken ? QByteArray() : QByteArray("s3cret pw"));
    ring.broken = false;
    const AccountData stored = loadStoredNow("Home");
    QCOMPARE(stored.host, QStringLiteral("pop.example.org"));
    QCOMPARE(stored.user, QStringLiteral("ann"));
    QCOMPARE(stored.password, QStringLiteral("s3cret pw"));
}

void TestWindowAccounts::settingsDialogWaitsForTheKeyring_data()
{
    QTest::addColumn<bool>("closed");
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("answered") << false << false;
    QTest::newRow("cancelled meanwhile") << false << true;
    QTest::newRow("destroyed meanwhile") << true << false;
}

// The account dialog's Save with a keyring that answers late: Save and Cancel are off and
// nothing is stored until the password is kept, and Cancel, Escape or closing meanwhile leave
// the dialog open (a password the keyring took would otherwise stay beside settings not saved);
// a dialog destroyed meanwhile saves nothing, and the password that reaches the keyring after
// all is taken out again.
void TestWindowAccounts::settingsDialogWaitsForTheKeyring()
{
    QFETCH(bool, closed);
    QFETCH(bool, cancelled);
    FakeKeyring ring;
    const auto answerAll = qScopeGuard([&ring] {
        ring.hold = false;
        ring.release();
    });
    static SecretServicePasswords keeper;
    Accounts::setPasswordKeeper(&keeper);
    const auto noKeeper = qScopeGuard([] { Accounts::setPasswordKeeper(nullptr); });
    MainWindow *w = m_f->start();
    auto dialog = std::make_unique<AccountSettingsDialog>(w->machineKey(), nullptr);
    dialog->loadAccount(QStringLiteral("Home"), QStringLiteral("pop.example.org"),
                        QStringLiteral("alice"), QStringLiteral("dialog pw"));
    dialog->show();
    auto *providers = dialog->findChild<QComboBox *>(QStringLiteral("providerBox"));
    providers->setCurrentIndex(providers->findText(QStringLiteral("Other")));
    dialog->findChild<QLineEdit *>(QStringLiteral("hostEdit"))
        ->setText(QStringLiteral("pop.example.org"));
    QSignalSpy saved(dialog.get(), &AccountSettingsDialog::accountSaved);
    QPushButton *save = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttons"))
                            ->button(QDialogButtonBox::Save);
    ring.hold = true;
    save->click();
    QCOMPARE(ring.held(), 1);
    QVERIFY(!save->isEnabled());
    QCOMPARE(saved.size(), 0);
    QVERIFY(!Accounts::accountExists(QStringLiteral("Home")));
    QPushButton *cancel = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttons"))
                              ->button(QDialogButtonBox::Cancel);
    QVERIFY(!cancel->isEnabled());
    if (cancelled) {
        QTest::keyClick(dialog.get(), Qt::Key_Escape);
        dialog->close();
        dialog->reject();
        QVERIFY(dialog->isVisible());
    }
    if (closed)
        dialog.reset();

    ring.hold = false;
    ring.release();
    QTRY_COMPARE(SecretStore::instance().pendingJobs(), 0);
    if (closed) {
        QVERIFY(!Accounts::accountExists(QStringLiteral("Home")));
        QVERIFY(ring.entries.isEmpty());
        return;
    }
    QCOMPARE(saved.size(), 1);
    QVERIFY(save->isEnabled());
    QVERIFY(cancel->isEnabled());
    QVERIFY(!dialog->isVisible());
    QCOMPARE(Accounts::passwordPlace("Home"), Accounts::PasswordPlace::SecretService);
    QCOMPARE(ring.entries.value(QStringLiteral("Quellmail Password/Home")),
             QByteArray("dialog pw"));
    QCOMPARE(loadStoredNow("Home").password, QStringLiteral("dialog pw"));
}

// A window made while the passwords move from the settings into a keyring that answers late:
// the move is its one run, so a "Clean now!" or a deletion meanwhile is refused; the activation
// shows the account whole from where its password is at that moment.
void TestWindowAccounts::startWaitsForThePasswordsMove()
{
    FakeKeyring ring;
    const auto answerAll = qScopeGuard([&ring] {
        ring.hold = false;
        ring.release();
    });
    Options::setText(Options::kDefaultAccount, QStringLiteral("0"));
    saveAccountNow("A", {"ha", "ua", "pa"}, machineKeyText());
    static SecretServicePasswords keeper;
    Accounts::setPasswordKeeper(&keeper);
    const auto noKeeper = qScopeGuard([] { Accounts::setPasswordKeeper(nullptr); });
    ring.hold = true;
    Accounts::movePasswordsToKeeper(machineKeyText(), {});
    MainWindow *w = m_f->start();
    QCOMPARE(w->machineKey(), machineKeyText());
    m_f->writeSpamers();
    QVERIFY(w->runInProgress());
    w->onActivated();
    QCOMPARE(ui(w).hostEdit()->text(), QStringLiteral("ha"));
    QCOMPARE(ui(w).passwordEdit()->text(), QStringLiteral("pa"));
    ui(w).cleanNowButton()->click();
    QCOMPARE(w->statusText(), QStringLiteral("A cleaning is already running."));
    m_f->answers.confirms = {true};
    ui(w).deleteAccountAction()->trigger();
    QVERIFY(m_f->answers.asked.isEmpty());

    ring.hold = false;
    ring.release();
    QTRY_VERIFY(!w->runInProgress());
    QCOMPARE(Accounts::passwordPlace("A"), Accounts::PasswordPlace::SecretService);
    QCOMPARE(ring.entries.value("Quellmail Password/A"), QByteArray("pa"));
    QVERIFY(Accounts::accountExists("A"));
}

// "Account settings" finds the account the fields show by its stored password: with a keyring
// that answers late no dialog opens until it has, a second click meanwhile opens no second one,
// and the one dialog opens on the account the fields show.
void TestWindowAccounts::accountSettingsWaitsForTheLookup()
{
    FakeKeyring ring;
    const auto answerAll = qScopeGuard([&ring] {
        ring.hold = false;
        ring.release();
    });
    static SecretServicePasswords keeper;
    Accounts::setPasswordKeeper(&keeper);
    const auto noKeeper = qScopeGuard([] { Accounts::setPasswordKeeper(nullptr); });
    MainWindow *w = m_f->start();
    saveStored("A", "ha", "ua", "pa");
    saveStored("B", "hb", "ub", "pb");
    ui(w).accountNameEdit()->setText(QStringLiteral("A"));
    fill(w, "hb", "ub", "pb");

    QStringList opened;
    QTimer closer;
    connect(&closer, &QTimer::timeout, w, [&opened] {
        QWidget *dialog = QApplication::activeModalWidget();
        if (!dialog)
            return;
        opened << dialog->findChild<QLineEdit *>(QStringLiteral("accountNameEdit"))->text();
        dialog->close();
    });
    closer.start(5);
    ring.hold = true;
    ui(w).accountSettingsAction()->trigger();
    ui(w).accountSettingsAction()->trigger();
    QCOMPARE(ring.held(), 1);
    QTest::qWait(50);
    QVERIFY(opened.isEmpty());

    ring.hold = false;
    ring.release();
    QTRY_COMPARE(opened, QStringList{QStringLiteral("B")});
    QTRY_COMPARE(SecretStore::instance().pendingJobs(), 0);
    QTest::qWait(50);
    QCOMPARE(opened.size(), 1);
}

#include "tst_windowaccounts.moc"
