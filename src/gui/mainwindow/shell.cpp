#include "gui/mainwindow/mainwindow.h"

#include "filter/guard.h"
#include "gui/platform/trayicon.h"
#include "platform/positionfile.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QTimer>
#include <QWindow>

#include <stdexcept>

// The tray, hiding and showing, activation, the position file and the program's end.

bool TForm3::canHideToTray() const
{
    return TrayIcon1->available();
}

void TForm3::hideToTray()
{
    // Without a tray the window would be out of reach.
    if (!canHideToTray())
        return;
    hide();
}

void TForm3::showFromTray()
{
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void TForm3::FormShow() {}

void TForm3::Widget1Click()
{
    hideToTray();
}

void TForm3::TrayIcon1DblClick()
{
    showFromTray();
}

void TForm3::Showprogram1Click()
{
    showFromTray();
}

void TForm3::Minimize1Click()
{
    hideToTray();
}

void TForm3::Clearnow1Click()
{
    CntClick();
}

void TForm3::Exit1Click()
{
    endProgram();
}

void TForm3::PopupMenu3Popup()
{
    const bool shown = isVisible();
    Minimize1->setEnabled(shown && canHideToTray());
    Showprogram1->setEnabled(!shown);
}

void TForm3::Timer2Timer()
{
    Timer2->stop();
    StartHideDone = true;
    hideToTray();
}

void TForm3::FormActivate()
{
    // One sequence: a failing step skips the steps after it.
    guarded([this] {
        if (!reloadSpammerList())
            throw std::runtime_error("Spamers.txt not readable");
        // Looked up also while pinned: no default account ends the sequence all the same.
        loadDefaultAccount();
        startPeriodTimerIfLan();
        if (StartHideDone)
            return;
        if (CheckBox2->isChecked() && !AccountPinned)
            Timer2->start();
    });
}

void TForm3::FormClose()
{
    // The position is saved at once, even when a run still has to finish.
    Position1->write(pos());
}

void TForm3::closeEvent(QCloseEvent *event)
{
    guarded([this] { FormClose(); });
    event->accept();
    endProgram();
}

void TForm3::endProgram()
{
    // Quitting inside a run would end the run's wait for the server as well; the run ends
    // first, then runEnded quits.
    if (runInProgress()) {
        m_endRequested = true;
        return;
    }
    m_endRequested = false;
    quitProgram();
}

void TForm3::runEnded()
{
    if (m_endRequested && !runInProgress()) {
        m_endRequested = false;
        quitProgram();
    }
}

void TForm3::raiseFromSecondStart()
{
    if (!isVisible())
        return;
    raise();
    activateWindow();
}

void TForm3::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Some window managers offer minimising although the window asks for no such button;
    // minimised, the window would have no way back, so it goes to the tray instead.
    if (event->type() == QEvent::WindowStateChange && isMinimized()) {
        QTimer::singleShot(0, this, [this] {
            setWindowState(windowState() & ~Qt::WindowMinimized);
            if (canHideToTray())
                hideToTray();
            else
                showNormal();
        });
    }
}

QWindow *TForm3::mainWindowHandle() const
{
    return windowHandle();
}

void TForm3::onFocusWindowChanged(QWindow *window)
{
    // Focus gone to another program: the program's last focused window stays what it was, so
    // coming back from there is no activation.
    if (!window)
        return;
    // Menus and tooltips never hold the focus in the program's sense.
    if (window->type() == Qt::Popup || window->type() == Qt::ToolTip)
        return;
    const bool modal = window->modality() != Qt::NonModal;
    if (window == mainWindowHandle()) {
        const bool activation = !m_hadFocus || (m_lastFocus != window && !m_lastFocusModal);
        m_lastFocus = window;
        m_lastFocusModal = false;
        m_hadFocus = true;
        if (activation)
            FormActivate();
        return;
    }
    m_lastFocus = window;
    m_lastFocusModal = modal;
    m_hadFocus = true;
}
