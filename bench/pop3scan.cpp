// Header scan of a whole mailbox ("TOP n 0" for every message) through a real Dovecot and the
// loopback latency proxy: pipelined against lockstep, N = 1000 and 10000, RTT 0 and 50 ms, each
// in pairs alternated with the yardstick's dry run (--pairs N, default 7; lockstep at 50 ms, a
// minute a run, once). Prints the median of the per-pair ratios with their range, peak memory
// and the round trips the client waited for.
//
// Each measurement runs in a child process of its own (pop3scan --child ...), so its peak
// memory (VmHWM) is its own and comparable across N.
#include "dovecotfixture.h"
#include "latencyproxy.h"
#include "pairs.h"
#include "stallmeter.h"
#include "yardstick.h"

#include "pop3client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTextStream>

namespace {

const QString kPassword = QStringLiteral("bench-pass");

// Builds message i from its number alone, so a mailbox has the same content on every run. Lines
// end in CRLF, and the Received fields fold onto lines that start with a tab.
QByteArray message(int i)
{
    const QByteArray n = QByteArray::number(i);
    QByteArray m = "Return-Path: <sender" + n + "@example.org>\r\n";
    for (int hop = 0; hop < 3; ++hop)
        m += "Received: from relay" + QByteArray::number(hop) +
             ".example (relay.example [192.0.2.1])\r\n\tby mx.local with ESMTPS id Q" + n +
             "\r\n\tfor <me@local>; Tue, 22 Dec 2026 04:00:00 +0000\r\n";
    // The empty line at the end closes the header block. What follows is body, which "TOP n 0"
    // leaves out, so it adds to the stored size but not to the bytes scanned.
    m += "From: Sender " + n + " <sender" + n +
         "@example.org>\r\nTo: me@local\r\nSubject: "
         "Message number " +
         n + "\r\nMessage-ID: <" + n +
         "@relay.example>\r\n"
         "Date: Tue, 22 Dec 2026 04:00:00 +0000\r\nContent-Type: text/plain\r\n\r\n";
    for (int line = 0; line < 30; ++line)
        m += "Body text of the message, line " + QByteArray::number(line) + ".\r\n";
    return m;
}

// One scan; prints "RESULT wall_ms round_trips commands hwm_kb rss_growth_kb headers bytes".
int child(const QStringList &args)
{
    // The arguments are positional and must keep the order in which runChild passes them: host,
    // port, user, RTT, mode, deleteEvery. A missing number reads as 0, and any mode other than
    // "pipelined" means lockstep.
    const QString host = args.value(0);
    const quint16 port = quint16(args.value(1).toUInt());
    const QString user = args.value(2);
    const int rtt = args.value(3).toInt();
    const bool pipelined = args.value(4) == QLatin1String("pipelined");
    const int deleteEvery = args.value(5).toInt(); // 0: scan only
    QTextStream out(stdout);

    // The proxy lives in this child, so its round trip and command counts belong to this one scan.
    LatencyProxy proxy(host, port, rtt);
    QString error;
    if (!proxy.start(&error)) {
        out << "ERROR proxy: " << error << "\n";
        return 1;
    }
    // Taken once the proxy is running and before the client exists, so the growth printed at the
    // end leaves out what was already resident.
    const qint64 rssBefore = processStatusKb("VmRSS:");
    Pop3Client client;
    client.Host = QStringLiteral("127.0.0.1:%1").arg(proxy.port());
    client.UserId = user;
    client.Passwd = kPassword;
    client.setPipeliningAllowed(pipelined);
    client.setTimeout(120000);

    QElapsedTimer clock;
    clock.start();
    int headers = 0;
    qint64 bytes = 0;
    // Failures arrive in two ways: as the client's Failed flag or Login's return value, and as a
    // thrown Pop3Error. Both end in an ERROR line and exit code 1, so the parent sees one form of
    // failure.
    try {
        client.Connect();
        if (client.Failed || !client.Login()) {
            out << "ERROR login: " << client.lastError().message << "\n";
            return 1;
        }
        client.CountNewMessages();
        const int count = client.MsgCount;
        // POP3 numbers messages from 1, and a deletion does not renumber the others within the
        // session, so i stays valid after DeleteMessage.
        for (int i = 1; i <= count; ++i) {
            const QByteArray h = client.RetrieveHeader(i);
            // A result of three bytes or fewer is not counted as a header, though its bytes are
            // added. The parent compares this count with the mailbox size, so a single short
            // answer fails a scan of the main table.
            if (h.size() > 3)
                ++headers;
            bytes += h.size();
            // The test for > 0 also keeps the modulo from dividing by zero. With deleteEvery = 5
            // and 1000 messages, i = 5, 10, ... 1000 gives 200 deletions.
            if (deleteEvery > 0 && i % deleteEvery == 0)
                client.DeleteMessage(i);
        }
        // The server removes messages marked by DELE only at QUIT, so a failure here would mean
        // the deletions may not have happened. It also falls inside the measured time, as do
        // connecting and logging in.
        client.Quit();
        if (client.Failed) {
            out << "ERROR quit: " << client.lastError().message << "\n";
            return 1;
        }
    } catch (const Pop3Error &e) {
        out << "ERROR " << e.message << "\n";
        return 1;
    }
    const qint64 wall = clock.elapsed();
    // The parent splits this line at single spaces and reads it by position: 1 wall time, 2 round
    // trips, 3 commands, 4 peak memory, 5 growth, 6 headers. A field added or moved here must be
    // changed there too.
    out << "RESULT " << wall << ' ' << proxy.roundTrips() << ' ' << proxy.commands() << ' '
        << processStatusKb("VmHWM:") << ' ' << (processStatusKb("VmRSS:") - rssBefore) << ' '
        << headers << ' ' << bytes << "\n";
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    // This must come before the fixture is set up: the child is the same executable and uses the
    // Dovecot its parent has already started.
    if (args.value(0) == QLatin1String("--child"))
        return child(args.mid(1));

    QTextStream out(stdout);
    // Plain POP3 on the proxied port: the proxy counts round trips only in clear text.
    DovecotFixture::Options options;
    options.extraConfig = "protocol pop3 {\n  ssl = no\n}\n";
    DovecotFixture dovecot(options);
    const QList<int> sizes{1000, 10000};
    // Mailboxes for the scans, and two of 1000 for the runs that delete every fifth message.
    const QList<QPair<QString, int>> boxes{{QStringLiteral("scan1000"), 1000},
                                           {QStringLiteral("scan10000"), 10000},
                                           {QStringLiteral("dele0"), 1000},
                                           {QStringLiteral("dele50"), 1000}};
    for (const auto &[user, n] : boxes) {
        if (!dovecot.addUser(user, kPassword)) {
            out << "pop3scan: cannot add user\n";
            return 1;
        }
        for (int i = 1; i <= n; ++i) {
            if (!dovecot.addMessage(user, message(i))) {
                out << "pop3scan: cannot store message " << i << "\n";
                return 1;
            }
        }
    }
    QString error;
    if (!dovecot.start(&error)) {
        out << "pop3scan: Dovecot did not start: " << error << "\n";
        return 1;
    }

    // Runs one scan in a child process and waits for it without a time limit. Returns true only
    // for a RESULT line; *line is set in every case, to that line, the ERROR line or a text of its
    // own, so callers can print it.
    auto runChild = [&](const QString &user, int rtt, bool pipelined, QString *line,
                        int deleteEvery = 0) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--child"), dovecot.host(), QString::number(dovecot.port()), user,
                 QString::number(rtt),
                 pipelined ? QStringLiteral("pipelined") : QStringLiteral("lockstep"),
                 QString::number(deleteEvery)});
        p.waitForFinished(-1);
        const QList<QByteArray> lines = p.readAll().split('\n');
        // The child's stdout and stderr are merged, so other output may stand before the result.
        // The first line with a known prefix decides.
        for (const QByteArray &l : lines) {
            if (l.startsWith("RESULT ") || l.startsWith("ERROR")) {
                *line = QString::fromLocal8Bit(l);
                return l.startsWith("RESULT ");
            }
        }
        *line = QStringLiteral("ERROR no result");
        return false;
    };

    // Warm-up: Dovecot indexes each maildir at its first login.
    for (int n : sizes) {
        QString line;
        // The outcome is ignored: this run is there for the login, and a real failure shows up
        // again in the measured runs.
        runChild(QStringLiteral("scan%1").arg(n), 0, true, &line);
    }

    const int pairs = pairsFromArguments(args);
    out << "pop3scan: TOP n 0 for every message, Dovecot through the latency proxy; the scan / "
           "the yardstick's dry run, "
        << pairs << " pairs alternated (lockstep at 50 ms: one run)\n";
    out << "     N  RTT ms  mode        round trips  commands  VmHWM KiB  RSS growth KiB  headers"
           "  wall ms: scan / yardstick\n";
    out.flush();
    int failures = 0;
    // Both maps are keyed "N/RTT/pipelined", with the flag written as 1 or 0: "1000/50/0" is the
    // lockstep run at 50 ms. The summary at the end looks its figures up by these texts.
    QMap<QString, qint64> wall;
    QMap<QString, int> tripsOf;
    for (int n : sizes) {
        for (int rtt : {0, 50}) {
            for (bool pipelined : {true, false}) {
                // At 10000 messages and 50 ms, one round trip each comes to 10000 * 50 / 1000 =
                // 500 s, so that combination is reported and left out.
                if (!pipelined && rtt > 0 && n > 1000) {
                    out << QStringLiteral("%1  %2  %3  skipped: about %4 s at one round trip "
                                          "per message\n")
                               .arg(n, 6)
                               .arg(rtt, 6)
                               .arg(QStringLiteral("lockstep "), -10)
                               .arg(n * rtt / 1000);
                    continue;
                }
                // Declared outside the lambda so that it outlives the runs. It holds the fields of
                // the latest scan that gave a RESULT line, so the round trips, commands and memory
                // in the table are from that one run, while the times cover all pairs.
                QStringList f;
                auto scan = [&]() -> double {
                    QString line;
                    // A negative figure is the sign of failure that alternate understands: it
                    // drops the pair and counts it.
                    if (!runChild(QStringLiteral("scan%1").arg(n), rtt, pipelined, &line)) {
                        out << "pop3scan: " << line << "\n";
                        return -1;
                    }
                    f = line.split(QLatin1Char(' '));
                    if (f.value(6).toInt() != n) {
                        out << "pop3scan: FAIL only " << f.value(6) << " of " << n << " headers\n";
                        return -1;
                    }
                    return f.value(1).toDouble();
                };
                // The yardstick runs in this process, through a new proxy at the same RTT as the
                // scan, so both meet the same delay. Only its wall time is used.
                auto yard = [&]() -> double {
                    LatencyProxy proxy(dovecot.host(), dovecot.port(), rtt);
                    proxy.start();
                    YardstickTarget t;
                    t.host = dovecot.host();
                    t.port = proxy.port();
                    t.user = QStringLiteral("scan%1").arg(n);
                    t.password = kPassword;
                    t.dryRun = true;
                    const YardstickResult y =
                        runYardstick(t, [](const QByteArray &) { return false; });
                    // A yardstick that saw a different number of messages did different work; -1
                    // keeps its time out of the ratios.
                    return y.ok && y.messages == n ? double(y.wallMs) : -1.0;
                };
                // One round trip per message at 50 ms: a single run, no yardstick beside it.
                const bool single = !pipelined && rtt > 0;
                QString times;
                if (single) {
                    const double ms = scan();
                    // A single run does not go through alternate, so its failure has to be counted
                    // here.
                    if (ms < 0)
                        ++failures;
                    times = QStringLiteral("%1 (one run)").arg(ms, 0, 'f', 0);
                    wall.insert(QStringLiteral("%1/%2/%3").arg(n).arg(rtt).arg(pipelined),
                                qint64(ms));
                } else {
                    const Pairs p = alternate(pairs, scan, yard, &failures);
                    times = p.text();
                    wall.insert(QStringLiteral("%1/%2/%3").arg(n).arg(rtt).arg(pipelined),
                                qint64(p.programMedian()));
                }
                // Still empty when no scan gave a RESULT line. There is nothing to print then, and
                // the failures are already counted.
                if (f.isEmpty())
                    continue;
                const int trips = f.value(2).toInt();
                tripsOf.insert(QStringLiteral("%1/%2/%3").arg(n).arg(rtt).arg(pipelined), trips);
                out << QStringLiteral("%1  %2  %3  %4  %5  %6  %7  %8  %9\n")
                           .arg(n, 6)
                           .arg(rtt, 6)
                           .arg(pipelined ? QStringLiteral("pipelined")
                                          : QStringLiteral("lockstep"),
                                -10)
                           .arg(trips, 11)
                           .arg(f.value(3), 8)
                           .arg(f.value(4), 9)
                           .arg(f.value(5), 14)
                           .arg(f.value(6), 7)
                           .arg(times);
                out.flush();
                // The limit barely grows with the mailbox: 11 round trips for 1000 messages and 20
                // for 10000. Waiting once per message would exceed it at once.
                if (pipelined && trips > 10 + n / 1000) {
                    out << "pop3scan: FAIL " << trips << " round trips, target at most "
                        << 10 + n / 1000 << "\n";
                    ++failures;
                }
            }
        }
    }
    // Deleting: each DELE's answer is taken before the next header is handed out (an error
    // answer must end the run there, as in lockstep), so every deletion costs a round trip.
    out << "\nWith every fifth message deleted (N=1000, pipelined):\n";
    out << "RTT ms  wall ms  round trips  commands  left on the server\n";
    for (int rtt : {0, 50}) {
        // Each RTT has its own mailbox, because the deletions are permanent and the second run
        // would otherwise start with 800 messages.
        const QString user = QStringLiteral("dele%1").arg(rtt);
        QString line;
        if (!runChild(user, rtt, true, &line, 5)) {
            out << "pop3scan: " << line << "\n";
            ++failures;
            continue;
        }
        const QStringList f = line.split(QLatin1Char(' '));
        // Counted in the mailbox itself after the child has ended, so it checks what the server
        // removed and not what the client reported.
        const int left = int(dovecot.messages(user).size());
        out << QStringLiteral("%1  %2  %3  %4  %5\n")
                   .arg(rtt, 6)
                   .arg(f.value(1), 7)
                   .arg(f.value(2), 11)
                   .arg(f.value(3), 8)
                   .arg(left, 18);
        // 1000 messages less 1000 / 5 deleted.
        if (left != 800)
            ++failures;
    }

    // Round trips are counted, not timed: the speed-up's verdict is theirs; the times of the
    // one lockstep run against the median of the pipelined ones are shown beside it.
    const int lockTrips = tripsOf.value(QStringLiteral("1000/50/0"));
    const int pipeTrips = tripsOf.value(QStringLiteral("1000/50/1"));
    const qint64 lock = wall.value(QStringLiteral("1000/50/0"));
    const qint64 pipe = wall.value(QStringLiteral("1000/50/1"));
    if (lockTrips > 0 && pipeTrips > 0) {
        // For example, 1010 round trips in lockstep against 11 pipelined make 91.8x, above the
        // target of 50x.
        const double fewer = double(lockTrips) / double(pipeTrips);
        out << QStringLiteral("at 50 ms RTT, N=1000: %1x fewer round trips (target at least 50x), "
                              "%2x the time\n")
                   .arg(fewer, 0, 'f', 1)
                   .arg(pipe > 0 ? double(lock) / double(pipe) : 0.0, 0, 'f', 1);
        if (fewer < 50)
            ++failures;
    }
    // Only failed or incomplete runs, too many round trips and a wrong number of messages left
    // count as failures. The time ratios are printed without a target and do not affect the exit
    // code.
    out << (failures ? "pop3scan: FAILED\n" : "pop3scan: all targets met\n");
    return failures ? 1 : 0;
}
