// A whole cleaning run by sender: 1,000 messages, 20% spam, through a real Dovecot and the
// loopback latency proxy, at RTT 0 and 50 ms, in-process and pipelined, against the yardstick in
// plain text: pairs alternated (--pairs N, default 7), each run on a fresh copy of the mailbox;
// the median of the per-pair ratios with their range, and the round trips the client waited.
// Without pipelining (one round trip per command) at RTT 0 alone.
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
#include <QElapsedTimer>
#include <QProcess>
#include <QTextStream>

namespace {

class QuietUi : public CleanUi
{
public:
    QString status;
    void setStatus(const QString &t) override { status = t; }
    void setTooltip(const QString &) override {}
    void setProgressMinimum(int) override {}
    void setProgressMaximum(int) override {}
    void setProgressPosition(int) override {}
    void showError(const QString &t) override { status = "error: " + t; }
    void showMessage(const QString &) override {}
    bool confirm(const QString &) override { return true; }
    void clearSenders() override {}
    void recordSender(const QByteArray &, const QByteArray &) override {}
    void showSendersList() override {}
    void betweenMessages() override {}
};

const BenchMailbox::Shape kShape{4, "ABC", true, 20, "."};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const int total = 1000;
    const int spam = total / 5;
    const int pairs = pairsFromArguments(app.arguments());

    DovecotFixture::Options options;
    // Plain POP3 on the proxied port: the proxy counts round trips only in clear text.
    options.extraConfig = "protocol pop3 {\n  ssl = no\n}\n";
    DovecotFixture dovecot(options);
    const QString master = QStringLiteral("master");
    dovecot.addUser(master, "pw");
    for (int i = 1; i <= total; ++i)
        dovecot.addMessage(master, BenchMailbox::message(i, i % 5 == 0, kShape));
    QString error;
    if (!dovecot.start(&error)) {
        out << "cleanbench: Dovecot did not start: " << error << "\n";
        return 1;
    }
    auto yardstickTarget = [&](const QString &user, quint16 port, bool dryRun) {
        YardstickTarget t;
        t.host = dovecot.host();
        t.port = port;
        t.user = user;
        t.password = "pw";
        t.dryRun = dryRun;
        return t;
    };
    // Indexed once at a first login; every run cleans a copy that takes the index along.
    runYardstick(yardstickTarget(master, dovecot.port(), true), BenchMailbox::headerIsSpam);
    int copies = 0;
    auto freshCopy = [&] {
        const QString user = QStringLiteral("run%1").arg(++copies);
        dovecot.addUser(user, "pw");
        QProcess::execute(QStringLiteral("cp"),
                          {QStringLiteral("-a"), dovecot.maildir(master) + QStringLiteral("/."),
                           dovecot.maildir(user)});
        return user;
    };
    SpammerList list;
    list.replaceAll({"bulk-sender.example", "*vip@bulk-sender.example", "nobody@nowhere.example"});

    out << "cleanbench: " << total << " messages, 20% spam, through Dovecot; the program / the "
        << "yardstick (plain), " << pairs << " pairs alternated\n";
    out.flush();
    int failures = 0;
    bool targetMet = true;
    for (const int rtt : {0, 50}) {
        for (const bool pipelining : {true, false}) {
            // One round trip per command: at 50 ms a run alone takes about a minute.
            if (!pipelining && rtt > 0)
                continue;
            int trips = -1;
            int commands = -1;
            auto program = [&]() -> double {
                const QString user = freshCopy();
                LatencyProxy proxy(dovecot.host(), dovecot.port(), rtt);
                if (!proxy.start(&error))
                    return -1;
                Pop3Client client;
                client.setPipeliningAllowed(pipelining);
                QuietUi ui;
                CleanRun run(client.session(), ui);
                CleanAccount account;
                account.host = QStringLiteral("127.0.0.1:%1").arg(proxy.port());
                account.user = user;
                account.password = "pw";
                // The clean alone, as its figures have always been; copybench measures the
                // copies.
                CleanOptions clean;
                clean.keep.enabled = false;
                QElapsedTimer t;
                t.start();
                const CleanRun::Result result = cleanToEnd(run, account, list, clean);
                const qint64 ms = t.elapsed();
                const int left = int(dovecot.messages(user).size());
                trips = proxy.roundTrips();
                commands = proxy.commands();
                if (result != CleanRun::Result::Completed || run.deletedCount() != spam ||
                    left != total - spam) {
                    out << "  WRONG RESULT: " << run.deletedCount() << " deleted, " << left
                        << " left; status: " << ui.status << "\n";
                    return -1;
                }
                return double(ms);
            };
            auto yard = [&]() -> double {
                const QString user = freshCopy();
                LatencyProxy proxy(dovecot.host(), dovecot.port(), rtt);
                if (!proxy.start(&error))
                    return -1;
                const YardstickResult y = runYardstick(yardstickTarget(user, proxy.port(), false),
                                                       BenchMailbox::headerIsSpam);
                if (!y.ok || y.deleted != spam) {
                    out << "  yardstick WRONG: " << y.error << " (" << y.deleted << " deleted)\n";
                    return -1;
                }
                return double(y.wallMs);
            };
            const Pairs p = alternate(pairs, program, yard, &failures);
            QString verdict;
            if (rtt == 50 && pipelining) {
                // Round trips are counted, not timed: the same on any machine.
                const bool met = trips <= 10 && p.within(1.70);
                targetMet = targetMet && met;
                verdict = QStringLiteral("; target <= 10 round trips and <= 1.70: %1")
                              .arg(met ? QStringLiteral("met") : QStringLiteral("MISSED"));
            }
            out << QString::asprintf("  RTT %2d ms, pipelining %-3s: ", rtt,
                                     pipelining ? "on" : "off")
                << p.text() << ", " << trips << " round trips, " << commands << " commands"
                << verdict << "\n";
            out.flush();
        }
    }
    out << "cleanbench: " << (failures ? "wrong results; " : "")
        << (targetMet ? "targets met" : "targets MISSED") << "\n";
    return failures ? 1 : 0;
}
