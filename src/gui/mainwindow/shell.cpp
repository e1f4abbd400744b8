#include "gui/mainwindow/mainwindow.h"

#include "filter/guard.h"
#include "gui/platform/trayicon.h"
#include "platform/positionfile.h"
#include "schedule/cleaningschedule.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QTimer>
#include <QWindow>

#include <stdexcept>

// The tray, hiding and showing, activation, the position file and the program's end.

bool MainWindow::canHideToTray() const
{
    return trayIcon->available();
}

void MainWindow::hideToTray()
{
    // Without a tray the window would be out of reach.
    if (!canHideToTray())
        return;
    hide();
}

void MainWindow::showFromTray()
{
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void MainWindow::hideToTrayClicked()
{
    hideToTray();
}

void MainWindow::trayIconDoubleClicked()
{
    showFromTray();
}

void MainWindow::showProgram()
{
    showFromTray();
}

void MainWindow::minimizeToTray()
{
    hideToTray();
}

void MainWindow::trayCleanNow()
{
    cleanNow();
}

void MainWindow::exitProgram()
{
    endProgram();
}

void MainWindow::trayMenuAboutToShow()
{
    const bool shown = isVisible();
    minimizeAction->setEnabled(shown && canHideToTray());
    showProgramAction->setEnabled(!shown);
}

void MainWindow::startHiddenTick()
{
    startHiddenTimer->stop();
    m_startHiddenDone = true;
    hideToTray();
}

void MainWindow::onActivated()
{
    // One sequence: a failing step skips the steps after it. The default account's password
    // may come later from the keyring: the steps after it follow its answer.
    guarded([this] {
        if (!reloadSpammerList())
            throw std::runtime_error("Spamers.txt not readable");
        // Looked up also while pinned: no default account ends the sequence all the same.
        loadDefaultAccount([this] {
            guarded([this] {
                m_schedule->startPeriodIfLan();
                if (m_startHiddenDone)
                    return;
                if (runMinimizedBox->isChecked() && !m_accountPinned)
                    startHiddenTimer->start();
            });
        });
    });
}

void MainWindow::onClosed()
{
    // The position is saved at once, even when a run still has to finish.
    m_positionFile->write(pos());
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    guarded([this] { onClosed(); });
    event->accept();
    endProgram();
}

void MainWindow::endProgram()
{
    // Quitting inside a run would end the run's wait for the server as well; the run ends
    // first, then runEnded quits.
    if (runInProgress()) {
        m_endRequested = true;
        return;
    }
    m_endRequested = false;
    m_quitProgram();
}

void MainWindow::runEnded()
{
    if (m_endRequested && !runInProgress()) {
        m_endRequested = false;
        m_quitProgram();
    }
}

void MainWindow::raiseFromSecondStart()
{
    if (!isVisible())
        return;
    raise();
    activateWindow();
}

void MainWindow::changeEvent(QEvent *event)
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

QWindow *MainWindow::mainWindowHandle() const
{
    return windowHandle();
}

void MainWindow::onFocusWindowChanged(QWindow *window)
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
            onActivated();
        return;
    }
    m_lastFocus = window;
    m_lastFocusModal = modal;
    m_hadFocus = true;
}
