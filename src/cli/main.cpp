// quellmail-cli: the headless front end over the core.
#include "subcommands.h"

#include "filter/logindelaystore.h"
#include "log/logging.h"
#include "oauth/passwordkeeper.h"
#include "platform/machinekey.h"
#include "pop3/capabilitymemory.h"
#include "settings/accounts.h"
#include "text/displaytext.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quellmail-cli"));
    QTextStream out(stdout);
    QTextStream err(stderr);

    QStringList args = app.arguments().mid(1);
    // --debug, anywhere before a "--": the program's debug categories, the wire log among them,
    // to stderr. Secrets are masked in them.
    const qsizetype end = args.indexOf(QStringLiteral("--"));
    for (qsizetype i = (end < 0 ? args.size() : end) - 1; i >= 0; --i) {
        if (args.at(i) == QLatin1String("--debug")) {
            args.removeAt(i);
            QLoggingCategory::setFilterRules(QString::fromLatin1(QuellLog::kDebugRules));
        }
    }
    if (args.isEmpty()) {
        err << helpText();
        return ExitCode::Usage;
    }
    const QString name = args.takeFirst();
    if (name == QLatin1String("--help") || name == QLatin1String("-h") ||
        name == QLatin1String("help")) {
        out << helpText();
        return ExitCode::Ok;
    }
    if (name == QLatin1String("--help-all")) {
        out << helpAllText();
        return ExitCode::Ok;
    }
    if (name == QLatin1String("--version")) {
        out << versionText();
        return ExitCode::Ok;
    }
    for (const Subcommand &c : subcommands()) {
        if (name == QLatin1String(c.name)) {
            int code = ExitCode::EndedEarly;
            // The last net: a failure no command expected still ends with its exit code.
            try {
                // Passwords in the Secret Service when one runs; those still in the settings
                // move there.
                PasswordKeeping::install(machineKeyText());
                // The move ends before the command: it then reads the accounts as the move
                // leaves them, and no copy reaches the keyring after the process has ended
                // without the settings naming it.
                if (Accounts::passwordsMoving())
                    runToEnd([](const std::function<void(int)> &ended) {
                        Accounts::whenPasswordsMoved(nullptr, [ended] { ended(0); });
                    });
                LoginDelayStore::install();
                // A known host's capabilities save the round trips of asking for them.
                CapabilityMemory::shared().setPath(CapabilityMemory::defaultPath());
                code = c.run(args, out, err);
            } catch (const std::exception &e) {
                err << "quellmail-cli " << c.name << ": the run ended early: unexpected "
                    << DisplayText::sanitized(QString::fromLocal8Bit(e.what()), 200) << '\n';
            } catch (...) {
                err << "quellmail-cli " << c.name << ": the run ended early: unexpected failure\n";
            }
            out.flush();
            err.flush();
            return code;
        }
    }
    err << "quellmail-cli: unknown command \"" << DisplayText::sanitized(name, 100) << "\"\n\n"
        << helpText();
    return ExitCode::Usage;
}
