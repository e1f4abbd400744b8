/*
 * Moves a visible window, and shrinks it if need be, so that its frame fits its screen's available
 * area. keepOnScreen() fits once immediately and again when the window manager has added the
 * frame, whose size is unknown before.
 */
#include "gui/windowplacement.h"

#include "platform/positionfile.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

namespace WindowPlacement {

namespace {

// How long the window manager may take to frame a window, in tries of 25 ms.
constexpr int FrameTries = 40;

void fit(QWidget *window)
{
    const QScreen *screen = screenOf(window);
    if (!screen || !window->isVisible())
        return;
    const QRect frame = window->frameGeometry();
    const QRect fitted = PositionFile::fitted(frame, screen->availableGeometry());
    if (fitted == frame)
        return;
    // resize() takes the size without the frame, move() the frame's corner. A frame of 820x640
    // around 800x600 has margins of 20x40, so a fitted frame of 820x500 gives 800x460.
    const QSize margins = frame.size() - window->size();
    if (fitted.size() != frame.size())
        window->resize((fitted.size() - margins).expandedTo(window->minimumSize()));
    window->move(fitted.topLeft());
}

void fitWhenFramed(const QPointer<QWidget> &window, int triesLeft)
{
    if (!window || !window->isVisible())
        return;
    // Equal geometries mean no frame yet. After 40 waits, about a second, the window is fitted as
    // it is.
    if (window->frameGeometry() == window->geometry() && triesLeft > 0) {
        QTimer::singleShot(25, window,
                           [window, triesLeft] { fitWhenFramed(window, triesLeft - 1); });
        return;
    }
    fit(window);
}

} // namespace

QScreen *screenOf(const QWidget *window)
{
    if (QScreen *at = QGuiApplication::screenAt(window->frameGeometry().center()))
        return at;
    return QGuiApplication::primaryScreen();
}

void keepOnScreen(QWidget *window)
{
    fit(window);
    QTimer::singleShot(0, window,
                       [w = QPointer<QWidget>(window)] { fitWhenFramed(w, FrameTries); });
}

} // namespace WindowPlacement
