// The cleaning run and `quellmail-cli list` at scale, as a user meets them: the built
// quellmail-cli against a real Dovecot through the loopback latency proxy. 1,000, 10,000 and
// 70,000 messages (20% spam), RTT 0 and 50 ms, each measure in pairs alternated with its
// yardstick (--pairs N, default 7), the median of the per-pair ratios with their range:
//  - the dry run against the yardstick's (a bare client with every command in flight);
//  - the whole clean (--no-copy), each run on a fresh copy of the mailbox, against the
//    yardstick's whole clean (the floor under the program's: at scale the server's QUIT, which
//    removes the files, takes most of a clean); peak memory of the program's runs;
//  - `list` against the dry run.
// Then a repeated clean of 10,000 kept messages with 20 new ones (a stored account, which
// remembers the messages judged clean) and once more with nothing new: round trips; and a dry run
// with a 1,000,000-entry list against the same with the three-entry list: peak memory and time.
// pop3s against the yardstick over TLS: loginbench.
// Options: --small (1,000 only), --size N, --clean-only (no `list`), --repeated (that alone),
// --list-only (the 1,000,000-entry list alone), --pairs N.
//
// Each program run is measured by a child of this program (scalebench --measure ...), so its
// peak memory is the run's own.
#include "accountsteps.h"
#include "benchmailbox.h"
#include "dovecotfixture.h"
#include "latencyproxy.h"
#include "pairs.h"
#include "randomtext.h"
#include "yardstick.h"

#include "platform/machinekey.h"
#include "settings/accounts.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>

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

// A list of a million entries as a user's file grows to: addresses, domains and a tenth
// trusted entries, in the list's order as the program writes it, with the bench's three.
QByteArray millionEntryList()
{
    QRandomGenerator rng(4711);
    QList<QByteArray> entries{"bulk-sender.example", "*vip@bulk-sender.example",
                              "nobody@nowhere.example"};
    for (int i = 0; i < 1000000; ++i) {
        const int kind = rng.bounded(10);
        const QByteArray address = RandomText::word(rng, 3, 10) + "@" + RandomText::domain(rng);
        if (kind < 5)
            entries << address;
        else if (kind < 9)
            entries << RandomText::domain(rng);
        else
            entries << "*" + address;
    }
    // The list's collation: ASCII case folded, ties in byte order.
    std::stable_sort(entries.begin(), entries.end(), [](const QByteArray &a, const QByteArray &b) {
        const int folded = qstrnicmp(a.constData(), a.size(), b.constData(), b.size());
        return folded != 0 ? folded < 0 : a < b;
    });
    QByteArray text;
    for (const QByteArray &e : entries)
        text += e + "\r\n";
    return text;
}

double medianOf(QList<double> v)
{
    if (v.isEmpty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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
    const int pairs = pairsFromArguments(args);
    QList<int> sizes{1000, 10000, 70000};
    if (args.contains(QStringLiteral("--small")))
        sizes = {1000};
    // --size N: that size alone (for a profile of one size).
    if (const int at = int(args.indexOf(QStringLiteral("--size"))); at >= 0)
        sizes = {args.value(at + 1).toInt()};
    // --clean-only: without `list` (a build whose list waits one round trip per message).
    const bool cleanOnly = args.contains(QStringLiteral("--clean-only"));
    const bool repeatedOnly = args.contains(QStringLiteral("--repeated"));
    const bool listOnly = args.contains(QStringLiteral("--list-only"));
    if (repeatedOnly || listOnly)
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
    QElapsedTimer setup;
    setup.start();
    // One mailbox per size that only the reading runs see; each clean gets a copy of it.
    for (const int n : sizes) {
        const QString keep = QStringLiteral("keep%1").arg(n);
        dovecot.addUser(keep, kPassword);
        for (int i = 1; i <= n; ++i)
            dovecot.addMessage(keep, BenchMailbox::message(i, isSpam(i)));
    }
    if (!listOnly) {
        dovecot.addUser(QStringLiteral("repeat"), kPassword);
        for (int i = 1; i <= 10000; ++i)
            dovecot.addMessage(QStringLiteral("repeat"), BenchMailbox::message(i, false));
    }
    dovecot.addUser(QStringLiteral("listmem"), kPassword);
    for (int i = 1; i <= 1000; ++i)
        dovecot.addMessage(QStringLiteral("listmem"), BenchMailbox::message(i, isSpam(i)));
    QString error;
    if (!dovecot.start(&error)) {
        out << "scalebench: Dovecot did not start: " << error << "\n";
        return 1;
    }
    auto yardstick = [&](const QString &user, quint16 port, bool dryRun) {
        YardstickTarget t;
        t.host = dovecot.host();
        t.port = port;
        t.user = user;
        t.password = kPassword;
        t.dryRun = dryRun;
        return runYardstick(t, BenchMailbox::headerIsSpam);
    };
    // Dovecot indexes a maildir at its first login; the copies take the index along.
    for (const int n : sizes)
        yardstick(QStringLiteral("keep%1").arg(n), dovecot.port(), true);
    if (!listOnly)
        yardstick(QStringLiteral("repeat"), dovecot.port(), true);
    yardstick(QStringLiteral("listmem"), dovecot.port(), true);
    int copies = 0;
    auto freshCopy = [&](const QString &from) {
        const QString user = QStringLiteral("run%1").arg(++copies);
        dovecot.addUser(user, kPassword);
        QProcess::execute(QStringLiteral("cp"),
                          {QStringLiteral("-a"), dovecot.maildir(from) + QStringLiteral("/."),
                           dovecot.maildir(user)});
        return user;
    };
    out << "scalebench: mailboxes ready in " << setup.elapsed() / 1000 << " s; quellmail-cli "
        << (b.cliHasNoCopy ? "with --no-copy" : "(no copy step)") << "; " << pairs
        << " pairs alternated\n";

    const QStringList copyOption =
        b.cliHasNoCopy ? QStringList{QStringLiteral("--no-copy")} : QStringList{};
    auto hostArgs = [&](const LatencyProxy &proxy, const QString &user) {
        return QStringList{QStringLiteral("--host"),
                           QStringLiteral("127.0.0.1:%1").arg(proxy.port()),
                           QStringLiteral("--user"), user};
    };

    out.flush();
    int failures = 0;
    bool targetsMet = true;
    for (const int n : sizes) {
        for (const int rtt : {0, 50}) {
            const QString keep = QStringLiteral("keep%1").arg(n);
            int cliTrips = -1;
            int yardTrips = -1;
            QList<double> peaks;
            // A quellmail-cli run through a proxy at rtt: wall ms, or -1 when it was not exact.
            // One proxy port for the program's runs: after the first, a known host (its
            // capabilities remembered), as a user's every run but the first.
            quint16 cliPort = 0;
            auto cli = [&](const QString &what, const QString &user, const QStringList &args) {
                LatencyProxy proxy(dovecot.host(), dovecot.port(), rtt);
                proxy.setListenPort(cliPort);
                proxy.start();
                cliPort = proxy.port();
                const Measured m = b.run(args + hostArgs(proxy, user));
                cliTrips = proxy.roundTrips();
                if (!m.ran) {
                    out << "  " << what << " DID NOT FINISH\n";
                    return -1.0;
                }
                peaks << double(m.peakKib) / 1024.0;
                if (what == QLatin1String("list")) {
                    const int lines = int(m.output.count('\n'));
                    if (m.exitCode != 0 || lines != n) {
                        out << "  list WRONG: exit " << m.exitCode << ", " << lines << " lines for "
                            << n << " messages\n";
                        return -1.0;
                    }
                } else {
                    const int left = int(dovecot.messages(user).size());
                    const int wantLeft = what == QLatin1String("clean") ? n - n / 5 : n;
                    if (m.exitCode != 0 || left != wantLeft) {
                        out << "  " << what << " WRONG: exit " << m.exitCode << ", counted "
                            << reportedCount(m.output) << ", " << left << " left, " << wantLeft
                            << " should be\n";
                        return -1.0;
                    }
                }
                return double(m.wallMs);
            };
            auto yard = [&](const QString &user, bool dryRun) {
                LatencyProxy proxy(dovecot.host(), dovecot.port(), rtt);
                proxy.start();
                const YardstickResult y = yardstick(user, proxy.port(), dryRun);
                yardTrips = proxy.roundTrips();
                if (!y.ok || y.messages != n || (!dryRun && y.deleted != n / 5)) {
                    out << "  yardstick WRONG: " << y.error << ", " << y.deleted << " deleted\n";
                    return -1.0;
                }
                return double(y.wallMs);
            };
            auto line = [&](const QString &what, const Pairs &p, double target) {
                QString verdict;
                if (target > 0) {
                    verdict = QStringLiteral(", target at most %1: %2")
                                  .arg(target, 0, 'f', 2)
                                  .arg(p.verdict(target));
                    targetsMet = targetsMet && p.within(target);
                }
                out << QStringLiteral("%1  %2  %3  ").arg(n, 6).arg(rtt, 3).arg(what, -28)
                    << p.text()
                    << QStringLiteral("; round trips %1 against %2").arg(cliTrips).arg(yardTrips)
                    << verdict << "\n";
                out.flush();
            };
            const QStringList dryArgs{QStringLiteral("clean"), QStringLiteral("--dry-run"),
                                      QStringLiteral("--list"), b.listPath};
            line(QStringLiteral("dry run / yardstick dry"),
                 alternate(
                     pairs, [&] { return cli(QStringLiteral("dry run"), keep, dryArgs); },
                     [&] { return yard(keep, true); }, &failures),
                 0);
            peaks.clear();
            const QStringList cleanArgs =
                QStringList{QStringLiteral("clean"), QStringLiteral("--list"), b.listPath} +
                copyOption;
            line(QStringLiteral("clean / yardstick clean"),
                 alternate(
                     pairs,
                     [&] { return cli(QStringLiteral("clean"), freshCopy(keep), cleanArgs); },
                     [&] { return yard(freshCopy(keep), false); }, &failures),
                 n == 70000 && rtt == 50 ? 1.20 : 0);
            out << QStringLiteral("%1  %2  %3  %4 MiB (median of the clean runs)\n")
                       .arg(n, 6)
                       .arg(rtt, 3)
                       .arg(QStringLiteral("peak memory"), -28)
                       .arg(medianOf(peaks), 0, 'f', 1);
            if (cleanOnly)
                continue;
            // A lockstep `list` waits one round trip per message: left out where that alone
            // would take more than two minutes.
            if (rtt > 0 && n * rtt > 120000) {
                out << QStringLiteral("%1  %2  list: left out at this size and RTT\n")
                           .arg(n, 6)
                           .arg(rtt, 3);
                continue;
            }
            yardTrips = -1;
            const Pairs listPairs = alternate(
                pairs, [&] { return cli(QStringLiteral("list"), keep, {QStringLiteral("list")}); },
                [&] {
                    const double ms = cli(QStringLiteral("dry run"), keep, dryArgs);
                    yardTrips = cliTrips;
                    return ms;
                },
                &failures);
            line(QStringLiteral("list / dry run"), listPairs, 1.3);
        }
    }

    if (!listOnly) {
        // A mailbox kept on the server: 10,000 messages judged clean, then 20 new ones (5 spam).
        out << "\nRepeated clean, 10,000 kept + 20 new, then nothing new, RTT 50 ms:\n"
               "  run     wall ms  round trips  bytes read  result\n";
        // A stored account, as a user who cleans every few minutes has: its runs remember the
        // messages judged clean. One proxy for both runs, so the stored host stays the same.
        LatencyProxy repeatProxy(dovecot.host(), dovecot.port(), 50);
        repeatProxy.start();
        const QByteArray configHome = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(b.home.filePath(QStringLiteral("config"))));
        saveAccountNow(QStringLiteral("repeat"),
                       {QStringLiteral("127.0.0.1:%1").arg(repeatProxy.port()),
                        QStringLiteral("repeat"), kPassword},
                       machineKeyText());
        qputenv("XDG_CONFIG_HOME", configHome);
        int noOpTrips = -1;
        // The third run finds the mailbox as the second left it: nothing new, nothing to do.
        for (const int runNo : {1, 2, 3}) {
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
            const int wantLeft = runNo == 1 ? 10000 : 10015;
            if (left != wantLeft || m.exitCode != 0)
                ++failures;
            if (runNo == 3)
                noOpTrips = proxy.roundTrips();
            out << QStringLiteral("  %1  %2  %3  %4  exit %5, counted %6, %7 left%8\n")
                       .arg(runNo == 1   ? QStringLiteral("first ")
                            : runNo == 2 ? QStringLiteral("second")
                                         : QStringLiteral("no-op "))
                       .arg(m.wallMs, 7)
                       .arg(proxy.roundTrips(), 11)
                       .arg(proxy.bytesToClient(), 10)
                       .arg(m.exitCode)
                       .arg(reportedCount(m.output))
                       .arg(left)
                       .arg(left == wantLeft ? QString() : QStringLiteral("  WRONG"));
            out.flush();
        }
        // Round trips are counted, not timed.
        // The proxy counts the waits for answers to commands; the TCP connection and the
        // greeting come before any command.
        const int noOpAll = noOpTrips + 2;
        out << "  no-op run: " << noOpTrips
            << " waits for commands + connection and greeting = " << noOpAll
            << " round trips, target at most 6: "
            << (noOpTrips >= 0 && noOpAll <= 6 ? "met" : "MISSED") << "\n";
        targetsMet = targetsMet && noOpTrips >= 0 && noOpAll <= 6;
    }

    if (!repeatedOnly) {
        // The whole process with a 1,000,000-entry list, against the same run with the
        // three-entry list (the time it takes to read and build the list is the difference).
        const QString bigList = b.home.filePath(QStringLiteral("Million.txt"));
        {
            QFile f(bigList);
            if (!f.open(QIODevice::WriteOnly))
                return 1;
            f.write(millionEntryList());
        }
        out << "\n1,000,000-entry list (" << QFileInfo(bigList).size() / 1024 / 1024
            << " MiB), dry run of 1,000 messages at RTT 0:\n";
        QList<double> bigPeaks;
        QList<double> smallPeaks;
        auto dry = [&](const QString &path, QList<double> *peaksOut) {
            LatencyProxy proxy(dovecot.host(), dovecot.port(), 0);
            proxy.start();
            const Measured m = b.run({QStringLiteral("clean"), QStringLiteral("--dry-run"),
                                      QStringLiteral("--list"), path, QStringLiteral("--host"),
                                      QStringLiteral("127.0.0.1:%1").arg(proxy.port()),
                                      QStringLiteral("--user"), QStringLiteral("listmem")});
            if (!m.ran || m.exitCode != 0 || reportedCount(m.output) != QLatin1String("1000")) {
                out << "  WRONG: exit " << m.exitCode << ", counted " << reportedCount(m.output)
                    << "\n";
                return -1.0;
            }
            *peaksOut << double(m.peakKib) / 1024.0;
            return double(m.wallMs);
        };
        const Pairs p = alternate(
            pairs, [&] { return dry(bigList, &bigPeaks); },
            [&] { return dry(b.listPath, &smallPeaks); }, &failures);
        const double peak = medianOf(bigPeaks);
        out << "  time, million / three entries: " << p.text() << "\n"
            << QStringLiteral("  whole process peak: %1 MiB (%2-%3) against %4 MiB; target at "
                              "most 150 MiB: %5\n")
                   .arg(peak, 0, 'f', 1)
                   .arg(bigPeaks.isEmpty() ? 0
                                           : *std::min_element(bigPeaks.begin(), bigPeaks.end()),
                        0, 'f', 1)
                   .arg(bigPeaks.isEmpty() ? 0
                                           : *std::max_element(bigPeaks.begin(), bigPeaks.end()),
                        0, 'f', 1)
                   .arg(medianOf(smallPeaks), 0, 'f', 1)
                   .arg(peak > 0 && peak <= 150 ? QStringLiteral("met") : QStringLiteral("MISSED"));
        targetsMet = targetsMet && peak > 0 && peak <= 150;
    }
    out << (failures
                ? "scalebench: WRONG RESULTS\n"
                : (targetsMet ? "scalebench: all targets met\n" : "scalebench: targets MISSED\n"));
    return failures ? 1 : 0;
}
