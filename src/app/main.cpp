#include "filter/guard.h"
#include "gui/mainwindow/mainwindow.h"
#include "gui/programwindows.h"
#include "platform/singleinstance.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quellmail"));
    // The program's title is the main window's caption; a display name would be appended to
    // every other window's caption.
    QApplication::setOrganizationName(QStringLiteral("Quellmail"));
    // A tray program: hiding the window does not end it; closing the main window does.
    QApplication::setQuitOnLastWindowClosed(false);

    // Arguments are ignored, also those of a second start.
    SingleInstance instance;
    if (instance.anotherInstanceRunning())
        return 0;

    ProgramWindows windows;
    MainWindow *main = windows.mainWindow;
    QApplication::setWindowIcon(main->windowIcon());
    QObject::connect(&instance, &SingleInstance::raiseRequested, main,
                     &MainWindow::raiseFromSecondStart);
    main->show();
    return app.exec();
}
