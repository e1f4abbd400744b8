#pragma once

#include <QStringList>
#include <QTextStream>

#include <functional>

// The front end's commands, one row each: `quellmail-cli NAME [options]`. A new command is one
// more row in the table (subcommands.cpp) and one run function.
struct Subcommand
{
    const char *name;
    const char *summary;
    // Its part of --help: usage line and options, one per line.
    const char *help;
    // args: the words after the command name. Returns the process exit code.
    int (*run)(const QStringList &args, QTextStream &out, QTextStream &err);
};

// Exit codes, the same for every command.
namespace ExitCode {
constexpr int Ok = 0;                // the run completed (or help was shown)
constexpr int Usage = 2;             // bad arguments, no password, unreadable list or password file
constexpr int ConnectFailed = 3;     // no connection with a success greeting (also TLS failures)
constexpr int LoginRefused = 4;      // USER or PASS refused
constexpr int EndedEarly = 5;        // the run ended before its report: Ctrl-C, a server error,
                                     // a dropped connection or a time-out
constexpr int StoreFailed = 6;       // the deleted-messages store could not be used, or a restore
                                     // failed
constexpr int SomeKept = 7;          // the run completed, but some messages could not be read,
                                     // the server refused to delete them, or no copy of them could
                                     // be made: they are kept
constexpr int SecretsUnreadable = 8; // the desktop's secret store (Secret Service) holds the
                                     // account's password or sign-in and could not be read
constexpr int OutcomeUnknown = 9;    // QUIT went out after deletions and its answer was lost:
                                     // they may or may not have been carried out
} // namespace ExitCode

// Runs a command's tasks from the program's event loop (QCoreApplication::exec): start gets the
// function to call with the exit code once they have ended; returns that code.
int runToEnd(const std::function<void(const std::function<void(int)> &)> &start);

const QList<Subcommand> &subcommands();
// --help: the commands, one line each, the options every command takes and the exit codes.
QString helpText();
// --help-all: the same, then every command's own --help.
QString helpAllText();
// --version: the program's name and the project's version.
QString versionText();

int runClean(const QStringList &args, QTextStream &out, QTextStream &err);
int runAccounts(const QStringList &args, QTextStream &out, QTextStream &err);
// checkcommand.cpp
extern const char checkHelp[];
int runCheck(const QStringList &args, QTextStream &out, QTextStream &err);
// logincommand.cpp
extern const char loginHelp[];
int runLogin(const QStringList &args, QTextStream &out, QTextStream &err);
// listsizecommands.cpp
extern const char listHelp[];
extern const char sizeHelp[];
int runList(const QStringList &args, QTextStream &out, QTextStream &err);
int runSize(const QStringList &args, QTextStream &out, QTextStream &err);
// learncommand.cpp
extern const char learnHelp[];
int runLearn(const QStringList &args, QTextStream &out, QTextStream &err);
// deletedcommand.cpp
extern const char deletedHelp[];
int runDeleted(const QStringList &args, QTextStream &out, QTextStream &err);
