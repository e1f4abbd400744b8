#include "filter/guard.h"
#include "filter/logindelaystore.h"
#include "gui/mainwindow/mainwindow.h"
#include "gui/programwindows.h"
#include "oauth/passwordkeeper.h"
#include "platform/machinekey.h"
#include "platform/singleinstance.h"
#include "pop3/capabilitymemory.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace {

const char kHelp[] =
    "Usage: quellmail [--help | --version] [Qt options]\n"
    "Keeps POP3 mailboxes free of spam on the server: the tray program. A second start\n"
    "brings the running window to the front. quellmail-cli does the same from a terminal.\n"
    "  --help      this text\n"
    "  --version   the program's version\n"
    "The Qt options (-platform NAME, -style NAME, ...) are Qt's own; see man quellmail.\n";

} // namespace

int main(int argc, char *argv[])
{
    // Answered before the window system is reached: these work without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("quellmail " QUELL_VERSION "\n", stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quellmail"));
    // The program's title is the main window's caption; a display name would be appended to
    // every other window's caption.
    QApplication::setOrganizationName(QStringLiteral("Quellmail"));
    QApplication::setApplicationVersion(QStringLiteral(QUELL_VERSION));
    // A tray program: hiding the window does not end it; closing the main window does.
    QApplication::setQuitOnLastWindowClosed(false);

    // Other arguments are ignored, also those of a second start.
    SingleInstance instance;
    if (instance.anotherInstanceRunning())
        return 0;

    // Passwords in the Secret Service from now on; those still in the settings move there.
    PasswordKeeping::install(machineKeyText());
    // A server's LOGIN-DELAY holds across runs and processes.
    LoginDelayStore::install();
    // A known host's capabilities save the round trips of asking for them.
    CapabilityMemory::shared().setPath(CapabilityMemory::defaultPath());

    ProgramWindows windows;
    MainWindow *main = windows.mainWindow();
    QApplication::setWindowIcon(main->windowIcon());
    QObject::connect(&instance, &SingleInstance::raiseRequested, main,
                     &MainWindow::raiseFromSecondStart);
    main->show();
    return app.exec();
}
