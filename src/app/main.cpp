#include "filter/guard.h"
#include "mainwindow/programwindows.h"
#include "mainwindow/tform3.h"
#include "platform/singleinstance.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quellmail"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quell Mail"));
    QApplication::setOrganizationName(QStringLiteral("Quellmail"));
    // A tray program: hiding the window does not end it; closing the main window does.
    QApplication::setQuitOnLastWindowClosed(false);

    // Arguments are ignored, also those of a second start.
    SingleInstance instance;
    if (instance.anotherInstanceRunning())
        return 0;

    ProgramWindows windows;
    TForm3 *main = windows.Form3;
    QObject::connect(&instance, &SingleInstance::raiseRequested, main,
                     &TForm3::raiseFromSecondStart);
    main->show();
    return app.exec();
}
