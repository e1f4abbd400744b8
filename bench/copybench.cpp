// The copy kept before each deletion, what it costs: a cleaning run by sender over 10,000
// messages (--size N) of which a fifth are spam of about 5 KB, through a real Dovecot and the
// loopback latency proxy, at RTT 0 and 50 ms, copies on against copies off (the yardstick), in
// pairs alternated, each run on a fresh copy of the mailbox. The figure is the median of the
// per-pair ratios with their range; the targets are at most 1.5 at RTT 0 and 1.15 at 50 ms, and
// at most one round trip more with copies on. Usage: copybench [--size N] [--pairs N]
#include "benchmailbox.h"
#include "cleantoend.h"
#include "dovecotfixture.h"
#include "latencyproxy.h"
#include "pairs.h"
#include "yardstick.h"

#include "deleted/deletedstore.h"
#include "filter/cleanrun.h"
#include "filter/cleanui.h"
#include "filter/spammerlist.h"
#include "pop3client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

namespace {

class QuietUi : public CleanUi
{
public:
    QString status;
    QString kept;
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
    void messagesKept(const QString &report) override { kept = report; }
};

// About 5 KB in all: the header and 70 body lines.
const BenchMailbox::Shape kShape{4, "ABC", true, 70, ", long enough to matter."};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const QStringList args = app.arguments();
    int total = 10000;
    if (const qsizetype at = args.indexOf(QStringLiteral("--size")); at > 0)
        total = std::max(5, args.value(at + 1).toInt());
    const int pairs = pairsFromArguments(args);
    const int spamEvery = 5;
    const int spam = total / spamEvery;

    DovecotFixture::Options options;
    // Plain POP3 on the proxied port: the proxy counts round trips only in clear text.
    options.extraConfig = "protocol pop3 {\n  ssl = no\n}\n";
    DovecotFixture dovecot(options);
    const QString master = QStringLiteral("master");
    dovecot.addUser(master, "pw");
    for (int i = 1; i <= total; ++i)
        dovecot.addMessage(master, BenchMailbox::message(i, i % spamEvery == 0, kShape));
    QString error;
    if (!dovecot.start(&error)) {
        out << "copybench: Dovecot did not start: " << error << "\n";
        return 1;
    }
    // Indexed once at a first login; every run cleans a copy that takes the index along.
    {
        YardstickTarget t;
        t.host = dovecot.host();
        t.port = dovecot.port();
        t.user = master;
        t.password = "pw";
        t.dryRun = true;
        runYardstick(t, BenchMailbox::headerIsSpam);
    }
    int copiesMade = 0;
    auto freshCopy = [&] {
        const QString user = QStringLiteral("run%1").arg(++copiesMade);
        dovecot.addUser(user, "pw");
        QProcess::execute(QStringLiteral("cp"),
                          {QStringLiteral("-a"), dovecot.maildir(master) + QStringLiteral("/."),
                           dovecot.maildir(user)});
        return user;
    };
    SpammerList list;
    list.replaceAll({"bulk-sender.example", "*vip@bulk-sender.example"});
    QTemporaryDir storeDir;

    out << "copybench: " << total << " messages, " << spam
        << " spam of about 5 KB, pipelined, through Dovecot; copies on / copies off, " << pairs
        << " pairs alternated\n";
    out.flush();
    int failures = 0;
    bool targetMet = true;
    for (const int rtt : {0, 50}) {
        int tripsOff = -1;
        int tripsOn = -1;
        // One clean: wall ms, or -1 when it was not exact (every spam message deleted and
        // counted, nothing else, and with copies one kept for each).
        auto clean = [&](bool copies) -> double {
            const QString user = freshCopy();
            LatencyProxy proxy(dovecot.host(), dovecot.port(), rtt);
            if (!proxy.start(&error)) {
                out << "copybench: proxy: " << error << "\n";
                return -1;
            }
            DeletedStore store(storeDir.filePath(user));
            Pop3Client client;
            QuietUi ui;
            CleanRun run(client.session(), ui);
            CleanAccount account;
            account.host = QStringLiteral("127.0.0.1:%1").arg(proxy.port());
            account.user = user;
            account.password = "pw";
            CleanOptions clean;
            clean.keep.enabled = copies;
            clean.keep.store = &store;
            QElapsedTimer t;
            t.start();
            const CleanRun::Result result = cleanToEnd(run, account, list, clean);
            const qint64 ms = t.elapsed();
            const int left = int(dovecot.messages(user).size());
            int kept = 0;
            if (copies) {
                QString e;
                if (store.isOpen() || store.open(&e))
                    for (const DeletedRow &row : store.rows())
                        kept += row.hasCopy() ? 1 : 0;
            }
            const bool ok = result == CleanRun::Result::Completed && run.deletedCount() == spam &&
                            left == total - spam && (!copies || kept == spam);
            (copies ? tripsOn : tripsOff) = proxy.roundTrips();
            if (!ok) {
                out << QString::asprintf("  RTT %d copies %s WRONG RESULT: %d deleted, %d left, "
                                         "%d kept\n",
                                         rtt, copies ? "on" : "off", run.deletedCount(), left, kept)
                    << "  status: " << ui.status << " " << ui.kept << "\n";
                return -1;
            }
            return double(ms);
        };
        const Pairs p = alternate(
            pairs, [&] { return clean(true); }, [&] { return clean(false); }, &failures);
        const double target = rtt == 0 ? 1.5 : 1.15;
        // At RTT 0 a wait on the disk counts as a round trip too: the count says something
        // only where the network takes time.
        const bool trips = tripsOn >= 0 && tripsOff >= 0 && (rtt == 0 || tripsOn <= tripsOff + 1);
        targetMet = targetMet && p.within(target) && trips;
        out << QString::asprintf("  RTT %2d ms: on/off ", rtt) << p.text() << ", target at most "
            << QString::number(target, 'f', 2) << ": " << p.verdict(target) << "; round trips "
            << tripsOn << " against " << tripsOff << (trips ? "" : " (MISSED: more than one more)")
            << "\n";
        out.flush();
    }
    out << "copybench: " << (failures ? "wrong results; " : "")
        << (targetMet ? "targets met" : "targets MISSED") << "\n";
    return failures ? 1 : 0;
}
