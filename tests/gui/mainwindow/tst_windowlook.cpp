// The windows as a user meets them, offscreen, at 100 % and (a second CTest entry) at 200 %:
// nothing clipped, the large buttons framed and reachable by the keyboard, the pictures drawn
// for the screen's scale, the status line readable in a light and a dark palette, every field
// named for a screen reader, the window menu reachable by the keyboard.
#include "windowfixture.h"

#include "filter/spammerlistfile.h"
#include "gui/accountchooser.h"
#include "gui/senderswindow.h"
#include "gui/sizecleansessiondialog.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QSet>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>

namespace {

// WCAG's relative luminance and contrast ratio.
double luminance(const QColor &c)
{
    auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a) + 0.05;
    const double lb = luminance(b) + 0.05;
    return la > lb ? la / lb : lb / la;
}

QPalette darkPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
    p.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    p.setColor(QPalette::Base, QColor(0x23, 0x23, 0x23));
    p.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    p.setColor(QPalette::Button, QColor(0x45, 0x45, 0x45));
    p.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    return p;
}

} // namespace

class TestWindowLook : public QObject
{
    Q_OBJECT
private slots:
    void nothingClipped();
    void largeButtonsAreFramedAndReachable();
    void picturesAreDrawnForTheScale();
    void statusLineReadable_data();
    void statusLineReadable();
    void longStatusIsCutNotWidened();
    void everyFieldHasAName();
    void windowMenuByKeyboard();
    void enterInAnAccountFieldCleans_data();
    void enterInAnAccountFieldCleans();
    void mnemonicsReachTheCommands();
    void shiftF10OpensTheFocusedMenu_data();
    void shiftF10OpensTheFocusedMenu();
    void deleteKeyRemovesTheChosenEntry();
    void menuButtonOpensTheWindowMenu();
};

// Every caption of the main window and the chooser is shown whole.
void TestWindowLook::nothingClipped()
{
    WindowFixture f;
    QVERIFY(f.showActive());
    ui(f.w).changeAccountAction()->trigger(); // "First save account data!" on an empty store
    ui(f.w).runMinimizedBox()->click();       // makes the program's key: the chooser opens
    ui(f.w).changeAccountAction()->trigger();
    QVERIFY(f.w->accountChooser() && f.w->accountChooser()->isVisible());
    for (QWidget *window :
         {static_cast<QWidget *>(f.w), static_cast<QWidget *>(f.w->accountChooser())}) {
        for (auto *w : window->findChildren<QWidget *>()) {
            const auto *button = qobject_cast<QAbstractButton *>(w);
            const bool captioned = (button && !button->text().isEmpty()) ||
                                   qobject_cast<QLabel *>(w) || qobject_cast<QComboBox *>(w);
            if (!w->isVisibleTo(window) || !captioned)
                continue;
            if (w ==
                ui(f.w).statusPanel()) // cut with "..." by design, the whole text in its tooltip
                continue;
            QVERIFY2(w->width() >= w->sizeHint().width(), qPrintable(w->objectName()));
            QVERIFY2(w->height() >= w->minimumSizeHint().height(), qPrintable(w->objectName()));
        }
    }
    f.w->accountChooser()->close();
}

void TestWindowLook::largeButtonsAreFramedAndReachable()
{
    WindowFixture f;
    QVERIFY(f.showActive());
    for (QToolButton *b : {ui(f.w).cleanNowButton(), ui(f.w).cleanBySizeButton()}) {
        QVERIFY(!b->autoRaise()); // the frame shows at rest, not only under the mouse
        QVERIFY(!b->icon().isNull());
        QCOMPARE(b->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        QVERIFY(b->focusPolicy() & Qt::TabFocus);
    }
    QCOMPARE(shownText(ui(f.w).cleanNowButton()->text()), QStringLiteral("Clean now!"));
    QCOMPARE(shownText(ui(f.w).cleanBySizeButton()->text()), QStringLiteral("Clean by size"));
    // Tab from the password reaches "Clean now!", and Space presses it.
    ui(f.w).passwordEdit()->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), ui(f.w).cleanNowButton());
    QTest::keyClick(ui(f.w).cleanNowButton(), Qt::Key_Space);
    QCOMPARE(f.w->statusText(),
             QStringLiteral("Please fill in Host (POP3 Server), User and Password."));
}

// On a screen of twice the pixels the pictures come in twice the pixels, not blown up.
void TestWindowLook::picturesAreDrawnForTheScale()
{
    WindowFixture f;
    for (QToolButton *b : {ui(f.w).cleanNowButton(), ui(f.w).cleanBySizeButton()}) {
        const QSize size = b->iconSize();
        for (const qreal ratio : {1.0, 2.0, 3.0}) {
            const QPixmap pm = b->icon().pixmap(size, ratio);
            QCOMPARE(pm.size(), size * ratio);
            QCOMPARE(pm.devicePixelRatio(), ratio);
        }
        QVERIFY(b->icon().availableSizes().contains(size * 2));
    }
}

void TestWindowLook::statusLineReadable_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light palette") << false;
    QTest::newRow("dark palette") << true;
}

// The status line's red, for errors only, stands out from the window colour enough to read
// (WCAG AA, 4.5); success and progress come in the palette's text colour.
void TestWindowLook::statusLineReadable()
{
    QFETCH(bool, dark);
    const QPalette before = QApplication::palette();
    if (dark)
        QApplication::setPalette(darkPalette());
    {
        WindowFixture f;
        // An error is red.
        f.w->setErrorStatus(QStringLiteral("Could not connect to pop.example:110"));
        const QPalette p = ui(f.w).statusPanel()->palette();
        const QColor text = p.color(QPalette::WindowText);
        QVERIFY(text.red() > 2 * qMax(text.green(), text.blue()) || text.red() == 255);
        const double ratio = contrast(text, p.color(QPalette::Window));
        QVERIFY2(ratio >= 4.5, qPrintable(QString::number(ratio)));
        // Success is not: the palette's own text colour.
        f.w->setStatus(QStringLiteral("Done. 2 msgs deleted."));
        const QPalette done = ui(f.w).statusPanel()->palette();
        QCOMPARE(done.color(QPalette::WindowText),
                 ui(f.w).statusBar()->palette().color(QPalette::WindowText));
        QVERIFY(contrast(done.color(QPalette::WindowText), done.color(QPalette::Window)) >= 4.5);
        // A validation message is an error.
        ui(f.w).autoDeleteLargeBox()->click();
        QCOMPARE(f.w->statusText(), QStringLiteral("Enter value for KB!"));
        QCOMPARE(ui(f.w).statusPanel()->palette().color(QPalette::WindowText), text);
        // The other texts come from the palette.
        const QPalette box = ui(f.w).previewBox()->palette();
        QVERIFY(contrast(box.color(QPalette::WindowText), box.color(QPalette::Window)) >= 4.5);
    }
    QApplication::setPalette(before);
}

// A status longer than the panel keeps the window's size: the panel shows it cut with "...",
// the tooltip and statusText() whole.
void TestWindowLook::longStatusIsCutNotWidened()
{
    WindowFixture f;
    QVERIFY(f.showActive());
    const QSize size = f.w->size();
    const QString text = QStringLiteral("Could not connect to ") + QString(300, QLatin1Char('x')) +
                         QStringLiteral(".example:110: Host not found");
    f.w->setStatus(text);
    QApplication::processEvents();
    QCOMPARE(f.w->size(), size);
    QCOMPARE(f.w->statusText(), text);
    QVERIFY(ui(f.w).statusPanel()->text().endsWith(QChar(0x2026)));
    QCOMPARE(ui(f.w).statusPanel()->toolTip(), text);
    f.w->setStatus(QStringLiteral("Done. 1 msgs deleted."));
    QCOMPARE(ui(f.w).statusPanel()->text(), QStringLiteral("Done. 1 msgs deleted."));
    QVERIFY(ui(f.w).statusPanel()->toolTip().isEmpty());
}

// Each control a user can reach has a name a screen reader says: its label's (a buddy), its
// own caption, or an accessible name.
void TestWindowLook::everyFieldHasAName()
{
    WindowFixture f;
    QVERIFY(f.showActive());
    QStringList unnamed;
    QList<QWidget *> widgets = f.w->findChildren<QWidget *>();
    widgets << f.windows->sessionDialog()->findChildren<QWidget *>()
            << f.windows->sendersWindow()->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        if (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisibleTo(w->window()))
            continue;
        if ((qobject_cast<QLineEdit *>(w) && qobject_cast<QComboBox *>(w->parentWidget())) ||
            w->inherits("QComboBoxListView"))
            continue; // a combo box's own text field and list: the combo box is named
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w);
        if (!a || a->text(QAccessible::Name).trimmed().isEmpty())
            unnamed << w->objectName() + QLatin1Char('/') + w->metaObject()->className();
    }
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral(", "))));
}

// The window's menu (Stop, the account commands, Uninstall) opens from the keyboard's menu key.
void TestWindowLook::windowMenuByKeyboard()
{
    WindowFixture f;
    QVERIFY(f.showActive());
    ui(f.w).runMinimizedBox()->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), ui(f.w).runMinimizedBox());
    // What the window system sends for the menu key (or Shift+F10) to the focused control.
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(4, 4),
                              ui(f.w).runMinimizedBox()->mapToGlobal(QPoint(4, 4)));
    QApplication::sendEvent(ui(f.w).runMinimizedBox(), &menuKey);
    QTRY_VERIFY(ui(f.w).windowMenu()->isVisible());
    QVERIFY(ui(f.w).windowMenu()->actions().contains(ui(f.w).stopAction()));
    ui(f.w).windowMenu()->close();
}

void TestWindowLook::enterInAnAccountFieldCleans_data()
{
    QTest::addColumn<QString>("field");
    QTest::newRow("password") << "EditPasswd";
    QTest::newRow("user") << "EditUserId";
    QTest::newRow("host") << "EditHost";
}

// Enter in the account's fields starts "Clean now!" (here it finds the host missing).
void TestWindowLook::enterInAnAccountFieldCleans()
{
    QFETCH(QString, field);
    WindowFixture f;
    QVERIFY(f.showActive());
    ui(f.w).userEdit()->setText(QStringLiteral("me"));
    ui(f.w).passwordEdit()->setText(QStringLiteral("pw"));
    auto *edit = f.w->findChild<QLineEdit *>(field);
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(f.w->statusText(), QStringLiteral("Please fill in Host (POP3 Server)."));
}

// Alt and a caption's underlined letter: a label's field takes the focus, a button is pressed,
// a box turns; nothing is typed into the field that has the focus.
void TestWindowLook::mnemonicsReachTheCommands()
{
    WindowFixture f;
    QVERIFY(f.showActive());
    ui(f.w).passwordEdit()->setFocus();
    QTest::keyClick(ui(f.w).passwordEdit(), Qt::Key_C, Qt::AltModifier);
    // A button's mnemonic presses it the way a click does, shown pressed for a moment.
    QTRY_COMPARE(f.w->statusText(),
                 QStringLiteral("Please fill in Host (POP3 Server), User and Password."));
    QCOMPARE(ui(f.w).passwordEdit()->text(), QString());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_U, Qt::AltModifier);
    QTRY_COMPARE(QApplication::focusWidget(), ui(f.w).userEdit());
    QVERIFY(!ui(f.w).runMinimizedBox()->isChecked());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_R, Qt::AltModifier);
    QTRY_VERIFY(ui(f.w).runMinimizedBox()->isChecked());
    // Each letter leads to one control only.
    QStringList letters;
    for (auto *w : f.w->findChildren<QWidget *>()) {
        const QString text = w->property("text").toString();
        const qsizetype at = text.indexOf(QLatin1Char('&'));
        if (w->isVisibleTo(f.w) && at >= 0 && at + 1 < text.size())
            letters << text.at(at + 1).toLower();
    }
    // The three field labels, the list's label, the two large buttons and the eleven boxes.
    QCOMPARE(letters.size(), 17);
    QCOMPARE(QSet<QString>(letters.begin(), letters.end()).size(), letters.size());
}

void TestWindowLook::shiftF10OpensTheFocusedMenu_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("menu");
    QTest::newRow("an option box") << "CheckBox2"
                                   << "PopupMenu2";
    QTest::newRow("the list") << "ListBox1"
                              << "PopupMenu1";
    QTest::newRow("the host field") << "EditHost"
                                    << "PopupMenu4";
}

// Shift+F10 opens the focused control's context menu, as the menu key and a right click do.
void TestWindowLook::shiftF10OpensTheFocusedMenu()
{
    QFETCH(QString, control);
    QFETCH(QString, menu);
    WindowFixture f;
    QVERIFY(f.showActive());
    auto *widget = f.w->findChild<QWidget *>(control);
    widget->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), widget);
    QTest::keyClick(widget, Qt::Key_F10, Qt::ShiftModifier);
    auto *opened = f.w->findChild<QMenu *>(menu);
    QTRY_VERIFY(opened->isVisible());
    opened->close();
}

// Delete in the spammer list removes the chosen entry, as "Remove from spamers list" does, and
// the file follows.
void TestWindowLook::deleteKeyRemovesTheChosenEntry()
{
    WindowFixture f;
    WindowFixture::writeFile(f.spamers(), "a@x.com\r\nb@y.com\r\nc@z.com\r\n");
    QVERIFY(f.showActive());
    QVERIFY(f.w->reloadSpammerList());
    ui(f.w).spammerListBox()->setFocus();
    f.selectRow(1);
    QTest::keyClick(ui(f.w).spammerListBox(), Qt::Key_Delete);
    QCOMPARE(f.shownList(), (QStringList{"a@x.com", "c@z.com"}));
    f.w->spammerFile()->flush();
    QCOMPARE(WindowFixture::readFile(f.spamers()), QByteArray("a@x.com\r\nc@z.com\r\n"));
    // With nothing chosen Delete removes nothing.
    QTest::keyClick(ui(f.w).spammerListBox(), Qt::Key_Delete);
    QCOMPARE(f.shownList(), (QStringList{"a@x.com", "c@z.com"}));
}

// The small button in the window's corner opens the window's own menu.
void TestWindowLook::menuButtonOpensTheWindowMenu()
{
    WindowFixture f;
    QVERIFY(f.showActive());
    QToolButton *button = ui(f.w).windowMenuButton();
    QVERIFY(button->isVisible());
    QCOMPARE(button->menu(), ui(f.w).windowMenu());
    bool shown = false;
    QTimer::singleShot(0, f.w, [&] {
        shown = ui(f.w).windowMenu()->isVisible();
        ui(f.w).windowMenu()->close();
    });
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_VERIFY(shown);
    // The corner's buttons are Tab stops after the last option, and show the focus: a flat
    // button stands raised while it has it.
    QVERIFY(button->focusPolicy() & Qt::TabFocus);
    QVERIFY(button->autoRaise());
    QApplication::setActiveWindow(f.w);
    QTRY_VERIFY(f.w->isActiveWindow());
    ui(f.w).cleanAllAccountsBox()->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), ui(f.w).cleanAllAccountsBox());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), button);
    QVERIFY(!button->autoRaise());
    QTest::keyClick(button, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), ui(f.w).hideToTrayButton());
    QVERIFY(button->autoRaise());
    QVERIFY(!ui(f.w).hideToTrayButton()->autoRaise());
}

QTEST_MAIN(TestWindowLook)
#include "tst_windowlook.moc"
