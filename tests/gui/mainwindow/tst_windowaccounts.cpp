// The accounts on the main window, offscreen: save, change through the chooser, delete, set as
// default, the default account on activation, and the certificates the user chose to trust.
#include "gui/accountchooser.h"
#include "settings/accounts.h"
#include "settings/certificates.h"
#include "settings/options.h"
#include "settings/passwordtext.h"
#include "windowstore.h"

#include <QAction>
#include <QMenu>
#include <QTimer>
#include <QtTest>

using Kind = DialogAnswerer::Kind;

class TestWindowAccounts : public QObject
{
    Q_OBJECT
private slots:
    void init() { m_f = std::make_unique<WindowStore>(); }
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
    void chooser();
    void chooserTypedName();
    void trustedCertificateIsStored();

private:
    void fill(TForm3 *w, const char *host, const char *user, const char *password)
    {
        w->EditHost->setText(QString::fromUtf8(host));
        w->EditUserId->setText(QString::fromUtf8(user));
        w->EditPasswd->setText(QString::fromUtf8(password));
    }
    void saveStored(const char *name, const char *host, const char *user, const char *password)
    {
        Accounts::saveAccount(
            QString::fromUtf8(name),
            {QString::fromUtf8(host), QString::fromUtf8(user), QString::fromUtf8(password)},
            m_f->w->MachineKey);
    }
    std::unique_ptr<WindowStore> m_f;
};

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
    TForm3 *w = m_f->start();
    w->EditHost->setText(host);
    w->EditUserId->setText(user);
    w->EditPasswd->setText(password);
    m_f->answers.inputs = {QStringLiteral("Home")};
    w->Saveaccountdata1->trigger();
    QVERIFY(m_f->answers.asked.isEmpty());
    QVERIFY(Accounts::accountNames().isEmpty());
}

void TestWindowAccounts::saveNewAccount()
{
    TForm3 *w = m_f->start();
    w->Edit1->setText(QStringLiteral("Previous"));
    fill(w, "pop.example.org", "ann", "s3cret pw");
    m_f->answers.inputs = {QStringLiteral("My Home")};
    w->Saveaccountdata1->trigger();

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
    QCOMPARE(DecryptPassword(stored, w->MachineKey), QStringLiteral("s3cret pw"));
    // The current account and the default do not change.
    QCOMPARE(w->Edit1->text(), QStringLiteral("Previous"));
    QVERIFY(!Options::isSet(Options::kDefaultAccount));
    QVERIFY(!w->AccountPinned);

    // A cancelled or empty name ends the command.
    m_f->answers.asked.clear();
    m_f->answers.inputs = {QStringLiteral("\x1b"), QString()};
    w->Saveaccountdata1->trigger();
    w->Saveaccountdata1->trigger();
    QCOMPARE(m_f->answers.asked.size(), 2);
    QCOMPARE(Accounts::accountNames().size(), 1);
}

void TestWindowAccounts::saveOverExisting()
{
    TForm3 *w = m_f->start();
    saveStored("Home", "old.host", "old", "oldpw");
    fill(w, "new.host", "new", "newpw");
    m_f->answers.inputs = {QStringLiteral("Home"), QStringLiteral("Home")};
    m_f->answers.confirms = {false, true};

    w->Saveaccountdata1->trigger();
    QCOMPARE(m_f->answers.askedOf(Kind::Confirm).size(), 1);
    QCOMPARE(m_f->answers.askedOf(Kind::Confirm).first().text,
             QStringLiteral("Account exist! Overwrite?"));
    QCOMPARE(m_f->answers.askedOf(Kind::Confirm).first().title, QStringLiteral("Confirm"));
    QCOMPARE(Accounts::loadAccount(QStringLiteral("Home"), w->MachineKey).host,
             QStringLiteral("old.host"));

    w->Saveaccountdata1->trigger();
    const AccountData now = Accounts::loadAccount(QStringLiteral("Home"), w->MachineKey);
    QCOMPARE(now.host, QStringLiteral("new.host"));
    QCOMPARE(now.user, QStringLiteral("new"));
    QCOMPARE(now.password, QStringLiteral("newpw"));
}

void TestWindowAccounts::saveRefusesBadNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("slash") << "home/work";
    QTest::newRow("backslash") << "home\\work";
    QTest::newRow("blanks") << "   ";
}

void TestWindowAccounts::saveRefusesBadNames()
{
    QFETCH(QString, name);
    TForm3 *w = m_f->start();
    fill(w, "h", "u", "p");
    m_f->answers.inputs = {name};
    w->Saveaccountdata1->trigger();
    const auto errors = m_f->answers.askedOf(Kind::Error);
    QCOMPARE(errors.size(), 1);
    QString expected;
    QVERIFY(!Accounts::checkAccountName(name, &expected));
    QCOMPARE(errors.first().text, expected);
    QVERIFY(Accounts::accountNames().isEmpty());
    QVERIFY(!RegistryKey().keyExists(QStringLiteral("\\Software\\Quell Mail\\Accounts\\home")));
}

void TestWindowAccounts::defaultOnActivation_data()
{
    QTest::addColumn<bool>("spamers");
    QTest::addColumn<QString>("defaultValue"); // "-" for none
    QTest::addColumn<bool>("pinned");
    QTest::addColumn<QString>("edit1");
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
    QFETCH(QString, edit1);
    QFETCH(QString, host);
    QFETCH(bool, laterSteps);
    // A LAN user cleaning every 15 minutes: the activation starts the period timer.
    Options::setFlag(Options::kLan, true);
    Options::setFlag(Options::kPeriod, true);
    Options::setText(Options::kMinutes, QStringLiteral("15"));
    TForm3 *w = m_f->start();
    QVERIFY(w->CheckBox5->isChecked() && w->CheckBox8->isChecked());
    w->Timer3->stop();
    saveStored("A", "ha", "ua", "pa");
    saveStored("B", "hb", "ub", "pb");
    if (defaultValue != QLatin1String("-"))
        Options::setText(Options::kDefaultAccount, defaultValue);
    if (spamers)
        m_f->writeSpamers();
    w->EditHost->setText(QStringLiteral("typed"));
    w->AccountPinned = pinned;

    w->FormActivate();
    QCOMPARE(w->Edit1->text(), edit1);
    QCOMPARE(w->EditHost->text(), host);
    QCOMPARE(w->Timer3->isActive(), laterSteps);
    if (edit1 == QLatin1String("B")) {
        QCOMPARE(w->EditUserId->text(), QStringLiteral("ub"));
        QCOMPARE(w->EditPasswd->text(), QStringLiteral("pb"));
    }
}

void TestWindowAccounts::deleteLoadsFirstRemaining()
{
    TForm3 *w = m_f->start();
    saveStored("A", "ha", "ua", "pa");
    saveStored("B", "hb", "ub", "pb");
    Options::setText(Options::kDefaultAccount, QStringLiteral("1"));
    m_f->writeSpamers();
    w->FormActivate();
    QCOMPARE(w->Edit1->text(), QStringLiteral("B"));

    m_f->answers.confirms = {false};
    w->Deleteaccount1->trigger();
    QCOMPARE(m_f->answers.asked.size(), 1);
    QCOMPARE(m_f->answers.asked.first().text, QStringLiteral("Delete current account?"));
    QCOMPARE(Accounts::accountNames().size(), 2);

    m_f->answers.confirms = {true};
    w->Deleteaccount1->trigger();
    QCOMPARE(Accounts::accountNames(), QStringList{QStringLiteral("A")});
    QCOMPARE(w->Edit1->text(), QStringLiteral("A"));
    QCOMPARE(w->EditHost->text(), QStringLiteral("ha"));
    QCOMPARE(w->EditPasswd->text(), QStringLiteral("pa"));
    QCOMPARE(Options::text(Options::kDefaultAccount), QStringLiteral("1"));

    // With Edit1 empty nothing is asked.
    w->Edit1->clear();
    m_f->answers.asked.clear();
    w->Deleteaccount1->trigger();
    QVERIFY(m_f->answers.asked.isEmpty());
}

void TestWindowAccounts::deleteOnlyAccountKeepsFields()
{
    TForm3 *w = m_f->start();
    saveStored("Only", "h1", "u1", "p1");
    w->Edit1->setText(QStringLiteral("Only"));
    fill(w, "h1", "u1", "p1");
    m_f->answers.confirms = {true};
    w->Deleteaccount1->trigger();
    QVERIFY(Accounts::accountNames().isEmpty());
    QVERIFY(!Accounts::accountExists(QStringLiteral("Only")));
    QCOMPARE(w->Edit1->text(), QStringLiteral("Only"));
    QCOMPARE(w->EditHost->text(), QStringLiteral("h1"));
    QCOMPARE(w->EditPasswd->text(), QStringLiteral("p1"));
}

void TestWindowAccounts::setAsDefault()
{
    TForm3 *w = m_f->start();
    saveStored("a", "pop.one", "u", "p");
    saveStored("b", "pop.two", "u", "p");
    saveStored("c", "pop.one", "v", "p");

    w->EditHost->clear();
    emit w->PopupMenu4->aboutToShow();
    QVERIFY(!w->Setasdefault1->isEnabled());

    w->EditHost->setText(QStringLiteral("pop.one"));
    emit w->PopupMenu4->aboutToShow();
    QVERIFY(w->Setasdefault1->isEnabled());
    w->Setasdefault1->trigger();
    QCOMPARE(Options::text(Options::kDefaultAccount), QStringLiteral("2"));

    w->EditHost->setText(QStringLiteral("pop.none"));
    w->Setasdefault1->trigger();
    QCOMPARE(Options::text(Options::kDefaultAccount), QStringLiteral("0"));
}

void TestWindowAccounts::hostMenuKeepsEditCommands()
{
    TForm3 *w = m_f->start();
    w->EditHost->setText(QStringLiteral("pop.example"));
    for (int showing = 0; showing < 2; ++showing) {
        emit w->PopupMenu4->aboutToShow();
        const QList<QAction *> actions = w->PopupMenu4->actions();
        QCOMPARE(actions.first(), w->Setasdefault1);
        QStringList texts;
        for (QAction *a : actions)
            texts << a->text();
        // The field's standard commands, once each, however often the menu opens.
        QCOMPARE(texts.filter(QStringLiteral("Copy")).size(), 1);
        QCOMPARE(texts.filter(QStringLiteral("Paste")).size(), 1);
        QCOMPARE(texts.filter(QStringLiteral("Select All")).size(), 1);
    }
    // The standard commands act on the host field, as it stands when the menu opens.
    w->EditHost->setSelection(0, 3);
    emit w->PopupMenu4->aboutToShow();
    for (QAction *a : w->PopupMenu4->actions()) {
        if (a->text().contains(QStringLiteral("Delete")))
            a->trigger();
    }
    QCOMPARE(w->EditHost->text(), QStringLiteral(".example"));
}

void TestWindowAccounts::changeAccountAfterUninstall()
{
    TForm3 *w = m_f->start();
    m_f->answers.confirms = {true};
    w->Uninstall1->trigger();
    m_f->answers.asked.clear();

    w->Changeaccount1->trigger();
    QVERIFY(w->AccountPinned);
    QCOMPARE(m_f->answers.asked.size(), 1);
    QCOMPARE(m_f->answers.asked.first().kind, Kind::Message);
    QCOMPARE(m_f->answers.asked.first().text, QStringLiteral("First save account data!"));
    QVERIFY(!w->Form2 || !w->Form2->isVisible());

    // With the Options key back but no account, the chooser opens with an empty list.
    w->CheckBox2->click();
    w->Changeaccount1->trigger();
    QVERIFY(w->Form2 && w->Form2->isVisible());
    w->Form2->FormActivate();
    QCOMPARE(w->Form2->ComboBox1->count(), 0);
    QCOMPARE(w->Form2->ComboBox1->currentText(), QStringLiteral("Accounts"));
    w->Form2->close();
    QVERIFY(w->isEnabled());
}

void TestWindowAccounts::chooser()
{
    TForm3 *w = m_f->start();
    saveStored("A", "ha", "ua", "pa");
    saveStored("B", "hb", "ub", "pb");
    m_f->writeSpamers();
    w->move(300, 200);
    w->show();
    w->FormActivate();
    QCOMPARE(w->Edit1->text(), QStringLiteral("A"));

    w->Changeaccount1->trigger();
    TForm2 *chooser = w->Form2;
    QVERIFY(chooser && chooser->isVisible());
    QVERIFY(!w->isEnabled());
    QCOMPARE(chooser->windowTitle(), QStringLiteral("Accounts"));
    QCOMPARE(chooser->size(), QSize(160, 36));
    QVERIFY(chooser->windowFlags() & Qt::WindowStaysOnTopHint);
    QCOMPARE(chooser->pos(), QPoint(w->x() - 20, w->y() + 80));
    QCOMPARE(chooser->ComboBox1->geometry().topLeft(), QPoint(7, 6));
    QCOMPARE(chooser->ComboBox1->width(), 145);
    // Minimised by a window manager that offers it, the chooser comes back: the main window is
    // disabled meanwhile and would be out of reach.
    QVERIFY(!(chooser->windowFlags() & Qt::WindowMinimizeButtonHint));
    chooser->setWindowState(Qt::WindowMinimized);
    QTRY_VERIFY(!chooser->isMinimized());
    QVERIFY(chooser->isVisible());

    // Each activation lists the accounts anew; the field reads "Accounts".
    saveStored("C", "hc", "uc", "pc");
    chooser->FormActivate();
    QStringList items;
    for (int i = 0; i < chooser->ComboBox1->count(); ++i)
        items << chooser->ComboBox1->itemText(i);
    QCOMPARE(items, (QStringList{"A", "B", "C"}));
    QCOMPARE(chooser->ComboBox1->currentText(), QStringLiteral("Accounts"));
    QVERIFY(chooser->isVisible());

    chooser->ComboBox1->setCurrentIndex(1);
    QCOMPARE(w->Edit1->text(), QStringLiteral("B"));
    QCOMPARE(w->EditHost->text(), QStringLiteral("hb"));
    QCOMPARE(w->EditUserId->text(), QStringLiteral("ub"));
    QCOMPARE(w->EditPasswd->text(), QStringLiteral("pb"));
    QVERIFY(w->isEnabled());
    QVERIFY(!chooser->isVisible());

    // Later activations keep the chosen account.
    w->FormActivate();
    QCOMPARE(w->Edit1->text(), QStringLiteral("B"));
    QCOMPARE(w->EditHost->text(), QStringLiteral("hb"));

    // Closing by Escape enables the main window too.
    w->Changeaccount1->trigger();
    QVERIFY(!w->isEnabled());
    QTest::keyClick(chooser, Qt::Key_Escape);
    QVERIFY(!chooser->isVisible());
    QVERIFY(w->isEnabled());
}

void TestWindowAccounts::chooserTypedName()
{
    TForm3 *w = m_f->start();
    saveStored("Home", "hh", "uh", "ph");
    fill(w, "x", "y", "z");
    w->show();
    w->Changeaccount1->trigger();
    TForm2 *chooser = w->Form2;
    chooser->FormActivate();
    // A typed key is a change: the text names no account, so the fields empty.
    chooser->ComboBox1->lineEdit()->selectAll();
    QTest::keyClicks(chooser->ComboBox1->lineEdit(), QStringLiteral("q"));
    QCOMPARE(w->Edit1->text(), QStringLiteral("q"));
    QCOMPARE(w->EditHost->text(), QString());
    QCOMPARE(w->EditPasswd->text(), QString());
    QVERIFY(w->isEnabled());
    QVERIFY(!chooser->isVisible());
}

void TestWindowAccounts::trustedCertificateIsStored()
{
    TForm3 *w = m_f->start();
    const QByteArray pin(32, '\x5a');
    w->rememberTrustedCertificate(QStringLiteral("pop.example:995"), pin);
    m_f->store.reopenFromDisk();
    QCOMPARE(Certificates::trustedFingerprint(QStringLiteral("pop.example:995")), pin);
    m_f->w.reset();
    w = m_f->start();
    QCOMPARE(w->trustedCertificate(QStringLiteral("pop.example:995")), pin);
    QVERIFY(w->trustedCertificate(QStringLiteral("pop.example:110")).isEmpty());
}

QTEST_MAIN(TestWindowAccounts)
#include "tst_windowaccounts.moc"
