// The main window as the user meets it, offscreen: its controls, the tray, hiding and showing,
// activation, the position file and the spammer list's commands.
#include "accountsteps.h"
#include "windowfixture.h"

#include "filter/spammerlist.h"
#include "filter/spammerlistfile.h"
#include "gui/addspammerdialog.h"
#include "platform/positionfile.h"
#include "schedule/cleaningschedule.h"
#include "settings/accounts.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>

// Drives the real main window through its controls, actions and public calls and checks what the
// user would see, plus the exact bytes of the files it writes. The class has no fields: each test
// builds its own fixture or temporary folder, so no test depends on what an earlier one left. A
// test usually puts files and accounts in place first, then shows the window, because activation
// is what reads them. File dialogs are answered from a queue filled beforehand and recorded for
// later checks. A slot ending in _data supplies the rows for the slot of the same name, which
// fetches them by column name.
class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void captions_data();
    void captions();
    void pickLists();
    void menus();
    void keyboardOrder();
    void contextMenusOpenWhereTheyBelong_data();
    void contextMenusOpenWhereTheyBelong();
    void windowIsFixedWithoutMinimiseOrMaximise();
    void controlsAndTimers();

    void trayMenuEnabling();
    void tooltipIsCutTo62();
    void hideAndShow();
    void withoutTrayTheWindowNeverHides();
    void startHiddenStep();
    void secondStartRaisesOnlyAShownWindow();

    void activationReloadsFromOtherWindowsOnly();
    void failedReloadSkipsTheRestOfActivation();

    void positionCentredThenWrittenByClose();
    void exitDoesNotWritePosition();
    void storedPositionIsRestored();
    void storedPositionOffTheScreenIsClamped_data();
    void storedPositionOffTheScreenIsClamped();
    void positionFileRead_data();
    void positionFileRead();
    void positionFileWrite_data();
    void positionFileWrite();

    void addThroughDialogWritesFile();
    void removeWritesShownList();
    void loadThenAddKeepsLoadedEntries();
    void loadCancelledOrUnreadableChangesNothing();
    void saveOffersLastName();
    void blankEntriesShownAsBlankLines();
};

// One row per control: the object name to look up, then the caption expected on it. Captions are
// compared exactly, so spellings such as "Spamers:" must stay the same here and in the window.
void TestMainWindow::captions_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    const char *rows[][2] = {{"Label1", "Host (POP3 Server):"},
                             {"Label3", "User:"},
                             {"Label4", "Password:"},
                             {"Cnt", "Clean now!"},
                             {"Button1", "Clean by size"},
                             {"Label2", "Spamers:"},
#ifdef Q_OS_WIN
                             {"CheckBox1", "Start with Windows"},
#else
                             // On Linux the autostart entry starts the program at login.
                             {"CheckBox1", "Start at login"},
#endif
                             {"CheckBox3", "When I connect to the Internet"},
                             {"Label5", "auto clean my mailbox from spam"},
                             {"CheckBox6", "Wait"},
                             {"Label7", "sec. before cleaning"},
                             {"CheckBox2", "Run Minimized"},
                             {"CheckBox4", "Preview message before deleting"},
                             {"CheckBox5", "Clean my mailbox every"},
                             {"Label6", "min."},
                             {"CheckBox7", "Show senders list after cleaning"},
                             {"CheckBox8", "I'm LAN User"},
                             {"CheckBox9", "Clean by message size"},
                             {"CheckBox10", "Auto delete msgs larger than"},
                             {"Label8", "KB"},
                             {"CheckBox11", "Clean all my accounts"}};
    // The object name doubles as the row's title, so a failure report says which control is wrong.
    for (const auto &row : rows)
        QTest::newRow(row[0]) << QString::fromLatin1(row[0]) << QString::fromLatin1(row[1]);
}

// Each control by its name, with its caption, shown whole (no caption is clipped).
void TestMainWindow::captions()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    WindowFixture f;
    // The window has to be on screen first: a child of a hidden window reports itself as not
    // visible, and the layout's final sizes are needed for the clipping checks.
    f.w->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.w));
    // The rows mix labels, buttons and check boxes, so the lookup uses plain QWidget and the
    // caption is read through the "text" property, which these classes have in common.
    auto *widget = f.w->findChild<QWidget *>(name);
    QVERIFY2(widget, qPrintable(name));
    QCOMPARE(shownText(widget->property("text").toString()), caption);
    QVERIFY(widget->isVisible());
    // A caption is cut when its control is narrower than the size hint, so width is held to the
    // full hint. Height needs no more than the minimum hint.
    QVERIFY2(widget->width() >= widget->sizeHint().width(), qPrintable(name));
    QVERIFY2(widget->height() >= widget->minimumSizeHint().height(), qPrintable(name));
}

// Checks the fixed choices of the two combo boxes and the typing rules of the KB field. The order
// of the items matters as well as their values, since the whole lists are compared.
void TestMainWindow::pickLists()
{
    WindowFixture f;
    auto items = [](QComboBox *c) {
        QStringList out;
        for (int i = 0; i < c->count(); ++i)
            out << c->itemText(i);
        return out;
    };
    auto *minutes = f.w->findChild<QComboBox *>("Edit2");
    auto *seconds = f.w->findChild<QComboBox *>("ComboBox1");
    QVERIFY(minutes && seconds);
    QCOMPARE(items(minutes),
             (QStringList{"1",  "3",  "5",  "10", "15", "20", "25", "30", "35", "40",
                          "45", "50", "55", "60", "65", "70", "75", "80", "85", "90"}));
    QCOMPARE(items(seconds),
             (QStringList{"5", "10", "15", "20", "25", "30", "35", "40", "45", "50", "55", "60"}));
    // Both start empty; a pick from the list sets the text.
    QCOMPARE(minutes->currentText(), QString());
    QCOMPARE(seconds->currentText(), QString());
    // Index 3 is the fourth entry of 1, 3, 5, 10, hence the text "10" below.
    minutes->setCurrentIndex(3);
    QCOMPARE(minutes->currentText(), QStringLiteral("10"));
    // The field shows four blanks while empty because of its input mask, and the mask's length is
    // also its maxLength(). Text typed into a masked field goes in at the cursor, so the cursor is
    // set to the first place before typing.
    auto *mask = f.w->findChild<QLineEdit *>("MaskEdit1");
    QVERIFY(mask);
    QCOMPARE(mask->maxLength(), 4);
    QCOMPARE(mask->displayText(), QStringLiteral("    "));
    mask->setFocus();
    mask->setCursorPosition(0);
    // The letters are refused without using up a place: of "12a3x4" the digits 1, 2, 3 and 4
    // remain and fill the field exactly.
    QTest::keyClicks(mask, "12a3x4");
    QCOMPARE(mask->text(), QStringLiteral("1234"));
}

// Compares each popup menu as one list, so an added, missing, renamed or reordered item fails the
// test. A new command in the window therefore needs its entry here too.
void TestMainWindow::menus()
{
    WindowFixture f;
    // Turns a menu into "caption=objectName" strings, with "-" as the caption of a separator. A
    // menu that is not found gives "<no menu>", so the comparison fails with a readable message
    // instead of following a null pointer.
    auto captions = [&](const char *menuName) {
        auto *menu = f.w->findChild<QMenu *>(menuName);
        QStringList out;
        if (!menu)
            return QStringList{"<no menu>"};
        for (QAction *a : menu->actions())
            out << (a->isSeparator() ? QStringLiteral("-") : a->text()) + "=" + a->objectName();
        return out;
    };
    QCOMPARE(
        captions("PopupMenu1"),
        (QStringList{"Add to spamers list=Savetofile1", "Remove from spamers list=Loadfromfile1",
                     "-=N1", "Load from file=Loadfromfile2", "Save to file=Savetofile2"}));
    QCOMPARE(
        captions("PopupMenu2"),
        (QStringList{"Stop=Stop1", "Clean again from scratch=rescanAction", "-=N2",
                     "Change account=Changeaccount1", "Save account data=Saveaccountdata1",
                     "Account settings=accountSettingsAction", "Delete account=Deleteaccount1",
                     "-=N3", "Uninstall=Uninstall1", "-=rulesSeparator", "Rules...=rulesAction",
                     "-=DeletedSeparator", "Deleted messages=DeletedMessages"}));
    // From Stop1 to rulesAction the tray menu carries the same object names in the same order as
    // PopupMenu2. The entry for deleted messages and its separator have tray names of their own,
    // so a lookup by those names tells the two menus apart.
    QCOMPARE(
        captions("PopupMenu3"),
        (QStringList{
            "Clear now=Clearnow1", "Show program=Showprogram1", "Minimize=Minimize1", "Exit=Exit1",
            // The window's commands after the four.
            "-=TrayCommandsSeparator", "Stop=Stop1", "Clean again from scratch=rescanAction",
            "-=N2", "Change account=Changeaccount1", "Save account data=Saveaccountdata1",
            "Account settings=accountSettingsAction", "Delete account=Deleteaccount1", "-=N3",
            "Uninstall=Uninstall1", "-=rulesSeparator", "Rules...=rulesAction",
            "-=TrayDeletedSeparator", "Deleted messages=TrayDeletedMessages"}));
    QCOMPARE(captions("PopupMenu4"), QStringList{"Set as default=Setasdefault1"});
}

// Tab from the host field walks the controls in the window's keyboard order and comes round.
void TestMainWindow::keyboardOrder()
{
    WindowFixture f;
    // QApplication::focusWidget() is null unless a window of the program is active, so the window
    // must be active before the walk starts.
    QVERIFY(f.showActive());
    // The reading order: the account and its buttons, the list, the options top to bottom
    // (each value field after its box), the window's corner; the progress bar takes no stop.
    const QStringList order{
        "EditHost",        "EditUserId",       "EditPasswd", "Cnt",        "Button1",
        "ListBox1",        "CheckBox1",        "CheckBox3",  "CheckBox6",  "ComboBox1",
        "CheckBox2",       "CheckBox4",        "CheckBox5",  "Edit2",      "CheckBox7",
        "CheckBoxLearned", "CheckBox8",        "CheckBox9",  "CheckBox10", "MaskEdit1",
        "CheckBox11",      "windowMenuButton", "Widget1",    "EditHost"};
    auto owner = [&](QWidget *focus) {
        for (QWidget *x = focus; x; x = x->parentWidget()) {
            if (order.contains(x->objectName()))
                return x->objectName();
        }
        return focus ? QStringLiteral("<%1>").arg(focus->metaObject()->className())
                     : QStringLiteral("<none>");
    };
    ui(f.w).hostEdit()->setFocus();
    QStringList seen{owner(QApplication::focusWidget())};
    // The host field stands at both ends of the list, so its 24 names take 23 Tab presses and the
    // last one must come round to the start.
    for (int i = 1; i < order.size(); ++i) {
        // Each Tab goes to whichever widget has the focus at that moment, so the walk follows the
        // window's real chain. A control that swallowed the key would show up as a repeated name.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        seen << owner(QApplication::focusWidget());
    }
    QCOMPARE(seen, order);
}

// Pairs a control with the menu its right click must open. The option box and the label expect the
// window's own menu, PopupMenu2; the list and the host field have their own.
void TestMainWindow::contextMenusOpenWhereTheyBelong_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("menu");
    QTest::newRow("list") << "ListBox1"
                          << "PopupMenu1";
    QTest::newRow("host field") << "EditHost"
                                << "PopupMenu4";
    QTest::newRow("an option box") << "CheckBox5"
                                   << "PopupMenu2";
    QTest::newRow("a label") << "Label2"
                             << "PopupMenu2";
}

// A right click opens the menu of the control, or the window's own menu.
void TestMainWindow::contextMenusOpenWhereTheyBelong()
{
    QFETCH(QString, control);
    QFETCH(QString, menu);
    WindowFixture f;
    QVERIFY(f.showActive());
    auto *target = f.w->findChild<QWidget *>(control);
    QVERIFY(target);
    // An item view receives mouse and context menu events on its viewport, so for the list the
    // event goes there, with the position in the viewport's coordinates.
    QWidget *receiver = target;
    if (auto *list = qobject_cast<QAbstractItemView *>(target))
        receiver = list->viewport();
    const QPoint at(5, 5);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, receiver->mapToGlobal(at));
    QApplication::sendEvent(receiver, &event);
    auto *opened = f.w->findChild<QMenu *>(menu);
    QVERIFY(opened);
    // The menu may open only after events have run, so the check retries for a while instead of
    // looking once.
    QTRY_VERIFY(opened->isVisible());
    // The other menus must stay closed, which catches an event that is handled by the control and
    // then also passed on to the window. PopupMenu3, the tray's menu, is not part of this check.
    for (const char *other : {"PopupMenu1", "PopupMenu2", "PopupMenu4"}) {
        if (menu != QLatin1String(other))
            QVERIFY2(!f.w->findChild<QMenu *>(other)->isVisible(), other);
    }
    opened->close();
}

void TestMainWindow::windowIsFixedWithoutMinimiseOrMaximise()
{
    WindowFixture f;
    f.w->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.w));
    QCOMPARE(f.w->windowTitle(), QStringLiteral("Quell Mail"));
    // Equal minimum and maximum sizes are what make the window impossible to resize. The next
    // check makes sure it really opened at that size.
    QCOMPARE(f.w->minimumSize(), f.w->maximumSize());
    QCOMPARE(f.w->size(), f.w->minimumSize());
    const Qt::WindowFlags flags = f.w->windowFlags();
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    // With a tray: no taskbar button.
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Tool);
    // Three columns over the progress bar over the status bar.
    auto *host = ui(f.w).hostEdit();
    auto *list = ui(f.w).spammerListBox();
    auto *option = ui(f.w).startWithSystemBox();
    // The geometry of a widget is relative to its parent. The option box is therefore mapped into
    // the window's coordinates before its left edge is compared with the list's right edge.
    QVERIFY(host->geometry().right() < list->geometry().left());
    QVERIFY(list->geometry().right() < option->mapTo(f.w, QPoint(0, 0)).x());
    QVERIFY(list->geometry().bottom() < ui(f.w).progressBar()->geometry().top());
    QVERIFY(ui(f.w).progressBar()->geometry().bottom() < ui(f.w).statusBar()->geometry().top());
    // The hide button sits in the top right corner.
    const QPoint hideAt = ui(f.w).hideToTrayButton()->mapTo(f.w, QPoint(0, 0));
    // The corner is tested loosely: in the last quarter of the width and less than 20 pixels from
    // the top, so small changes of spacing do not break the test.
    QVERIFY(hideAt.x() > f.w->width() * 3 / 4);
    QVERIFY(hideAt.y() < 20);
}

// Checks the state of a new window: progress at zero, hidden fields, status panels, timers and
// counters. The status panel is also written to, once as an error and once with text that looks
// like markup.
void TestMainWindow::controlsAndTimers()
{
    WindowFixture f;
    QCOMPARE(ui(f.w).passwordEdit()->echoMode(), QLineEdit::Password);
    QVERIFY(ui(f.w).spammerListBox()->selectionMode() == QAbstractItemView::SingleSelection);
    QCOMPARE(ui(f.w).progressBar()->minimum(), 0);
    QCOMPARE(ui(f.w).progressBar()->maximum(), 100);
    QCOMPARE(ui(f.w).progressBar()->value(), 0);
    // Hidden helpers.
    f.w->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.w));
    // This means something only because the window is now shown; in a hidden window the check
    // would pass for a visible field too.
    QVERIFY(!f.w->findChild<QLineEdit *>("Edit1")->isVisible());
    // Status bar: panel 0 wide, panel 1 narrow and empty; an error in red text.
    QVERIFY(ui(f.w).statusPanel()->width() >= 500);
    QCOMPARE(ui(f.w).spareStatusPanel()->width(), 50);
    f.w->setErrorStatus(QStringLiteral("Enter value for KB!"));
    const QColor statusColour = ui(f.w).statusPanel()->palette().color(QPalette::WindowText);
    // Accepts any clear red instead of one exact colour: red must be more than twice the larger of
    // green and blue. For example 200, 0, 0 passes, while 120, 70, 60 fails since 120 is not above
    // 140.
    QVERIFY(statusColour.red() > 2 * qMax(statusColour.green(), statusColour.blue()));
    // Status text can come from a server, so tags in it must appear as typed. The plain text
    // format stops the label from reading them as rich text.
    f.w->setStatus(QStringLiteral("<b>server</b> text"));
    QCOMPARE(ui(f.w).statusPanel()->textFormat(), Qt::PlainText);
    QCOMPARE(f.w->statusText(), QStringLiteral("<b>server</b> text"));
    QCOMPARE(ui(f.w).spareStatusPanel()->text(), QString());

    struct Expected
    {
        const char *name;
        int interval;
        bool singleShot;
    };
    // Intervals are in milliseconds. The timers are looked up by object name, so renaming one
    // fails here with that name in the message.
    const Expected timers[] = {{"Timer1", 2000, true},  {"Timer2", 1, true},
                               {"Timer3", 1000, false}, {"Timer4", 3000, true},
                               {"Timer5", 1000, false}, {"Timer6", 1000, true}};
    for (const Expected &e : timers) {
        auto *t = f.w->findChild<QTimer *>(e.name);
        QVERIFY2(t, e.name);
        QCOMPARE(t->interval(), e.interval);
        QCOMPARE(t->isSingleShot(), e.singleShot);
        // The window has already been shown at this point, so showing it in this fixture must not
        // have started any of the six timers.
        QVERIFY2(!t->isActive(), e.name);
    }
    QVERIFY(!f.w->accountPinned());
    QVERIFY(!f.w->startHiddenDone());
    QCOMPARE(f.w->schedule()->periodCount(), 0);
    QCOMPARE(f.w->schedule()->waitCount(), 0);
}

// Follows the enabling of "Show program" and "Minimize" through one hide and show. The menu's
// aboutToShow() signal is emitted by hand before each check, which does the work of opening the
// menu without a popup on the screen. Just one of the two items is enabled each time.
void TestMainWindow::trayMenuEnabling()
{
    WindowFixture f;
    QVERIFY(f.showActive());
    emit ui(f.w).trayMenu()->aboutToShow();
    QVERIFY(ui(f.w).minimizeAction()->isEnabled());
    QVERIFY(!ui(f.w).showProgramAction()->isEnabled());
    ui(f.w).minimizeAction()->trigger();
    QVERIFY(!f.w->isVisible());
    emit ui(f.w).trayMenu()->aboutToShow();
    QVERIFY(!ui(f.w).minimizeAction()->isEnabled());
    QVERIFY(ui(f.w).showProgramAction()->isEnabled());
    ui(f.w).showProgramAction()->trigger();
    QVERIFY(f.w->isVisible());
    emit ui(f.w).trayMenu()->aboutToShow();
    QVERIFY(ui(f.w).minimizeAction()->isEnabled());
    QVERIFY(!ui(f.w).showProgramAction()->isEnabled());
}

void TestMainWindow::tooltipIsCutTo62()
{
    WindowFixture f;
    QCOMPARE(ui(f.w).trayIcon()->toolTip(), QStringLiteral("Quellmail (Not connected)"));
    // Sixty letters and ten digits make 70 characters. Cut to 62, the tooltip must end in "01", so
    // a cut one place off would be noticed.
    const QString seventy = QString(60, QLatin1Char('a')) + QStringLiteral("0123456789");
    QCOMPARE(seventy.size(), 70);
    f.w->setTooltip(seventy);
    QCOMPARE(ui(f.w).trayIcon()->toolTip(), seventy.left(62));
    // The boundary case: a text of exactly 62 characters is kept whole.
    const QString exact(62, QLatin1Char('b'));
    f.w->setTooltip(exact);
    QCOMPARE(ui(f.w).trayIcon()->toolTip(), exact);
}

void TestMainWindow::hideAndShow()
{
    WindowFixture f;
    QVERIFY(f.showActive());
    QTest::mouseClick(ui(f.w).hideToTrayButton(), Qt::LeftButton);
    QVERIFY(!f.w->isVisible());
    QCOMPARE(f.quits, 0); // hiding never ends the program
    f.w->trayIconDoubleClicked();
    QVERIFY(f.w->isVisible());
    QVERIFY(QTest::qWaitForWindowActive(f.w));
    // Minimised by a window manager that offers it anyway: the window goes to the tray.
    f.w->showMinimized();
    QTRY_VERIFY(!f.w->isVisible());
    ui(f.w).showProgramAction()->trigger();
    QVERIFY(f.w->isVisible());
    // Visible is not enough here, since a minimised window also counts as visible. Showing the
    // program must undo the minimised state as well.
    QVERIFY(!f.w->isMinimized());
}

void TestMainWindow::withoutTrayTheWindowNeverHides()
{
    // The false argument gives a window without a tray, as the next check confirms. Every way to
    // hide is then tried in turn: the button, the tray menu's item, the direct call and the hidden
    // start. A window hidden now could not be brought back.
    WindowFixture f(false);
    QVERIFY(!ui(f.w).trayIcon()->available());
    QVERIFY(f.showActive());
    // Qt::Tool includes the bit of Qt::Window, which an ordinary window has too. Masking that bit
    // out leaves just the bits that mark a special window type, so a plain window passes.
    QVERIFY(!(f.w->windowFlags() & Qt::Tool & ~Qt::Window)); // keeps its taskbar entry
    QTest::mouseClick(ui(f.w).hideToTrayButton(), Qt::LeftButton);
    QVERIFY(f.w->isVisible());
    emit ui(f.w).trayMenu()->aboutToShow();
    QVERIFY(!ui(f.w).minimizeAction()->isEnabled());
    f.w->minimizeToTray();
    QVERIFY(f.w->isVisible());
    ui(f.w).runMinimizedBox()->setChecked(true);
    f.w->startHiddenTick();
    QVERIFY(f.w->isVisible());
}

void TestMainWindow::startHiddenStep()
{
    WindowFixture f;
    WindowFixture::writeFile(f.spamers(), "a\r\n");
    // The step runs only when the activation got as far: a default account is stored.
    saveAccountNow("home", {"pop.example", "me", "pw"}, f.w->machineKey());
    ui(f.w).runMinimizedBox()->setChecked(true);
    QVERIFY(f.showActive());
    QCOMPARE(ui(f.w).hostEdit()->text(), QStringLiteral("pop.example"));
    // The timer may already have fired while the window was becoming active, so either state is
    // right here. The retry below waits for the step to be done.
    QVERIFY(ui(f.w).startHiddenTimer()->isActive() || f.w->startHiddenDone());
    QTRY_VERIFY(f.w->startHiddenDone());
    QVERIFY(!f.w->isVisible());
    QVERIFY(!ui(f.w).startHiddenTimer()->isActive());
    // Shown from the tray it stays shown: the step happens once.
    f.w->trayIconDoubleClicked();
    QVERIFY(QTest::qWaitForWindowActive(f.w));
    // Gives the event loop time for a second hidden start, so that the visible window afterwards
    // proves there was none.
    QTest::qWait(20);
    QVERIFY(f.w->isVisible());
    QVERIFY(!ui(f.w).startHiddenTimer()->isActive());
}

void TestMainWindow::secondStartRaisesOnlyAShownWindow()
{
    WindowFixture f;
    // A window that has not been shown, as when it sits in the tray, must stay hidden when the
    // program is started again.
    f.w->raiseFromSecondStart();
    QVERIFY(!f.w->isVisible());
    QVERIFY(f.showActive());
    // Takes the activation away from the main window first. Without it the window would already be
    // active and the last check would prove nothing.
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    f.w->raiseFromSecondStart();
    QVERIFY(QTest::qWaitForWindowActive(f.w));
}

// The list follows "Spamers.txt" at the first showing and on each return from another
// non-modal window of the program; the close of a modal box is no such return.
void TestMainWindow::activationReloadsFromOtherWindowsOnly()
{
    WindowFixture f;
    WindowFixture::writeFile(f.spamers(), "b.org\r\na.org\r\n");
    // Before the first showing the list is empty although the file exists: it is read on
    // activation, not when the window is built.
    QCOMPARE(f.shownList(), QStringList());
    QVERIFY(f.showActive());
    QCOMPARE(f.shownList(), (QStringList{"a.org", "b.org"}));

    const QString other = f.work.filePath("other.txt");
    WindowFixture::writeFile(other, "x.net\r\n");
    // Loading another file puts x.net in the list while "Spamers.txt" keeps its own entries. From
    // here x.net is the marker: as long as it is shown, no reload has happened.
    f.answers.fileNames << other;
    ui(f.w).loadSpammersAction()->trigger();
    QCOMPARE(f.shownList(), QStringList{"x.net"});

    // A real modal box over the window, closed again: no reload.
    {
        QMessageBox box(QMessageBox::Information, "Quell Mail", "modal", QMessageBox::Ok, f.w);
        box.setWindowModality(Qt::ApplicationModal);
        box.show();
        QVERIFY(QTest::qWaitForWindowActive(&box));
        box.close();
    }
    f.w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(f.w));
    QCOMPARE(f.shownList(), QStringList{"x.net"});

    // Shown from the tray with no other window in between: no reload.
    f.w->minimizeToTray();
    f.w->showProgram();
    QVERIFY(QTest::qWaitForWindowActive(f.w));
    QCOMPARE(f.shownList(), QStringList{"x.net"});

    // Another non-modal window of the program, then back: the file's list again.
    QWidget sendersStandIn;
    sendersStandIn.setWindowTitle("another window of the program");
    sendersStandIn.show();
    sendersStandIn.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&sendersStandIn));
    // Leaving the window reloads nothing; the reload belongs to the return.
    QCOMPARE(f.shownList(), QStringList{"x.net"});
    f.w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(f.w));
    QCOMPARE(f.shownList(), (QStringList{"a.org", "b.org"}));
    // "Spamers.txt" itself was never written by all this.
    QCOMPARE(WindowFixture::readFile(f.spamers()), QByteArray("b.org\r\na.org\r\n"));
}

void TestMainWindow::failedReloadSkipsTheRestOfActivation()
{
    WindowFixture f; // no "Spamers.txt"
    ui(f.w).runMinimizedBox()->setChecked(true);
    // Puts an entry into the list without a file behind it. It must survive the failed read, which
    // shows that a missing file does not empty the list.
    f.w->spammers()->replaceAll({"kept"});
    QVERIFY(f.showActive());
    QCOMPARE(f.shownList(), QStringList{"kept"});
    // The box for a hidden start is checked, so the wait gives that step its chance. It must not
    // come, since a failed read ends the activation early, and the user sees no dialog about it.
    QTest::qWait(20);
    QVERIFY(!ui(f.w).startHiddenTimer()->isActive());
    QVERIFY(!f.w->startHiddenDone());
    QVERIFY(f.w->isVisible());
    QVERIFY(f.answers.asked.isEmpty());
}

void TestMainWindow::positionCentredThenWrittenByClose()
{
    WindowFixture f;
    const QString ini = f.config.filePath("Quellmail/quellmail.ini");
    QCOMPARE(PositionFile::defaultPath(), ini);
    // No file may exist yet, or its position would be used and the window would not be centred.
    QVERIFY(!QFile::exists(ini));
    f.w->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.w));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QPoint off = f.w->frameGeometry().center() - screen.center();
    // Four pixels either way allow for rounding and for the window's frame.
    QVERIFY2(qAbs(off.x()) <= 4 && qAbs(off.y()) <= 4,
             qPrintable(QStringLiteral("%1,%2").arg(off.x()).arg(off.y())));
    // Halves are rounded down: (1025 - 624) / 2 is 200.5 and gives 200, and (769 - 281) / 2 gives
    // 244.
    QCOMPARE(PositionFile::centred(QSize(1025, 769), QSize(624, 281)), QPoint(200, 244));
    f.w->move(37, 41);
    // Closing the window ends the program and writes the position, unlike the hide button, which
    // does neither.
    QVERIFY(f.w->close());
    QCOMPARE(f.quits, 1);
    QCOMPARE(WindowFixture::readFile(ini), QByteArray("[Values]\r\nLeft=37\r\nTop=41\r\n"));
}

void TestMainWindow::exitDoesNotWritePosition()
{
    WindowFixture f;
    QVERIFY(f.showActive());
    // "Exit" asks to quit once, as closing does, but must leave no position file behind.
    ui(f.w).exitAction()->trigger();
    QCOMPARE(f.quits, 1);
    QVERIFY(!QFile::exists(f.config.filePath("Quellmail/quellmail.ini")));
}

void TestMainWindow::storedPositionIsRestored()
{
    // The usual fixture is not used because the file and XDG_CONFIG_HOME must be in place before
    // the windows are built. Locals are destroyed in reverse order, so the windows are gone before
    // the folder is.
    QTemporaryDir config;
    QDir().mkpath(config.filePath("Quellmail"));
    WindowFixture::writeFile(config.filePath("Quellmail/quellmail.ini"),
                             "[Values]\r\nLeft=37\r\nTop=195\r\n");
    EnvOverride env;
    env.set("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    ProgramWindows windows;
    windows.mainWindow()->show();
    QVERIFY(QTest::qWaitForWindowExposed(windows.mainWindow()));
    QCOMPARE(windows.mainWindow()->pos(), QPoint(37, 195));
}

// A position kept from a larger screen, or at another scale, still opens the whole window on
// the screen: moved the least distance that puts its frame inside the free area.
void TestMainWindow::storedPositionOffTheScreenIsClamped_data()
{
    QTest::addColumn<QByteArray>("kept");
    QTest::addColumn<bool>("right");  // pushed against the right edge, else the left
    QTest::addColumn<bool>("bottom"); // against the bottom, else the top
    QTest::newRow("right of and below the screen")
        << QByteArray("Left=5000\r\nTop=4000") << true << true;
    QTest::newRow("left of and above it") << QByteArray("Left=-3000\r\nTop=-900") << false << false;
    // Needs a vertical move alone. It relies on a screen too short for the whole window at a top
    // of 590.
    QTest::newRow("half off the bottom") << QByteArray("Left=0\r\nTop=590") << false << true;
}

void TestMainWindow::storedPositionOffTheScreenIsClamped()
{
    QFETCH(QByteArray, kept);
    QFETCH(bool, right);
    QFETCH(bool, bottom);
    QTemporaryDir config;
    QDir().mkpath(config.filePath("Quellmail"));
    WindowFixture::writeFile(config.filePath("Quellmail/quellmail.ini"),
                             "[Values]\r\n" + kept + "\r\n");
    EnvOverride env;
    env.set("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    {
        ProgramWindows windows;
        windows.mainWindow()->show();
        QVERIFY(QTest::qWaitForWindowExposed(windows.mainWindow()));
        const QRect area = windows.mainWindow()->screen()->availableGeometry();
        // The frame may settle a little after the window is exposed, hence the retry. On failure
        // the message gives the frame as x,y and width x height.
        QTRY_VERIFY2(area.contains(windows.mainWindow()->frameGeometry()),
                     qPrintable(QStringLiteral("%1,%2 %3x%4")
                                    .arg(windows.mainWindow()->frameGeometry().x())
                                    .arg(windows.mainWindow()->frameGeometry().y())
                                    .arg(windows.mainWindow()->frameGeometry().width())
                                    .arg(windows.mainWindow()->frameGeometry().height())));
        const QRect frame = windows.mainWindow()->frameGeometry();
        // Lying inside the free area is not enough, since a centred window would pass too. The
        // frame must touch the edge it was pushed against, which is what the least move means.
        QCOMPARE(right ? frame.right() : frame.left(), right ? area.right() : area.left());
        QCOMPARE(bottom ? frame.bottom() : frame.top(), bottom ? area.bottom() : area.top());
    }
}

void TestMainWindow::positionFileRead_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QPoint>("position");
    QTest::newRow("CR LF") << QByteArray("[Values]\r\nLeft=74\r\nTop=195\r\n") << true
                           << QPoint(74, 195);
    // Several tolerances in one row: blanks and another case in the section's name, blanks around
    // key and value, a negative number and no break at the end. Left=1 of the earlier section must
    // not be taken.
    QTest::newRow("LF, no last break, blanks")
        << QByteArray("[Other]\nLeft=1\n[ values ]\n Left = -20 \nTop=7") << true << QPoint(-20, 7);
    QTest::newRow("Top missing") << QByteArray("[Values]\r\nLeft=74\r\n") << false << QPoint();
    QTest::newRow("not a number") << QByteArray("[Values]\r\nLeft=abc\r\nTop=1\r\n") << false
                                  << QPoint();
    QTest::newRow("keys of another section")
        << QByteArray("[Window]\r\nLeft=1\r\nTop=2\r\n") << false << QPoint();
    QTest::newRow("empty") << QByteArray() << false << QPoint();
}

void TestMainWindow::positionFileRead()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, found);
    QFETCH(QPoint, position);
    QTemporaryDir dir;
    const QString path = dir.filePath("quellmail.ini");
    WindowFixture::writeFile(path, content);
    QPoint at(-1, -1);
    QCOMPARE(PositionFile(path).read(&at), found);
    // The position is compared only for rows that are found; for the others the column holds a
    // mere filler.
    if (found)
        QCOMPARE(at, position);
    QVERIFY(!PositionFile(dir.filePath("missing.ini")).read(&at));
}

void TestMainWindow::positionFileWrite_data()
{
    QTest::addColumn<QByteArray>("before"); // "<none>": no file
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("new file") << QByteArray("<none>")
                              << QByteArray("[Values]\r\nLeft=37\r\nTop=-41\r\n");
    // Values are replaced where they stand: Top stays ahead of Left, and the unknown key and the
    // other sections remain.
    QTest::newRow("other contents kept")
        << QByteArray("[Other]\r\nx=1\r\n[Values]\r\nTop=2\r\nExtra=3\r\nLeft=1\r\n[Z]\r\n")
        << QByteArray("[Other]\r\nx=1\r\n[Values]\r\nTop=-41\r\nExtra=3\r\nLeft=37\r\n[Z]\r\n");
    // The section is matched whatever its case and its header stays as written. Missing keys go to
    // the end of the section, ahead of [Z]. All breaks become CR LF, including one added after the
    // last line.
    QTest::newRow("keys added to the section")
        << QByteArray("[values]\nSize=9\n[Z]\ny=2")
        << QByteArray("[values]\r\nSize=9\r\nLeft=37\r\nTop=-41\r\n[Z]\r\ny=2\r\n");
}

void TestMainWindow::positionFileWrite()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QTemporaryDir dir;
    // In the row without a file the folder "sub" does not exist either, so write() has to make it.
    const QString path = dir.filePath("sub/quellmail.ini");
    if (before != "<none>") {
        QDir().mkpath(dir.filePath("sub"));
        WindowFixture::writeFile(path, before);
    }
    QVERIFY(PositionFile(path).write(QPoint(37, -41)));
    QCOMPARE(WindowFixture::readFile(path), after);
    QPoint at;
    QVERIFY(PositionFile(path).read(&at));
    QCOMPARE(at, QPoint(37, -41));
    // A folder that cannot be made: false, and no error beyond that.
    QVERIFY(!PositionFile(dir.filePath("sub/quellmail.ini/x/quellmail.ini")).write(QPoint()));
}

void TestMainWindow::addThroughDialogWritesFile()
{
    WindowFixture f;
    WindowFixture::writeFile(f.spamers(), "b.org\r\n");
    QVERIFY(f.showActive());
    bool typed = false;
    // Queued before the trigger below, because that call blocks in the dialog's own event loop and
    // the typing has to happen inside it.
    QTimer::singleShot(0, f.w, [&] {
        QTRY_VERIFY(f.windows->addSpammerDialog()->isVisible());
        QTest::keyClicks(ui(f.windows->addSpammerDialog()).entryEdit(), "A@x.com");
        QTest::keyClick(ui(f.windows->addSpammerDialog()).entryEdit(), Qt::Key_Return);
        typed = true;
    });
    ui(f.w).addSpammerAction()->trigger(); // modal until the entry went in
    // A failed check inside the lambda leaves the lambda only, so this flag is what shows that the
    // typing was reached and finished.
    QVERIFY(typed);
    QVERIFY(!f.windows->addSpammerDialog()->isVisible());
    QCOMPARE(f.shownList(), (QStringList{"A@x.com", "b.org"}));
    QCOMPARE(WindowFixture::readFile(f.spamers()), QByteArray("A@x.com\r\nb.org\r\n"));
    // A modal dialog's close is no activation: the list was not read again.
    WindowFixture::writeFile(f.spamers(), "changed\r\n");
    // The file now differs from the list, so any further read would show up as "changed" once
    // events have run.
    QTest::qWait(20);
    QCOMPARE(f.shownList(), (QStringList{"A@x.com", "b.org"}));
}

void TestMainWindow::removeWritesShownList()
{
    WindowFixture f;
    WindowFixture::writeFile(f.spamers(), "a\r\nb\r\nc\r\n");
    QVERIFY(f.showActive());
    f.selectRow(1);
    ui(f.w).removeSpammerAction()->trigger();
    QCOMPARE(f.shownList(), (QStringList{"a", "c"}));
    // Flushing first makes sure the removal has reached the disk before the bytes are compared.
    f.w->spammerFile()->flush();
    QCOMPARE(WindowFixture::readFile(f.spamers()), QByteArray("a\r\nc\r\n"));
    // No selection: nothing removed, the shown list written all the same.
    QVERIFY(!ui(f.w).spammerListBox()->selectionModel()->hasSelection());
    WindowFixture::writeFile(f.spamers(), "stale\r\n");
    // The file was just given other contents, so finding the list in it afterwards proves that it
    // was written even with nothing removed.
    ui(f.w).removeSpammerAction()->trigger();
    QCOMPARE(f.shownList(), (QStringList{"a", "c"}));
    f.w->spammerFile()->flush();
    QCOMPARE(WindowFixture::readFile(f.spamers()), QByteArray("a\r\nc\r\n"));
    // The Delete key in the list removes the selected entry as the menu item does.
    QCOMPARE(ui(f.w).removeSpammerAction()->shortcut(), QKeySequence(QKeySequence::Delete));
    f.selectRow(0);
    ui(f.w).spammerListBox()->setFocus();
    QTest::keyClick(ui(f.w).spammerListBox(), Qt::Key_Delete);
    QCOMPARE(f.shownList(), QStringList{"c"});
    f.w->spammerFile()->flush();
    QCOMPARE(WindowFixture::readFile(f.spamers()), QByteArray("c\r\n"));
}

void TestMainWindow::loadThenAddKeepsLoadedEntries()
{
    WindowFixture f;
    WindowFixture::writeFile(f.spamers(), "old\r\n");
    QVERIFY(f.showActive());
    const QString picked = f.work.filePath("picked.txt");
    // Each of the three line breaks, CR LF, LF and CR, must end an entry. The mixed case shows
    // that sorting ignores it: by character code Y would come before x.
    WindowFixture::writeFile(picked, "z\r\nY\nx\r");
    f.answers.fileNames << picked;
    f.w->loadSpammers();
    QCOMPARE(f.answers.asked.last().kind, DialogAnswerer::Kind::OpenFile);
    QCOMPARE(f.answers.asked.last().text, QStringLiteral("Text Files (*.txt)"));
    QCOMPARE(f.shownList(), (QStringList{"x", "Y", "z"}));
    QCOMPARE(WindowFixture::readFile(f.spamers()), QByteArray("old\r\n")); // not written
    // Adding writes the whole shown list, so the loaded entries replace "old" in the file. An
    // entry already present is kept twice, not merged.
    QVERIFY(f.addEntry("x"));
    QCOMPARE(WindowFixture::readFile(f.spamers()), QByteArray("x\r\nx\r\nY\r\nz\r\n"));
}

void TestMainWindow::loadCancelledOrUnreadableChangesNothing()
{
    WindowFixture f;
    WindowFixture::writeFile(f.spamers(), "a\r\n");
    QVERIFY(f.showActive());
    // Two answers in order: an empty name is a cancelled dialog, and the second name has no file
    // behind it.
    f.answers.fileNames << QString() << f.work.filePath("missing.txt");
    f.w->loadSpammers();
    f.w->loadSpammers();
    QCOMPARE(f.shownList(), QStringList{"a"});
    QCOMPARE(f.answers.askedOf(DialogAnswerer::Kind::OpenFile).size(), 2);
    QCOMPARE(f.answers.asked.size(), 2); // no error box: silent
}

void TestMainWindow::saveOffersLastName()
{
    WindowFixture f;
    WindowFixture::writeFile(f.spamers(), "b\r\na\r\n");
    QVERIFY(f.showActive());
    const QString chosen = f.work.filePath("export");
    // The first name has no extension, so ".txt" must be added to it; the empty second one
    // cancels.
    f.answers.fileNames << chosen << QString();
    f.w->saveSpammers();
    QCOMPARE(f.answers.asked.last().kind, DialogAnswerer::Kind::SaveFile);
    QCOMPARE(f.answers.asked.last().initial, QStringLiteral("Spamers"));
    QCOMPARE(WindowFixture::readFile(chosen + ".txt"), QByteArray("a\r\nb\r\n"));
    QCOMPARE(f.w->saveDialog().fileName, chosen + ".txt");
    f.w->saveSpammers(); // cancelled, offering the last name
    QCOMPARE(f.answers.asked.last().initial, chosen + ".txt");
    // A folder that cannot be written: silent, nothing else changes.
    f.answers.fileNames << f.work.filePath("no/such/dir/x.txt");
    f.w->saveSpammers();
    // The three requests are the three save dialogs. An error box after the failed write would
    // make a fourth.
    QCOMPARE(f.answers.asked.size(), 3);
}

void TestMainWindow::blankEntriesShownAsBlankLines()
{
    WindowFixture f;
    // An empty line is an entry of its own and sorts first. The byte 0xE9 followed by a letter is
    // not valid UTF-8, so this entry also tests text in another encoding.
    WindowFixture::writeFile(f.spamers(), "b\r\n\r\na\r\n\xe9t\xe9.fr\r\n");
    QVERIFY(f.showActive());
    QCOMPARE(f.shownList(), (QStringList{"", "a", "b", QString::fromLocal8Bit("\xe9t\xe9.fr")}));
    // Row 2 is "b", after the blank entry and "a". Removing it rewrites the file, where the blank
    // line and the 0xE9 bytes must come back unchanged.
    f.selectRow(2);
    f.w->removeSpammer();
    f.w->spammerFile()->flush();
    QCOMPARE(WindowFixture::readFile(f.spamers()), QByteArray("\r\na\r\n\xe9t\xe9.fr\r\n"));
}

// Supplies main() with the QApplication that widgets need and runs the slots. The moc file is
// included after it because a class with Q_OBJECT is defined in this source file, not in a header.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
