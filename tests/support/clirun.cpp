/*
 * Runs a program as a child process and hands back its exit code, output and error text. Both runs
 * share the same setup of environment and folder and the same collecting step once the process has
 * ended. One blocks until the program is done; the other polls while the event loop turns and
 * sends a signal when a condition holds.
 */
#include "clirun.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <csignal>

namespace {

void prepare(QProcess &p, const QString &configHome, const QString &workDir, const QStringList &env)
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.remove(QStringLiteral("QUELLMAIL_PASSWORD"));
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    // The deleted-messages store too stays inside the test's folder.
    e.insert(QStringLiteral("XDG_DATA_HOME"), configHome + QStringLiteral("/data"));
    // Applied last, so a pair can override the folders set above. Only the first "=" splits:
    // "A=b=c" sets A to "b=c".
    for (const QString &kv : env)
        e.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
    p.setProcessEnvironment(e);
    p.setWorkingDirectory(workDir);
}

CliRun finish(QProcess &p)
{
    CliRun r;
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

} // namespace

CliRun runCli(const QString &program, const QStringList &args, const QString &configHome,
              const QString &workDir, const QByteArray &input, const QStringList &env,
              int timeoutMs)
{
    QProcess p;
    prepare(p, configHome, workDir, env);
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return {};
    if (!input.isEmpty())
        p.write(input);
    // A program that reads its input to the end would otherwise wait until the time limit.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return finish(p);
}

CliRun runCliInterrupted(const QString &program, const QStringList &args, const QString &configHome,
                         const QString &workDir, const std::function<bool()> &when, int signal,
                         int timeoutMs)
{
    QProcess p;
    prepare(p, configHome, workDir, {});
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return {};
    p.closeWriteChannel();
    QDeadlineTimer deadline(timeoutMs);
    QElapsedTimer sinceSignal;
    while (p.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        // The running timer doubles as the "signal sent" flag: once it is valid, when() is not
        // asked again and no second signal goes out.
        if (!sinceSignal.isValid() && when()) {
            ::kill(pid_t(p.processId()), signal);
            sinceSignal.start();
        }
        QTest::qWait(5);
    }
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    CliRun r = finish(p);
    if (sinceSignal.isValid())
        r.msAfterSignal = sinceSignal.elapsed();
    return r;
}
