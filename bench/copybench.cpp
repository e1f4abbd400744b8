// The copy kept before each deletion, what it costs: a cleaning run by sender over 1,000
// messages of which 200 are spam of about 5 KB, through a real Dovecot and the loopback latency
// proxy, at RTT 0 and 50 ms, with copies on and off in the same run. Wall time and round trips;
// the target is at most 1.2 times the time and at most one round trip more with copies on.
#include "benchmailbox.h"
#include "dovecotfixture.h"
#include "latencyproxy.h"

#include "deleted/deletedstore.h"
#include "filter/cleanrun.h"
#include "filter/cleanui.h"
#include "filter/spammerlist.h"
#include "pop3/pop3client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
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
    void processEvents() override { QCoreApplication::processEvents(); }
    void messagesKept(const QString &report) override { kept = report; }
};

// About 5 KB in all: the header and 70 body lines.
const BenchMailbox::Shape kShape{4, "ABC", true, 70, ", long enough to matter."};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const int total = 1000;
    const int spamEvery = 5; // 200 spam messages

    DovecotFixture::Options options;
    // Plain POP3 on the proxied port: the proxy counts round trips only in clear text.
    options.extraConfig = "protocol pop3 {\n  ssl = no\n}\n";
    DovecotFixture dovecot(options);
    for (const int rtt : {0, 50}) {
        for (const bool copies : {false, true}) {
            const QString user = QStringLiteral("u%1%2").arg(rtt).arg(copies ? "c" : "n");
            dovecot.addUser(user, "pw");
            for (int i = 1; i <= total; ++i)
                dovecot.addMessage(user, BenchMailbox::message(i, i % spamEvery == 0, kShape));
        }
    }
    QString error;
    if (!dovecot.start(&error)) {
        out << "copybench: Dovecot did not start: " << error << "\n";
        return 1;
    }
    SpammerList list;
    list.replaceAll({"bulk-sender.example", "*vip@bulk-sender.example"});
    QTemporaryDir storeDir;

    out << "copybench: " << total << " messages, " << total / spamEvery
        << " spam of about 5 KB, pipelined, through Dovecot\n";
    out << "RTT ms  copies  wall ms  round trips  deleted  copies kept\n";
    int failures = 0;
    bool targetMet = true;
    for (const int rtt : {0, 50}) {
        qint64 offMs = 0;
        int offTrips = 0;
        for (const bool copies : {false, true}) {
            const QString user = QStringLiteral("u%1%2").arg(rtt).arg(copies ? "c" : "n");
            LatencyProxy proxy(dovecot.host(), dovecot.port(), rtt);
            if (!proxy.start(&error)) {
                out << "copybench: proxy: " << error << "\n";
                return 1;
            }
            DeletedStore store(storeDir.filePath(user));
            Pop3Client client;
            QuietUi ui;
            CleanRun run(client, ui);
            CleanAccount account;
            account.host = QStringLiteral("127.0.0.1:%1").arg(proxy.port());
            account.user = user;
            account.password = "pw";
            CleanOptions clean;
            clean.keep.enabled = copies;
            clean.keep.store = &store;

            QElapsedTimer t;
            t.start();
            const CleanRun::Result result = run.CleanMailbox(account, list, clean);
            const qint64 ms = t.elapsed();
            const int left = int(dovecot.messages(user).size());
            int kept = 0;
            if (copies) {
                QString e;
                if (store.isOpen() || store.open(&e))
                    for (const DeletedRow &row : store.rows())
                        kept += row.hasCopy() ? 1 : 0;
            }
            const int spam = total / spamEvery;
            const bool ok = result == CleanRun::Result::Completed && run.DeletedCount() == spam &&
                            left == total - spam && (!copies || kept == spam);
            failures += ok ? 0 : 1;
            if (!copies) {
                offMs = ms;
                offTrips = proxy.roundTrips();
            } else {
                // The time target counts where latency dominates; at RTT 0 it is reported.
                const bool met =
                    proxy.roundTrips() <= offTrips + 1 && (rtt == 0 || ms <= offMs * 12 / 10);
                targetMet = targetMet && met;
            }
            out << QString::asprintf("%6d  %6s  %7lld  %11d  %7d  %11d%s\n", rtt,
                                     copies ? "on" : "off", ms, proxy.roundTrips(),
                                     run.DeletedCount(), kept, ok ? "" : "  WRONG RESULT");
            if (copies)
                out << QString::asprintf("        on/off: %.2fx time, %+d round trips\n",
                                         offMs > 0 ? double(ms) / double(offMs) : 0.0,
                                         proxy.roundTrips() - offTrips);
            if (!ok)
                out << "  status: " << ui.status << " " << ui.kept << "\n";
            out.flush();
        }
    }
    out << "target with copies on: <= 1.2x the time (at 50 ms) and <= 1 round trip more: "
        << (targetMet ? "met" : "MISSED") << "\n";
    return failures ? 1 : 0;
}
