// Where a whole clean's time goes at 50 ms RTT, and how it compares with the yardstick (a bare
// client with every command in flight), measured side by side in one run:
//  - 1,000 messages (20% spam), whole cleans by quellmail-cli against the yardstick, in pairs
//    alternated, each run on a fresh copy of the mailbox: over pop3s with --no-copy and with
//    copies, over STLS against the yardstick in plain text, and at RTT 0 (what costs no round
//    trip: process start, list, TLS and the server's own work). A known host (the program
//    remembers its capabilities: each server and delay keeps one proxy port, warmed by one run
//    first) unless a series says first contact (the memory removed before each run). Each
//    figure is the median of the per-pair ratios, with their range.
//  - plain POP3 through the proxy (which follows the commands only in clear text): the round
//    trips each waits for, on first contact and as a known host, and the phases of an
//    in-process clean (first contact: connect and login, the count, the headers, the
//    deletions and QUIT) from the front end's texts.
// Usage: loginbench [--pairs N] [--baseline CLI] [--wire]   (default 7 pairs; --baseline:
// another build's quellmail-cli against the same yardstick, for before and after; --wire: the
// plain run's conversation with the time of each line)
#include "benchmailbox.h"
#include "cleantoend.h"
#include "dovecotfixture.h"
#include "latencyproxy.h"
#include "pairs.h"
#include "yardstick.h"

#include "filter/cleanrun.h"
#include "filter/cleanui.h"
#include "filter/spammerlist.h"
#include "pop3client.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>

namespace {

// The same password serves the master users, their copies, the yardstick, the CLI (through its
// environment) and the in-process clean.
const QString kPassword = QStringLiteral("bench-pass");
constexpr int kMessages = 1000;
constexpr int kRtt = 50;

// The phases of an in-process run, from the texts the front end is given.
class TimingUi : public CleanUi
{
public:
    // Must be started just before the clean: all the times below are milliseconds since that
    // moment, and -1 means the event was not seen.
    QElapsedTimer clock;
    qint64 counted = -1;     // "You have ..."
    qint64 firstHeader = -1; // the first header asked for
    qint64 lastHeader = -1;  // the last header judged
    qint64 done = -1;        // "Done. ..."
    // The latest value given to setProgressMaximum(); messageExamined() compares message numbers
    // with it to recognise the last one, so it has to be set before the last header is judged.
    int maximum = 0;

    void setStatus(const QString &text) override
    {
        if (text.startsWith(QLatin1String("You have")))
            counted = clock.elapsed();
        else if (text.startsWith(QLatin1String("Done.")))
            done = clock.elapsed();
    }
    void setTooltip(const QString &) override {}
    void setProgressMinimum(int) override {}
    void setProgressMaximum(int value) override { maximum = value; }
    void setProgressPosition(int value) override
    {
        if (value == 1)
            firstHeader = clock.elapsed();
    }
    void showError(const QString &) override {}
    void showMessage(const QString &) override {}
    bool confirm(const QString &) override { return true; }
    void clearSenders() override {}
    void recordSender(const QByteArray &, const QByteArray &) override {}
    void showSendersList() override {}
    void betweenMessages() override {}
    void messageExamined(int number, const MatchResult &, const QByteArray &) override
    {
        if (number == maximum)
            lastHeader = clock.elapsed();
    }
};

struct Cli
{
    QString program = QStringLiteral(QUELL_CLI_PATH);
    QTemporaryDir home;
    // Filled in by main(), which writes the list into home before the first run.
    QString listPath;

    // Wall time of one run, -1 when it did not finish or failed.
    qint64 run(const QStringList &args, int *exitCode) { return run(program, args, exitCode); }
    qint64 run(const QString &binary, const QStringList &args, int *exitCode,
               QByteArray *output = nullptr)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (output) {
            // The conversation with the time of each line, in ms since the program started.
            env.insert(QStringLiteral("QT_LOGGING_RULES"),
                       QStringLiteral("quellmail.pop3*.debug=true"));
            env.insert(QStringLiteral("QT_MESSAGE_PATTERN"),
                       QStringLiteral("%{time process} %{message}"));
        }
        env.insert(QStringLiteral("QUELLMAIL_PASSWORD"), kPassword);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(home.path());
        QElapsedTimer clock;
        clock.start();
        p.start(binary, args);
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
        const qint64 ms = clock.elapsed();
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        if (output)
            *output = p.readAll();
        return ms;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", data.filePath(QStringLiteral("config")).toLocal8Bit());
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const QStringList args = app.arguments();
    int runs = pairsFromArguments(args);
    // --wire: the plain run's conversation, each line with its time.
    const bool wire = args.contains(QStringLiteral("--wire"));
    QString baseline;
    if (const int i = int(args.indexOf(QStringLiteral("--baseline"))); i > 0)
        baseline = args.value(i + 1);

    Cli cli;
    QDir().mkpath(cli.home.filePath(QStringLiteral("config")));
    cli.listPath = cli.home.filePath(QStringLiteral("Spamers.txt"));
    {
        QFile list(cli.listPath);
        if (!list.open(QIODevice::WriteOnly))
            return 1;
        list.write("bulk-sender.example\r\n*vip@bulk-sender.example\r\nnobody@nowhere.example\r\n");
    }

    // TLS on its port; the plain port without STLS, so the proxy can follow the commands.
    DovecotFixture::Options plainOptions;
    plainOptions.extraConfig = "protocol pop3 {\n  ssl = no\n}\n";
    DovecotFixture plain(plainOptions);
    DovecotFixture tls;
    const QString master = QStringLiteral("master");
    for (DovecotFixture *d : {&plain, &tls}) {
        d->addUser(master, kPassword);
        for (int i = 1; i <= kMessages; ++i)
            d->addMessage(master, BenchMailbox::message(i, i % 5 == 0));
    }
    QString error;
    if (!plain.start(&error) || !tls.start(&error)) {
        out << "loginbench: Dovecot did not start: " << error << "\n";
        return 1;
    }
    auto yardstick = [&](DovecotFixture &d, const QString &user, quint16 port, bool dryRun) {
        YardstickTarget t;
        t.host = d.host();
        t.port = port;
        t.tls = &d == &tls;
        t.caFile = tls.certificatePath();
        t.user = user;
        t.password = kPassword;
        t.dryRun = dryRun;
        return runYardstick(t, BenchMailbox::headerIsSpam);
    };
    // Indexed once at a first login; every run cleans a copy that takes the index along.
    yardstick(plain, master, plain.port(), true);
    yardstick(tls, master, tls.tlsPort(), true);
    int copies = 0;
    auto freshCopy = [&](DovecotFixture &d) {
        const QString user = QStringLiteral("run%1").arg(++copies);
        d.addUser(user, kPassword);
        QProcess::execute(
            QStringLiteral("cp"),
            {QStringLiteral("-a"), d.maildir(master) + QStringLiteral("/."), d.maildir(user)});
        return user;
    };
    const int spam = kMessages / 5;
    auto cliArgs = [&](const QString &host, const QString &user) {
        return QStringList{QStringLiteral("clean"),
                           QStringLiteral("--list"),
                           cli.listPath,
                           QStringLiteral("--no-copy"),
                           QStringLiteral("--host"),
                           host,
                           QStringLiteral("--user"),
                           user,
                           QStringLiteral("--ca-file"),
                           tls.certificatePath()};
    };

    out << "loginbench: " << kMessages << " messages, " << spam << " spam, RTT " << kRtt << " ms, "
        << runs << " pairs each, program and yardstick alternated, each on a fresh copy\n";
    out.flush();
    int failures = 0;

    // Each server and delay has one proxy port, so a run finds the host as the last one left it:
    // a known host, unless its memory is removed first (a first contact).
    QHash<QString, quint16> proxyPorts;
    const QString memoryFile = cli.home.filePath(QStringLiteral("data/Quellmail/capabilities"));
    // One whole clean by quellmail-cli through a proxy at rtt: wall ms, or -1 when it was not
    // exact (exit 0 and every spam message gone, nothing else).
    auto cliClean = [&](const QString &binary, DovecotFixture &d, bool pop3s, int rtt,
                        const QStringList &extra, bool known = true) -> double {
        const QString user = freshCopy(d);
        if (!known)
            QFile::remove(memoryFile);
        LatencyProxy proxy(d.host(), pop3s ? d.tlsPort() : d.port(), rtt);
        proxy.setEncrypted(true);
        const QString portKey = QStringLiteral("%1 %2 %3").arg(d.port()).arg(pop3s).arg(rtt);
        proxy.setListenPort(proxyPorts.value(portKey, 0));
        proxy.start();
        proxyPorts.insert(portKey, proxy.port());
        const QString host =
            (pop3s ? QStringLiteral("pop3s://127.0.0.1:%1") : QStringLiteral("127.0.0.1:%1"))
                .arg(proxy.port());
        QStringList args = cliArgs(host, user);
        args.removeAll(QStringLiteral("--no-copy"));
        int exitCode = -1;
        const qint64 ms = cli.run(binary, args + extra, &exitCode);
        const int left = int(d.messages(user).size());
        if (ms < 0 || exitCode != 0 || left != kMessages - spam) {
            out << "  " << binary << " WRONG: exit " << exitCode << ", " << left << " left\n";
            return -1;
        }
        return double(ms);
    };
    auto yardClean = [&](DovecotFixture &d, bool tlsOn, int rtt) -> double {
        const QString user = freshCopy(d);
        LatencyProxy proxy(d.host(), tlsOn ? d.tlsPort() : d.port(), rtt);
        proxy.setEncrypted(tlsOn);
        proxy.start();
        const YardstickResult y = yardstick(d, user, proxy.port(), false);
        if (!y.ok || y.deleted != spam) {
            out << "  yardstick WRONG: " << y.error << " (" << y.deleted << " deleted)\n";
            return -1;
        }
        return double(y.wallMs);
    };
    const QStringList noCopy{QStringLiteral("--no-copy")};
    struct Series
    {
        QString what;
        double target; // 0: reported only
        Pairs pairs;
    };
    QList<Series> series;
    auto measure = [&](const QString &what, double target, const std::function<double()> &program,
                       const std::function<double()> &yard) {
        Series one{what, target, alternate(runs, program, yard, &failures)};
        out << "  " << one.what << ": " << one.pairs.text()
            << (target > 0 ? QStringLiteral(", target at most %1: %2")
                                 .arg(target, 0, 'f', 2)
                                 .arg(one.pairs.verdict(target))
                           : QString())
            << "\n";
        out.flush();
        series << one;
    };
    const QStringList rescan{QStringLiteral("--rescan")};
    // A known host: one run first, so the memory holds its capabilities.
    cliClean(cli.program, tls, true, kRtt, noCopy);
    cliClean(cli.program, tls, false, kRtt, noCopy);
    cliClean(cli.program, tls, true, 0, noCopy);
    out << "whole clean, quellmail-cli / yardstick (medians of per-pair ratios, range):\n";
    measure(
        QStringLiteral("pop3s 50 ms, --no-copy, known host / yardstick TLS"), 1.08,
        [&] { return cliClean(cli.program, tls, true, kRtt, noCopy); },
        [&] { return yardClean(tls, true, kRtt); });
    measure(
        QStringLiteral("pop3s 50 ms, copies on, known host (--rescan) / yardstick TLS"), 1.20,
        [&] { return cliClean(cli.program, tls, true, kRtt, rescan); },
        [&] { return yardClean(tls, true, kRtt); });
    measure(
        QStringLiteral("pop3s 50 ms, copies on, first contact / yardstick TLS"), 1.35,
        [&] { return cliClean(cli.program, tls, true, kRtt, {}, false); },
        [&] { return yardClean(tls, true, kRtt); });
    measure(
        QStringLiteral("STLS 50 ms, --no-copy, known host / yardstick plain"), 1.70,
        [&] { return cliClean(cli.program, tls, false, kRtt, noCopy); },
        [&] { return yardClean(plain, false, kRtt); });
    measure(
        QStringLiteral("pop3s RTT 0, --no-copy, known host / yardstick TLS"), 0,
        [&] { return cliClean(cli.program, tls, true, 0, noCopy); },
        [&] { return yardClean(tls, true, 0); });
    if (!baseline.isEmpty())
        measure(
            QStringLiteral("baseline pop3s 50 ms, --no-copy / yardstick TLS"), 0,
            [&] { return cliClean(baseline, tls, true, kRtt, noCopy); },
            [&] { return yardClean(tls, true, kRtt); });
    bool met = true;
    for (const Series &one : series)
        met = met && (one.target <= 0 || one.pairs.within(one.target));
    out.flush();

    // Plain through the proxy: round trips, and the phases of an in-process clean.
    {
        const QString user = freshCopy(plain);
        LatencyProxy proxy(plain.host(), plain.port(), kRtt);
        proxy.start();
        const YardstickResult y = yardstick(plain, user, proxy.port(), false);
        out << "plain, RTT " << kRtt << " ms:\n  yardstick            " << y.wallMs << " ms, "
            << proxy.roundTrips() << " round trips, " << proxy.commands() << " commands\n";
    }
    // The program twice on one proxy port: a first contact, then the known host (the wire).
    quint16 plainPort = 0;
    for (const QString &binary : {cli.program, cli.program, baseline}) {
        if (binary.isEmpty())
            continue;
        const bool first = plainPort == 0;
        if (first)
            QFile::remove(memoryFile);
        const QString user = freshCopy(plain);
        LatencyProxy proxy(plain.host(), plain.port(), kRtt);
        proxy.setListenPort(binary == baseline ? 0 : plainPort);
        proxy.start();
        if (binary != baseline)
            plainPort = proxy.port();
        int exitCode = -1;
        QByteArray conversation;
        const qint64 ms =
            cli.run(binary, cliArgs(QStringLiteral("127.0.0.1:%1").arg(proxy.port()), user),
                    &exitCode, wire && !first ? &conversation : nullptr);
        out << (binary == baseline ? "  baseline             "
                : first            ? "  quellmail-cli, first contact "
                                   : "  quellmail-cli, known host    ")
            << ms << " ms, " << proxy.roundTrips() << " round trips, " << proxy.commands()
            << " commands, exit " << exitCode << "\n";
        if (wire && !first) {
            // Runs of TOP, RETR and DELE lines folded into one line each, with their count.
            QByteArray last;
            int repeats = 0;
            auto flush = [&] {
                if (repeats > 0)
                    out << "      ... " << repeats << " more like it\n";
                repeats = 0;
            };
            for (const QByteArray &raw : conversation.split('\n')) {
                const QByteArray l = raw.trimmed();
                const qsizetype sp = l.indexOf(' ');
                const QByteArray text = l.mid(sp + 1);
                const qsizetype end = text.indexOf(' ', 2);
                const QByteArray kind = end < 0 ? text : text.left(end);
                if (!last.isEmpty() && kind == last &&
                    (kind == "> TOP" || kind == "> RETR" || kind == "> DELE" || kind == "< +OK")) {
                    ++repeats;
                    continue;
                }
                flush();
                last = kind;
                out << "    " << l << "\n";
            }
            flush();
        }
    }
    {
        const QString user = freshCopy(plain);
        LatencyProxy proxy(plain.host(), plain.port(), kRtt);
        proxy.start();
        SpammerList list;
        list.replaceAll({"bulk-sender.example", "*vip@bulk-sender.example"});
        Pop3Client client;
        TimingUi ui;
        CleanRun run(client.session(), ui);
        CleanAccount account;
        account.host = QStringLiteral("127.0.0.1:%1").arg(proxy.port());
        account.user = user;
        account.password = kPassword;
        CleanOptions options;
        options.keep.enabled = true;
        options.keep.copies = false;
        ui.clock.start();
        const CleanRun::Result result = cleanToEnd(run, account, list, options);
        const qint64 end = ui.clock.elapsed();
        out << "  in-process clean     " << end << " ms, " << proxy.roundTrips()
            << " round trips; phases (ms): connect, login and count " << ui.counted
            << ", to the first header " << ui.firstHeader - ui.counted << ", the headers "
            << ui.lastHeader - ui.firstHeader << ", deletions and QUIT " << ui.done - ui.lastHeader
            << (result == CleanRun::Result::Completed ? "" : "  (run did not complete)") << "\n";
        if (result != CleanRun::Result::Completed)
            ++failures;
    }
    out << (failures ? "loginbench: wrong results\n"
                     : (met ? "loginbench: targets met\n" : "loginbench: targets MISSED\n"));
    return failures ? 1 : 0;
}
