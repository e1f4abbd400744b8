#pragma once

class QScreen;
class QWidget;

// Every window opens wholly on the screen it belongs to: the screen that holds the centre of its
// frame (the primary screen when none does), within that screen's free area (less panels and
// trays). On X11 the frame's size is known only once the window manager has framed the window,
// so the check runs at once with the frame known so far and again once the frame is there.
namespace WindowPlacement {

// The screen the window belongs to.
QScreen *screenOf(const QWidget *window);
// Moves the window, and shrinks it when it is larger, so that its frame stands wholly in its
// screen's free area. For a shown window; a hidden one is left alone.
void keepOnScreen(QWidget *window);

} // namespace WindowPlacement
