/*
 * Holds the command table, the help and version texts made from it, and the bridge between
 * commands that return an exit code and tasks that end in the event loop. Each row joins a
 * command's name, summary, help and run function, so the help pages follow the table without a
 * second list to maintain. helpAllText() builds on helpText(), which ends with the exit codes.
 * runToEnd() stands apart from the table: it starts a task, waits if the task has not ended yet,
 * and hands its code back.
 */
#include "subcommands.h"

#include "rulescommands.h"

#include <QCoreApplication>

// Returns a reference to one table that lives until the program ends, so callers may keep pointers
// to its rows. It is built at the first call. The row order is the order of commands in both help
// pages.
const QList<Subcommand> &subcommands()
{
    // "accounts" must stay the second row, because runAccounts() takes its help by position with
    // at(1); add new commands after it. The texts are turned into strings with fromLatin1(), so
    // keep them to plain ASCII: a UTF-8 character would come out as several wrong ones. Each help
    // text should end with a line break, as helpAllText() puts just one more between two commands
    // to make the blank line.
    static const QList<Subcommand> table{
        {"clean", "clean one POP3 mailbox of spam, by the spammer list",
         "quellmail-cli clean --host H --user U [options]\n"
         "quellmail-cli clean [--account NAME | --all] [options]\n"
         "  --host H            POP3 server: host (port 110, STLS when offered), host:port,\n"
         "                      or pop3s://host[:port] (TLS from the first byte, port 995)\n"
         "  --user U            the mailbox user name\n"
         "  --password-file F   read the password from the first line of file F;\n"
         "                      without it the environment variable QUELLMAIL_PASSWORD is used.\n"
         "                      The password is never taken from the command line.\n"
         "  --account NAME      clean the account stored under NAME (by the window's\n"
         "                      \"Save account data\"): host, user and password from the store;\n"
         "                      for an account that signs in with OAuth2, a fresh token from\n"
         "                      its stored sign-in (see login)\n"
         "  --all               clean every stored account in turn, in the window's list\n"
         "                      order; an account with an empty field is skipped. The exit\n"
         "                      code is the first failing account's; Ctrl-C ends the current\n"
         "                      account's run and cleans no further account.\n"
         "                      Without --host, --account or --all the default account is used.\n"
         "  --list F            the spammer list file, one entry per line\n"
         "                      (default: Spamers.txt in the stored work directory, else in the\n"
         "                      current folder)\n"
         "  --ca-file F         also trust the CA certificate(s) in PEM file F\n"
         "                      (a certificate trusted in the window is trusted here too)\n"
         "  --trust-fingerprint SHA256\n"
         "                      trust the server certificate with this SHA-256 fingerprint\n"
         "                      (64 hex digits, colons allowed), as a failed check prints it\n"
         "  --require-tls       refuse a session without TLS (pop3s:// or STLS): nothing is sent\n"
         "  --preview           ask y/n on the terminal before each deletion\n"
         "  --dry-run           decide and report, delete nothing (no DELE is sent)\n"
         "  --verbose           one line per message: number, decision, matched entry, From line\n"
         "  --senders           after the run, print the senders list in the export's format\n"
         "  --no-copy           delete without keeping a copy first (the deleted-messages log\n"
         "                      still gets its row); by default a copy of each message is kept\n"
         "                      before its DELE (see \"deleted\"), and a message whose copy\n"
         "                      cannot be made is not deleted\n"
         "  --rescan            read and judge every header, also of the messages a stored\n"
         "                      account remembers as judged clean (for a change the list and\n"
         "                      rules do not show); the memory is then renewed from this run\n"
         "  --learned           also delete what the learned score calls spam (see learn),\n"
         "                      once it has 20 decisions of each kind; without it the\n"
         "                      setting \"Delete by learned score\" decides. Either way the\n"
         "                      run's deletions and the messages kept when asked are\n"
         "                      learned (not with --dry-run), and --verbose shows what the\n"
         "                      score calls \"probably spam\"\n"
         "  --retr-limit KB     where the server has no TOP, each message up to KB (default\n"
         "                      256) is read whole to judge its header; larger ones are kept\n"
         "  --rules F           the rules file (default: Rules.txt beside Spamers.txt, when it\n"
         "                      is there); a line that does not parse is named and not used\n"
         "  --authserv-id ID    the provider's authserv-id for the authentication-results\n"
         "                      rules (default: the account's stored one; without one, the\n"
         "                      first message's topmost field names it, and a stored account\n"
         "                      keeps it)\n"
         "  Ctrl-C stops the run like Stop: deletions requested so far are carried out;\n"
         "  a server silent for 5 s meanwhile is left without QUIT, and nothing is deleted.\n",
         runClean},
        {"accounts", "list the stored accounts: names, hosts and sign-in, never a password",
         "quellmail-cli accounts\n"
         "  One line per stored account, in list order: name, host and sign-in method\n"
         "  (password, app password, or OAuth2 with its provider), tab-separated; the\n"
         "  default account is marked \"(default)\".\n",
         runAccounts},
        {"check", "check the way to a mailbox step by step, with a hint for each failure",
         checkHelp, runCheck},
        {"login", "sign a stored account in with OAuth2 from the terminal (device code)", loginHelp,
         runLogin},
        {"list", "list the mailbox: number, size in KB, From and Subject lines", listHelp, runList},
        {"size", "delete every message at or above a size limit, in one session", sizeHelp,
         runSize},
        {"deleted", "the copies kept before deletions: list, show, restore, purge", deletedHelp,
         runDeleted},
        {"rules", "check a rules file; show or set an account's authserv-id", rulesHelp, runRules},
        {"explain", "why message N would be deleted or kept: every rule and entry", explainHelp,
         runExplain},
        {"learn", "teach the learned score spam and wanted mail; score, stats, forget", learnHelp,
         runLearn},
    };
    return table;
}

namespace {

// Written by hand beside the constants of namespace ExitCode, and nothing ties the two together: a
// new or changed code has to be entered in both places. The list goes from 0 to 2 because no
// constant has the value 1.
QString exitCodesText()
{
    return QStringLiteral("Exit codes:\n"
                          "  0  the run completed\n"
                          "  2  usage error: bad or missing arguments, no password, a list or\n"
                          "     password file that cannot be read\n"
                          "  3  connection failed: server down, not responding, TLS refused,\n"
                          "     certificate not trusted, or no TLS with --require-tls; or\n"
                          "     the sign-in server failing or not answering, or the POP3 server\n"
                          "     saying not now ([LOGIN-DELAY], [SYS/TEMP]): try again later\n"
                          "  4  login refused, or an OAuth2 sign-in that is no longer valid\n"
                          "     (the message names the quellmail-cli login to run)\n"
                          "  5  the run ended early: Ctrl-C or SIGTERM, a server error reply, a\n"
                          "     dropped connection (also during login) or a time-out (no report)\n"
                          "  6  the deleted-messages store could not be used (damaged or\n"
                          "     locked index, folder not writable), or a restore failed\n"
                          "  7  the run completed, but some messages could not be read, the\n"
                          "     server refused to delete them, or no copy of them could be\n"
                          "     made: they are kept, and stderr says which or why\n"
                          "  8  the desktop's secret store (Secret Service) holds the account's\n"
                          "     password or sign-in and could not be read (locked, not\n"
                          "     answering)\n"
                          "  9  the answer to QUIT was lost (garbage, none, the connection\n"
                          "     closed): the deletions may or may not have been carried out;\n"
                          "     the next run on the account tells which by the server's\n"
                          "     unique ids (UIDL)\n");
}

} // namespace

// Joins three parts: the fixed usage head, one line per row of the table, and the exit codes. A
// new row shows up here by itself, while an option that every command takes has to be added to the
// head by hand.
QString helpText()
{
    QString text = QStringLiteral("Usage: quellmail-cli COMMAND [options]\n"
                                  "       quellmail-cli COMMAND --help   that command's options\n"
                                  "       quellmail-cli --help-all       every command's options\n"
                                  "       quellmail-cli --version\n\n"
                                  "Every command also takes:\n"
                                  "  --debug   print the program's debug log to stderr: the\n"
                                  "            POP3 conversation (passwords and tokens\n"
                                  "            masked), connection and clean steps\n"
                                  "\nCommands:\n");
    // The width -8 pads the name on the right to eight characters, so the summaries line up:
    // "list" gets four spaces, and "accounts", exactly eight long, gets none. A longer name is not
    // cut but pushes its own summary to the right. The name is filled in first, so it must not
    // hold a percent sign followed by a digit, which the second arg() could take for a place to
    // fill.
    for (const Subcommand &c : subcommands())
        text += QStringLiteral("  %1  %2\n")
                    .arg(QString::fromLatin1(c.name), -8)
                    .arg(QString::fromLatin1(c.summary));
    // The extra line break makes a blank line between the last command and the exit codes.
    return text + QLatin1Char('\n') + exitCodesText();
}

// The exit codes stand in the middle of this page, after the short list and before the commands'
// own texts, because helpText() is taken over whole.
QString helpAllText()
{
    QString text = helpText();
    // The text so far ends with a line break, so the one added here leaves a blank line before
    // each command's help.
    for (const Subcommand &c : subcommands())
        text += QLatin1Char('\n') + QString::fromLatin1(c.help);
    return text;
}

QString versionText()
{
    // The literals are joined at compile time, so QUELL_VERSION has to be defined as a quoted
    // string, not as a bare number or a variable.
    return QStringLiteral("quellmail-cli " QUELL_VERSION "\n");
}

// The function given to start refers to this call's local variables, so it must not be called
// after runToEnd() has returned. It may be called at once, inside start, or later from the event
// loop. Calls must not be nested: exec() refuses to run a second time and returns at once, and the
// result would be -1. An exception thrown by start itself passes through to the caller, which
// load() uses to catch a StoreError.
int runToEnd(const std::function<void(const std::function<void(int)> &)> &start)
{
    // Stays -1 when the loop is left by something other than the task's end, so a caller can tell
    // that no result came.
    int code = -1;
    bool ended = false;
    // Tells the function below whether there is a loop to leave; a task that ends inside start
    // finds it still false.
    bool looping = false;
    start([&](int exitCode) {
        // The code travels in this variable and not through exit(), so a task that never enters
        // the loop gives its result in the same way.
        code = exitCode;
        ended = true;
        if (looping)
            QCoreApplication::exit(0);
    });
    // Needed for tasks that have already ended: an exit() before exec() has no effect, so entering
    // the loop now would wait for an end that has passed.
    if (!ended) {
        // Set before exec(), since from here on the task's end is reported from within the loop
        // and has to stop it.
        looping = true;
        QCoreApplication::exec();
    }
    return code;
}
