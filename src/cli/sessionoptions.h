#pragma once

#include "pop3/pop3types.h"

#include <QCommandLineOption>
#include <QList>
#include <QTextStream>

#include <optional>

class QCommandLineParser;

// The options the subcommands share, declared and parsed here once: every command that reaches
// a mailbox (clean, check, list, size, explain) takes --host H, --user U, --password-file FILE,
// --account NAME, --help/-h and the TLS options; some also --list FILE, --rules FILE and
// --authserv-id ID. The other commands take the same --account and --list from here.
namespace CliOptions {

QCommandLineOption host();
QCommandLineOption user();
QCommandLineOption passwordFile();
QCommandLineOption account();
QCommandLineOption listFile();
QCommandLineOption rulesFile();
QCommandLineOption authservId();
QCommandLineOption help();
// --ca-file FILE, --trust-fingerprint SHA256 and --require-tls. A certificate trusted in the
// window (stored pin) applies as well; --trust-fingerprint replaces it for this run.
QList<QCommandLineOption> tls();

// The options beyond the mailbox's that a command takes.
enum Extra : unsigned
{
    NoExtra = 0,
    List = 1,
    Rules = 2,
    AuthservId = 4,
};
// Adds host, user, password-file, account, help and the TLS options, and the extras.
void addMailboxOptions(QCommandLineParser &parser, unsigned extras = NoExtra);

// Whether a command takes words besides its options.
enum class Arguments
{
    None, // a word is "unexpected argument"
    Some, // the command reads parser.positionalArguments() itself
};
// Parses args (the words after the command's name) and answers --help with helpText. Gives no
// value when the command goes on, else its exit code: ExitCode::Ok after the help, and
// ExitCode::Usage after the usage lines for words that do not parse.
std::optional<int> parse(QCommandLineParser &parser, const QStringList &args, const char *command,
                         const char *helpText, Arguments arguments, QTextStream &out,
                         QTextStream &err);
// "quellmail-cli COMMAND: message" (made safe for a terminal) and the line that points to
// --help; gives ExitCode::Usage.
int usage(QTextStream &err, const char *command, const QString &message);

} // namespace CliOptions

// Adds the options to *trust; false with *error on an unreadable CA file or a fingerprint that
// is not 64 hexadecimal digits (colons between the pairs allowed).
bool applyTlsOptions(const QCommandLineParser &parser, TlsTrust *trust, QString *error);

// The lines after a failed connection: the program's message, the server's text, and for a
// certificate that did not verify, its SHA-256 and how to trust it.
void reportConnectFailure(QTextStream &err, const Pop3Error &error, const QString &indent);
