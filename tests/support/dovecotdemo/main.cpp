// quellmail-demo-server: the demo mailbox on a private, unprivileged Dovecot on 127.0.0.1.
//
//   quellmail-demo-server --work-dir DIR
//
// Fills the mailbox, starts the server, stores the demo account (and its Spamers.txt in DIR)
// in the settings store of the current XDG_CONFIG_HOME, prints "READY host:port" on stdout and
// serves until stdin closes or SIGINT/SIGTERM comes; then it stops the server and removes the
// mailbox. scripts/demo.sh runs it with a throwaway XDG_CONFIG_HOME.
#include "demomailbox.h"
#include "dovecotfixture.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quellmail-demo-server"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The Quell Mail demo mailbox."));
    parser.addHelpOption();
    const QCommandLineOption workDir(QStringLiteral("work-dir"),
                                     QStringLiteral("Folder for the demo Spamers.txt."),
                                     QStringLiteral("DIR"));
    parser.addOption(workDir);
    parser.process(app);
    if (!parser.isSet(workDir)) {
        std::fprintf(stderr, "quellmail-demo-server: --work-dir is required\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("XDG_CONFIG_HOME")) {
        // Never touch the user's own settings.
        std::fprintf(stderr, "quellmail-demo-server: set XDG_CONFIG_HOME to a throwaway folder\n");
        return 2;
    }

    DovecotFixture server;
    QString error;
    if (!DemoMailbox::fill(&server) || !server.start(&error) ||
        !DemoMailbox::storeAccount(server, parser.value(workDir), &error)) {
        std::fprintf(stderr, "quellmail-demo-server: %s\n", qPrintable(error));
        return 1;
    }

    if (::pipe(g_signalPipe) != 0)
        return 1;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGHUP, onSignal);
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    // The demo ends when whoever started us goes away.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            QCoreApplication::quit();
    });

    std::printf("READY %s:%u\n", qPrintable(server.host()), unsigned(server.port()));
    std::fflush(stdout);
    const int code = app.exec();
    server.stop();
    return code;
}
