// `quellmail-cli list` and `quellmail-cli size`: the mailbox by message size on a terminal.
#include "subcommands.h"
#include "typedpassword.h"

#include "pop3/pop3client.h"
#include "pop3/sizecleanheaders.h"
#include "text/displaytext.h"

#include <QCommandLineParser>
#include <QFile>

namespace {

struct Target
{
    QString host;
    QString user;
    QString password;
    TlsTrust trust;
};

int usage(QTextStream &err, const char *command, const QString &message)
{
    err << "quellmail-cli " << command << ": " << DisplayText::sanitized(message, 1000) << "\n"
        << "Try \"quellmail-cli " << command << " --help\".\n";
    return ExitCode::Usage;
}

// The options both commands share; false with *error set on a bad or missing one.
bool readTarget(const QCommandLineParser &parser, Target *t, QString *error)
{
    t->host = parser.value(QStringLiteral("host"));
    t->user = parser.value(QStringLiteral("user"));
    if (t->host.isEmpty()) {
        *error = QStringLiteral("--host is required");
        return false;
    }
    if (t->user.isEmpty()) {
        *error = QStringLiteral("--user is required");
        return false;
    }
    HostSpec spec;
    QString why;
    if (!HostSpec::parse(t->host, &spec, &why)) {
        *error = QStringLiteral("bad --host: ") + why;
        return false;
    }
    if (!typedPassword(parser.value(QStringLiteral("password-file")), &t->password, error))
        return false;
    t->trust.caFile = parser.value(QStringLiteral("ca-file"));
    if (!t->trust.caFile.isEmpty() && !QFile::exists(t->trust.caFile)) {
        *error = QStringLiteral("cannot read the CA file ") + t->trust.caFile;
        return false;
    }
    return true;
}

QList<QCommandLineOption> commonOptions()
{
    return {QCommandLineOption(QStringLiteral("host"), {}, QStringLiteral("H")),
            QCommandLineOption(QStringLiteral("user"), {}, QStringLiteral("U")),
            QCommandLineOption(QStringLiteral("password-file"), {}, QStringLiteral("FILE")),
            QCommandLineOption(QStringLiteral("ca-file"), {}, QStringLiteral("FILE")),
            QCommandLineOption(QStringList{QStringLiteral("help"), QStringLiteral("h")})};
}

// Connects and logs in; on failure reports and returns the exit code, else -1.
int open(Pop3Client &client, const Target &t, QTextStream &err, const char *command)
{
    client.Host = t.host;
    client.UserId = t.user;
    client.Passwd = t.password;
    client.setTrust(t.trust);
    client.Connect();
    if (client.Failed) {
        const Pop3Error e = client.lastError();
        err << "quellmail-cli " << command << ": Connect failed. "
            << DisplayText::sanitized(e.message, 1000);
        if (!e.serverText.isEmpty())
            err << " (server: " << DisplayText::fromBytes(e.serverText) << ")";
        err << "\n";
        return ExitCode::ConnectFailed;
    }
    if (!client.Login()) {
        err << "quellmail-cli " << command << ": Unauthorized access...";
        const Pop3Error e = client.lastError();
        if (!e.serverText.isEmpty())
            err << " (server: " << DisplayText::fromBytes(e.serverText) << ")";
        err << "\n";
        client.Quit();
        return ExitCode::LoginRefused;
    }
    return -1;
}

int endedEarly(Pop3Client &client, QTextStream &err, const char *command)
{
    const Pop3Error e = client.lastError();
    err << "quellmail-cli " << command
        << ": the run ended early: " << DisplayText::sanitized(e.message, 1000);
    if (!e.serverText.isEmpty())
        err << " (server: " << DisplayText::fromBytes(e.serverText) << ")";
    err << "\n";
    return ExitCode::EndedEarly;
}

} // namespace

const char listHelp[] =
    "quellmail-cli list --host H --user U [options]\n"
    "  One line per message: number, a tab, the size in KB (octets div 1024), a tab, the\n"
    "  sender line, a tab, the subject line (empty when the header has none).\n"
    "  --host H            POP3 server: host (port 110, STLS when offered), host:port,\n"
    "                      or pop3s://host[:port] (TLS from the first byte, port 995)\n"
    "  --user U            the mailbox user name\n"
    "  --password-file F   read the password from the first line of file F;\n"
    "                      without it the environment variable QUELLMAIL_PASSWORD is used\n"
    "  --ca-file F         also trust the CA certificate(s) in PEM file F\n";

const char sizeHelp[] =
    "quellmail-cli size --host H --user U --limit KB [--dry-run] [options]\n"
    "  Deletes, in one session, every message whose size in KB (octets div 1024) is at or\n"
    "  above the limit; --limit 0 deletes every message. The deletions take effect only when\n"
    "  the server accepts QUIT: on any failure no message is deleted.\n"
    "  --limit KB          the size limit in kilobytes (a whole number)\n"
    "  --dry-run           report what would be deleted, send no DELE\n"
    "  --host, --user, --password-file, --ca-file as for list\n";

int runList(const QStringList &args, QTextStream &out, QTextStream &err)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(commonOptions());
    if (!parser.parse(QStringList{QStringLiteral("quellmail-cli")} + args))
        return usage(err, "list", parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        out << listHelp;
        return ExitCode::Ok;
    }
    if (!parser.positionalArguments().isEmpty())
        return usage(err, "list",
                     QStringLiteral("unexpected argument \"") +
                         parser.positionalArguments().first() + QLatin1Char('"'));
    Target target;
    QString error;
    if (!readTarget(parser, &target, &error))
        return usage(err, "list", error);

    Pop3Client client;
    const int failed = open(client, target, err, "list");
    if (failed >= 0)
        return failed;
    try {
        const QMap<quint16, qint64> sizes = client.ListSizes();
        for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
            const SizeCleanMessage m =
                SizeCleanHeaders::message(it.key(), client.RetrieveHeader(it.key()));
            if (client.Failed)
                return endedEarly(client, err, "list");
            out << it.key() << '\t' << it.value() / 1024 << " KB\t"
                << DisplayText::fromBytes(m.from) << '\t' << DisplayText::fromBytes(m.subject)
                << '\n';
        }
        client.Quit();
    } catch (const Pop3Error &) {
        return endedEarly(client, err, "list");
    }
    return ExitCode::Ok;
}

int runSize(const QStringList &args, QTextStream &out, QTextStream &err)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(commonOptions());
    const QCommandLineOption limitOption(QStringLiteral("limit"), {}, QStringLiteral("KB"));
    const QCommandLineOption dryRun(QStringLiteral("dry-run"));
    parser.addOptions({limitOption, dryRun});
    if (!parser.parse(QStringList{QStringLiteral("quellmail-cli")} + args))
        return usage(err, "size", parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        out << sizeHelp;
        return ExitCode::Ok;
    }
    if (!parser.positionalArguments().isEmpty())
        return usage(err, "size",
                     QStringLiteral("unexpected argument \"") +
                         parser.positionalArguments().first() + QLatin1Char('"'));
    const QString limitText = parser.value(limitOption);
    bool ok = !limitText.isEmpty() && limitText.size() <= 9;
    for (QChar c : limitText)
        ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    if (!ok)
        return usage(err, "size",
                     QStringLiteral("--limit KB is required: a whole number of "
                                    "kilobytes (0 deletes every message)"));
    const qint64 limit = limitText.toLongLong();
    Target target;
    QString error;
    if (!readTarget(parser, &target, &error))
        return usage(err, "size", error);

    Pop3Client client;
    const int failed = open(client, target, err, "size");
    if (failed >= 0)
        return failed;
    QList<QPair<quint16, qint64>> chosen;
    try {
        const QMap<quint16, qint64> sizes = client.ListSizes();
        for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
            // The listed size in KB (octets div 1024) at or above the limit.
            if (it.value() / 1024 >= limit)
                chosen.append({it.key(), it.value() / 1024});
        }
        if (!parser.isSet(dryRun)) {
            for (const auto &c : chosen) {
                client.DeleteMessage(c.first);
                if (client.Failed)
                    break;
            }
        }
        // The deletions take effect only with the server's answer to QUIT.
        if (!client.Failed)
            client.Quit();
        if (client.Failed) {
            endedEarly(client, err, "size");
            err << "quellmail-cli size: no message was deleted\n";
            return ExitCode::EndedEarly;
        }
    } catch (const Pop3Error &) {
        endedEarly(client, err, "size");
        err << "quellmail-cli size: no message was deleted\n";
        return ExitCode::EndedEarly;
    }
    const bool dry = parser.isSet(dryRun);
    // Only the DELEs the server accepted were committed by its QUIT.
    QMap<quint16, QString> refused;
    for (const auto &r : client.refusedDeletions())
        refused.insert(r.first, r.second);
    for (const auto &c : chosen) {
        out << "Message " << c.first << " (" << c.second << " KB) ";
        if (refused.contains(c.first))
            out << "not deleted (server: " << DisplayText::sanitized(refused.value(c.first), 200)
                << ")\n";
        else
            out << (dry ? "would be deleted" : "deleted") << '\n';
    }
    if (dry)
        out << "Dry run: " << chosen.size() << " msgs would be deleted.\n";
    else
        out << "Done. " << client.acceptedDeletions() << " msgs deleted.\n";
    if (!refused.isEmpty()) {
        err << "quellmail-cli size: " << refused.size() << " msg(s) were not deleted\n";
        return ExitCode::SomeKept;
    }
    return ExitCode::Ok;
}
