// `quellmail-cli clean`: one cleaning run by sender on a terminal.
#include "stopsignal.h"
#include "subcommands.h"
#include "terminalui.h"

#include "filter/cleanrun.h"
#include "filter/spammerlist.h"
#include "pop3/pop3client.h"

#include <QCommandLineParser>
#include <QFile>
#include <QProcessEnvironment>

namespace {

bool readPassword(const QString &path, QString *password, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the password file: ") + file.errorString();
        return false;
    }
    QByteArray line = file.read(4096);
    const qsizetype end = line.indexOf('\n');
    if (end >= 0)
        line.truncate(end);
    if (line.endsWith('\r'))
        line.chop(1);
    *password = QString::fromLocal8Bit(line);
    return true;
}

int usage(QTextStream &err, const QString &message)
{
    err << "quellmail-cli clean: " << message << "\n"
        << "Try \"quellmail-cli clean --help\".\n";
    return ExitCode::Usage;
}

} // namespace

int runClean(const QStringList &args, QTextStream &out, QTextStream &err)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption host(QStringLiteral("host"), {}, QStringLiteral("H"));
    const QCommandLineOption user(QStringLiteral("user"), {}, QStringLiteral("U"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"), {},
                                          QStringLiteral("FILE"));
    const QCommandLineOption listFile(QStringLiteral("list"), {}, QStringLiteral("FILE"));
    const QCommandLineOption caFile(QStringLiteral("ca-file"), {}, QStringLiteral("FILE"));
    const QCommandLineOption preview(QStringLiteral("preview"));
    const QCommandLineOption dryRun(QStringLiteral("dry-run"));
    const QCommandLineOption verbose(QStringLiteral("verbose"));
    const QCommandLineOption senders(QStringLiteral("senders"));
    const QCommandLineOption help(QStringList{QStringLiteral("help"), QStringLiteral("h")});
    parser.addOptions(
        {host, user, passwordFile, listFile, caFile, preview, dryRun, verbose, senders, help});

    if (!parser.parse(QStringList{QStringLiteral("quellmail-cli")} + args))
        return usage(err, parser.errorText());
    if (parser.isSet(help)) {
        out << subcommands().first().help;
        return ExitCode::Ok;
    }
    if (!parser.positionalArguments().isEmpty())
        return usage(err, QStringLiteral("unexpected argument \"") +
                              parser.positionalArguments().first() + QLatin1Char('"'));
    if (!parser.isSet(host) || parser.value(host).isEmpty())
        return usage(err, QStringLiteral("--host is required"));
    if (!parser.isSet(user) || parser.value(user).isEmpty())
        return usage(err, QStringLiteral("--user is required"));

    HostSpec spec;
    QString error;
    if (!HostSpec::parse(parser.value(host), &spec, &error))
        return usage(err, QStringLiteral("bad --host: ") + error);

    CleanAccount account;
    account.host = parser.value(host);
    account.user = parser.value(user);
    if (parser.isSet(passwordFile)) {
        if (!readPassword(parser.value(passwordFile), &account.password, &error))
            return usage(err, error);
    } else {
        account.password =
            QProcessEnvironment::systemEnvironment().value(QStringLiteral("QUELLMAIL_PASSWORD"));
    }
    if (account.password.isEmpty())
        return usage(err, QStringLiteral("no password: use --password-file FILE or set "
                                         "QUELLMAIL_PASSWORD"));
    if (parser.isSet(caFile)) {
        account.trust.caFile = parser.value(caFile);
        if (!QFile::exists(account.trust.caFile))
            return usage(err, QStringLiteral("cannot read the CA file ") + account.trust.caFile);
    }

    const QString listPath =
        parser.isSet(listFile) ? parser.value(listFile) : QStringLiteral("Spamers.txt");
    QList<QByteArray> entries;
    if (!SpammerList::readFile(listPath, &entries, &error))
        return usage(err,
                     QStringLiteral("cannot read the spammer list ") + listPath + ": " + error);
    SpammerList list;
    list.replaceAll(entries);

    CleanOptions options;
    options.preview = parser.isSet(preview);
    options.recordSenders = parser.isSet(senders);
    options.dryRun = parser.isSet(dryRun);

    TerminalCleanUi ui(out, err);
    ui.verbose = parser.isSet(verbose);
    Pop3Client client;
    CleanRun run(client, ui);
    StopSignal stop;
    QObject::connect(&stop, &StopSignal::stopRequested, &run, [&] {
        if (run.running())
            run.Stop1Click();
    });

    const CleanRun::Result result = run.CleanMailbox(account, list, options);

    if (result == CleanRun::Result::ConnectFailed || result == CleanRun::Result::LoginFailed) {
        const Pop3Error e = client.lastError();
        if (!e.message.isEmpty())
            err << "  " << e.message;
        if (!e.serverText.isEmpty())
            err << " (server: " << TerminalCleanUi::printable(e.serverText, 200) << ')';
        if (!e.message.isEmpty() || !e.serverText.isEmpty())
            err << '\n';
    }
    if (options.dryRun && result == CleanRun::Result::Completed)
        out << "Dry run: " << run.wouldDeleteCount() << " spam msgs found, none deleted.\n";
    if (options.recordSenders)
        out << QString::fromLocal8Bit(ui.senders().exportText());
    out.flush();
    err.flush();

    switch (result) {
    case CleanRun::Result::Completed:
        return ExitCode::Ok;
    case CleanRun::Result::ConnectFailed:
        return ExitCode::ConnectFailed;
    case CleanRun::Result::LoginFailed:
        return ExitCode::LoginRefused;
    case CleanRun::Result::Skipped:
        return ExitCode::Usage;
    case CleanRun::Result::Refused:
    case CleanRun::Result::EndedEarly:
        break;
    }
    if (result == CleanRun::Result::EndedEarly)
        err << "The run ended early; nothing of it was reported.\n";
    return ExitCode::EndedEarly;
}
