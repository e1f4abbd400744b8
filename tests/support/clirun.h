#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// One run of the built quellmail-cli, as a user or a cron job starts it.
struct CliRun
{
    int exitCode = -1; // -1: did not start, crashed, or ran past the time limit (then killed)
    QByteArray out;
    QByteArray err;
    qint64 msAfterSignal = -1; // runCliInterrupted: how long the program ran on after the signal
};

// Runs `program args` in workDir with a private settings folder (XDG_CONFIG_HOME = configHome,
// XDG_DATA_HOME = configHome/data, where the deleted-messages store lives)
// and without QUELLMAIL_PASSWORD from the test's own environment; env adds "NAME=value" pairs,
// input is written to its standard input, which is then closed.
CliRun runCli(const QString &program, const QStringList &args, const QString &configHome,
              const QString &workDir, const QByteArray &input = {}, const QStringList &env = {},
              int timeoutMs = 60000);

// Like runCli, but the test's event loop runs while the program does (so an in-process server
// can answer it), and the moment `when()` holds the program gets `signal` (SIGINT is Ctrl-C).
// The time limit counts from the start.
CliRun runCliInterrupted(const QString &program, const QStringList &args, const QString &configHome,
                         const QString &workDir, const std::function<bool()> &when, int signal,
                         int timeoutMs = 60000);
