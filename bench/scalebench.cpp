// The cleaning run and `quellmail-cli list` at scale, as a user meets them: the built
// quellmail-cli against a real Dovecot through the loopback latency proxy. 1,000, 10,000 and
// 70,000 messages (20% spam), RTT 0 and 50 ms: wall time, round trips, peak memory. Beside it
// the yardstick (a bare client with every command in flight) on the same mailboxes, its dry run
// and its whole clean (the floor under the program's: at scale the server's QUIT, which removes
// the files, takes most of a clean); a whole clean of 1,000 over pop3s at 50 ms against the
// yardstick over TLS; and a repeated clean of 10,000 kept messages with 20 new ones (a stored
// account, which remembers the messages judged clean), first run against second.
// Options: --small (1,000 only), --size N, --clean-only (no `list`), --repeated (that alone).
//
// Each program run is measured by a child of this program (scalebench --measure ...), so its
// peak memory is the run's own.
#include "benchmailbox.h"
#include "dovecotfixture.h"
#include "latencyproxy.h"
#include "yardstick.h"

#include "platform/machinekey.h"
#include "settings/accounts.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>

#include <sys/resource.h>

namespace {

const QString kPassword = QStringLiteral("bench-pass");

bool isSpam(int i)
{
    return i % 5 == 0;
}

// Runs the program given and prints "MEASURE wall_ms peak_kib exit_code", then its output.
int measure(const QStringList &command)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    p.start(command.value(0), command.mid(1));
    p.waitForFinished(-1);
    const qint64 wall = clock.elapsed();
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    QTextStream out(stdout);
    out << "MEASURE " << wall << ' ' << usage.ru_maxrss << ' '
        << (p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1) << '\n';
    out << p.readAll();
    return 0;
}

struct Measured
{
    bool ran = false;
    qint64 wallMs = 0;
    qint64 peakKib = 0;
    int exitCode = -1;
    QByteArray output;
};

class Bench
{
public:
    QTextStream out{stdout};
    QString cli = QStringLiteral(QUELL_CLI_PATH);
    QTemporaryDir home;
    QString listPath;
    bool cliHasNoCopy = false;

    Measured run(const QStringList &args, int timeoutMs = 900000)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QUELLMAIL_PASSWORD"), kPassword);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(home.path());
        p.start(QCoreApplication::applicationFilePath(),
                QStringList{QStringLiteral("--measure"), cli} + args);
        Measured m;
        if (!p.waitForFinished(timeoutMs)) {
            p.kill();
            p.waitForFinished();
            return m;
        }
        const QByteArray all = p.readAll();
        const qsizetype nl = all.indexOf('\n');
        const QList<QByteArray> f = all.left(nl).split(' ');
        if (f.value(0) != "MEASURE")
            return m;
        m.ran = true;
        m.wallMs = f.value(1).toLongLong();
        m.peakKib = f.value(2).toLongLong();
        m.exitCode = f.value(3).toInt();
        m.output = all.mid(nl + 1);
        return m;
    }
};

// "You have 0 new msg(s) of 65535": the count the run reported.
QString reportedCount(const QByteArray &output)
{
    static const QRegularExpression re(QStringLiteral("new msg\\(s\\) of (\\d+)"));
    const QRegularExpressionMatch m = re.match(QString::fromLocal8Bit(output));
    return m.hasMatch() ? m.captured(1) : QStringLiteral("?");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.value(0) == QLatin1String("--measure"))
        return measure(args.mid(1));

    Bench b;
    QTextStream &out = b.out;
    QList<int> sizes{1000, 10000, 70000};
    if (args.contains(QStringLiteral("--small")))
        sizes = {1000};
    // --size N: that size alone (for a profile of one size).
    if (const int at = int(args.indexOf(QStringLiteral("--size"))); at >= 0)
        sizes = {args.value(at + 1).toInt()};
    // --clean-only: without `list` (a build whose list waits one round trip per message).
    const bool cleanOnly = args.contains(QStringLiteral("--clean-only"));
    // --repeated: the repeated clean alone.
    const bool repeatedOnly = args.contains(QStringLiteral("--repeated"));
    if (repeatedOnly)
        sizes.clear();
    QDir().mkpath(b.home.filePath(QStringLiteral("config")));
    b.listPath = b.home.filePath(QStringLiteral("Spamers.txt"));
    {
        QFile list(b.listPath);
        if (!list.open(QIODevice::WriteOnly))
            return 1;
        list.write("bulk-sender.example\r\n*vip@bulk-sender.example\r\nnobody@nowhere.example\r\n");
    }
    {
        const Measured help = b.run({QStringLiteral("clean"), QStringLiteral("--help")});
        b.cliHasNoCopy = help.output.contains("--no-copy");
    }

    // Plain POP3 on the proxied port: the proxy counts round trips only in clear text.
    DovecotFixture::Options options;
    options.extraConfig = "protocol pop3 {\n  ssl = no\n}\n";
    DovecotFixture dovecot(options);
    DovecotFixture tlsDovecot;
    QElapsedTimer setup;
    setup.start();
    // One mailbox per size that only the reading runs see; each clean gets a copy of it.
    for (const int n : sizes) {
        const QString keep = QStringLiteral("keep%1").arg(n);
        dovecot.addUser(keep, kPassword);
        for (int i = 1; i <= n; ++i)
            dovecot.addMessage(keep, BenchMailbox::message(i, isSpam(i)));
        for (const int rtt : {0, 50}) {
            dovecot.addUser(QStringLiteral("clean%1_%2").arg(n).arg(rtt), kPassword);
            dovecot.addUser(QStringLiteral("yard%1_%2").arg(n).arg(rtt), kPassword);
        }
    }
    dovecot.addUser(QStringLiteral("repeat"), kPassword);
    for (int i = 1; i <= 10000; ++i)
        dovecot.addMessage(QStringLiteral("repeat"), BenchMailbox::message(i, false));
    for (const QString &user : {QStringLiteral("tlscli"), QStringLiteral("tlsyard")}) {
        tlsDovecot.addUser(user, kPassword);
        for (int i = 1; i <= 1000; ++i)
            tlsDovecot.addMessage(user, BenchMailbox::message(i, isSpam(i)));
    }
    QString error;
    if (!dovecot.start(&error) || !tlsDovecot.start(&error)) {
        out << "scalebench: Dovecot did not start: " << error << "\n";
        return 1;
    }
    auto yardstick = [&](const QString &user, quint16 port, bool dryRun, bool tls = false) {
        YardstickTarget t;
        t.host = dovecot.host();
        t.port = port;
        t.tls = tls;
        t.caFile = tlsDovecot.certificatePath();
        t.user = user;
        t.password = kPassword;
        t.dryRun = dryRun;
        return runYardstick(t, BenchMailbox::headerIsSpam);
    };
    // Dovecot indexes a maildir at its first login; the copies take the index along.
    for (const int n : sizes) {
        const QString keep = QStringLiteral("keep%1").arg(n);
        yardstick(keep, dovecot.port(), true);
        for (const int rtt : {0, 50}) {
            for (const QString &user : {QStringLiteral("clean%1_%2").arg(n).arg(rtt),
                                        QStringLiteral("yard%1_%2").arg(n).arg(rtt)}) {
                QProcess::execute(QStringLiteral("cp"),
                                  {QStringLiteral("-a"),
                                   dovecot.maildir(keep) + QStringLiteral("/."),
                                   dovecot.maildir(user)});
                yardstick(user, dovecot.port(), true);
            }
        }
    }
    yardstick(QStringLiteral("repeat"), dovecot.port(), true);
    yardstick(QStringLiteral("tlscli"), tlsDovecot.tlsPort(), true, true);
    yardstick(QStringLiteral("tlsyard"), tlsDovecot.tlsPort(), true, true);
    out << "scalebench: mailboxes ready in " << setup.elapsed() / 1000 << " s; quellmail-cli "
        << (b.cliHasNoCopy ? "with --no-copy" : "(no copy step)") << "\n";

    const QStringList copyOption =
        b.cliHasNoCopy ? QStringList{QStringLiteral("--no-copy")} : QStringList{};
    auto hostArgs = [&](const LatencyProxy &proxy, const QString &user) {
        return QStringList{QStringLiteral("--host"),
                           QStringLiteral("127.0.0.1:%1").arg(proxy.port()),
                           QStringLiteral("--user"), user};
    };

    out << "\n     N  RTT ms  what            wall ms  round trips  peak MiB  result\n";
    out.flush();
    int failures = 0;
    QMap<QString, qint64> wall;
    for (const int n : sizes) {
        for (const int rtt : {0, 50}) {
            const QString keep = QStringLiteral("keep%1").arg(n);
            auto line = [&](const QString &what, qint64 ms, int trips, double mib,
                            const QString &result) {
                wall.insert(QStringLiteral("%1/%2/%3").arg(what).arg(n).arg(rtt), ms);
                out << QStringLiteral("%1  %2  %3  %4  %5  %6  %7\n")
                           .arg(n, 6)
                           .arg(rtt, 6)
                           .arg(what, -14)
                           .arg(ms, 7)
                           .arg(trips, 11)
                           .arg(mib, 8, 'f', 1)
                           .arg(result);
                out.flush();
            };
            // The yardstick's dry run: every TOP in flight.
            {
                LatencyProxy proxy(dovecot.host(), dovecot.port(), rtt);
                proxy.start();
                const YardstickResult y = yardstick(keep, proxy.port(), true);
                line(QStringLiteral("yardstick dry"), y.wallMs, proxy.roundTrips(), 0,
                     y.ok ? QStringLiteral("%1 headers").arg(y.messages) : y.error);
            }
            auto cli = [&](const QString &what, const QString &user, QStringList args) {
                if (what == QLatin1String("list") && cleanOnly)
                    return;
                // A lockstep `list` waits one round trip per message: skipped where that
                // alone would take more than two minutes.
                if (what == QLatin1String("list") && rtt > 0 && n * rtt > 120000 &&
                    wall.value(QStringLiteral("list/1000/%1").arg(rtt)) > 1000 * rtt / 2) {
                    out << QStringLiteral("%1  %2  %3  skipped: the list at 1,000 took %4 ms, "
                                          "one round trip per message\n")
                               .arg(n, 6)
                               .arg(rtt, 6)
                               .arg(what, -14)
                               .arg(wall.value(QStringLiteral("list/1000/%1").arg(rtt)));
                    return;
                }
                LatencyProxy proxy(dovecot.host(), dovecot.port(), rtt);
                proxy.start();
                const Measured m = b.run(args + hostArgs(proxy, user));
                QString result;
                if (!m.ran) {
                    result = QStringLiteral("DID NOT FINISH");
                    ++failures;
                } else if (what == QLatin1String("list")) {
                    const int lines = int(m.output.count('\n'));
                    result = QStringLiteral("exit %1, %2 lines").arg(m.exitCode).arg(lines);
                    if (lines != n)
                        result += QStringLiteral("  WRONG: %1 messages").arg(n);
                } else {
                    const int left = int(dovecot.messages(user).size());
                    result = QStringLiteral("exit %1, counted %2, %3 left")
                                 .arg(m.exitCode)
                                 .arg(reportedCount(m.output))
                                 .arg(left);
                    const int wantLeft = what == QLatin1String("clean") ? n - n / 5 : n;
                    if (left != wantLeft)
                        result += QStringLiteral("  WRONG: %1 should be left").arg(wantLeft);
                }
                line(what, m.wallMs, proxy.roundTrips(), m.peakKib / 1024.0, result);
            };
            cli(QStringLiteral("list"), keep, {QStringLiteral("list")});
            cli(QStringLiteral("dry run"), keep,
                QStringList{QStringLiteral("clean"), QStringLiteral("--dry-run"),
                            QStringLiteral("--list"), b.listPath});
            // The yardstick's whole clean: what the server itself takes to delete (its QUIT
            // removes the files), the floor under the program's clean.
            {
                const QString user = QStringLiteral("yard%1_%2").arg(n).arg(rtt);
                LatencyProxy proxy(dovecot.host(), dovecot.port(), rtt);
                proxy.start();
                const YardstickResult y = yardstick(user, proxy.port(), false);
                line(QStringLiteral("yardstick cln"), y.wallMs, proxy.roundTrips(), 0,
                     y.ok ? QStringLiteral("%1 deleted").arg(y.deleted) : y.error);
            }
            cli(QStringLiteral("clean"), QStringLiteral("clean%1_%2").arg(n).arg(rtt),
                QStringList{QStringLiteral("clean"), QStringLiteral("--list"), b.listPath} +
                    copyOption);
            const qint64 list = wall.value(QStringLiteral("list/%1/%2").arg(n).arg(rtt));
            const qint64 dry = wall.value(QStringLiteral("dry run/%1/%2").arg(n).arg(rtt));
            if (list > 0 && dry > 0) {
                const double ratio = double(list) / double(dry);
                out << QStringLiteral("        list / dry run: %1 (target at most 1.3)\n")
                           .arg(ratio, 0, 'f', 2);
                if (ratio > 1.3)
                    ++failures;
            }
        }
    }

    // A whole clean of 1,000 over pop3s at 50 ms: the program against the yardstick, side by
    // side (TLS from the first byte, so the proxy counts no round trips).
    if (!repeatedOnly) {
        out << "\npop3s, RTT 50 ms, whole clean of 1,000 (20% spam):\n";
        LatencyProxy proxy(tlsDovecot.host(), tlsDovecot.tlsPort(), 50);
        proxy.setEncrypted(true);
        proxy.start();
        const YardstickResult y = yardstick(QStringLiteral("tlsyard"), proxy.port(), false, true);
        const Measured m =
            b.run(QStringList{QStringLiteral("clean"), QStringLiteral("--list"), b.listPath,
                              QStringLiteral("--host"),
                              QStringLiteral("pop3s://127.0.0.1:%1").arg(proxy.port()),
                              QStringLiteral("--user"), QStringLiteral("tlscli"),
                              QStringLiteral("--ca-file"), tlsDovecot.certificatePath()} +
                  copyOption);
        const int left = int(tlsDovecot.messages(QStringLiteral("tlscli")).size());
        out << QStringLiteral("  yardstick       %1 ms, %2 deleted\n")
                   .arg(y.wallMs)
                   .arg(y.ok ? QString::number(y.deleted) : y.error);
        out << QStringLiteral("  quellmail-cli   %1 ms (process start included), exit %2, %3 "
                              "left\n")
                   .arg(m.wallMs)
                   .arg(m.exitCode)
                   .arg(left);
        if (y.ok && y.wallMs > 0) {
            const double ratio = double(m.wallMs) / double(y.wallMs);
            out << QStringLiteral("  ratio %1 (target at most 1.15)\n").arg(ratio, 0, 'f', 2);
            if (ratio > 1.15)
                ++failures;
        }
    }

    // A mailbox kept on the server: 10,000 messages judged clean, then 20 new ones (5 spam).
    out << "\nRepeated clean, 10,000 kept + 20 new, RTT 50 ms:\n"
           "  run     wall ms  round trips  bytes read  result\n";
    // A stored account, as a user who cleans every few minutes has: its runs remember the
    // messages judged clean. One proxy for both runs, so the stored host stays the same.
    LatencyProxy repeatProxy(dovecot.host(), dovecot.port(), 50);
    repeatProxy.start();
    const QByteArray configHome = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(b.home.filePath(QStringLiteral("config"))));
    Accounts::saveAccount(QStringLiteral("repeat"),
                          {QStringLiteral("127.0.0.1:%1").arg(repeatProxy.port()),
                           QStringLiteral("repeat"), kPassword},
                          MachineKeyText());
    qputenv("XDG_CONFIG_HOME", configHome);
    for (const int runNo : {1, 2}) {
        if (runNo == 2) {
            for (int i = 1; i <= 20; ++i)
                dovecot.addMessage(QStringLiteral("repeat"),
                                   BenchMailbox::message(20000 + i, i % 4 == 0));
        }
        LatencyProxy &proxy = repeatProxy;
        proxy.reset();
        const Measured m =
            b.run(QStringList{QStringLiteral("clean"), QStringLiteral("--list"), b.listPath,
                              QStringLiteral("--account"), QStringLiteral("repeat")} +
                  copyOption);
        const int left = int(dovecot.messages(QStringLiteral("repeat")).size());
        out << QStringLiteral("  %1  %2  %3  %4  exit %5, counted %6, %7 left\n")
                   .arg(runNo == 1 ? QStringLiteral("first ") : QStringLiteral("second"))
                   .arg(m.wallMs, 7)
                   .arg(proxy.roundTrips(), 11)
                   .arg(proxy.bytesToClient(), 10)
                   .arg(m.exitCode)
                   .arg(reportedCount(m.output))
                   .arg(left);
        out.flush();
    }
    out << (failures ? "scalebench: targets MISSED or wrong results\n"
                     : "scalebench: all targets met\n");
    return failures ? 1 : 0;
}
