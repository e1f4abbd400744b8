// A whole cleaning run by sender: 1,000 messages, 20% spam, through a real Dovecot and the
// loopback latency proxy, at RTT 0 and 50 ms. Wall time and the round trips the client waited.
#include "benchmailbox.h"
#include "dovecotfixture.h"
#include "latencyproxy.h"

#include "filter/cleanrun.h"
#include "filter/cleanui.h"
#include "filter/spammerlist.h"
#include "pop3/pop3client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

namespace {

// Stands in for a window: it answers yes to every question and keeps the last status or error
// text, which main prints when a run gives a wrong result.
class QuietUi : public CleanUi
{
public:
    QString status;
    void setStatus(const QString &t) override { status = t; }
    void setTooltip(const QString &) override {}
    void setProgressMinimum(int) override {}
    void setProgressMaximum(int) override {}
    void setProgressPosition(int) override {}
    // Errors share the field with the status, so the prefix tells them apart and a later setStatus
    // overwrites them.
    void showError(const QString &t) override { status = "error: " + t; }
    void showMessage(const QString &) override {}
    bool confirm(const QString &) override { return true; }
    void clearSenders() override {}
    void recordSender(const QByteArray &, const QByteArray &) override {}
    void showSendersList() override {}
    // Passed on to Qt, so that events still get handled while CleanMailbox holds the main thread.
    void processEvents() override { QCoreApplication::processEvents(); }
};

const BenchMailbox::Shape kShape{4, "ABC", true, 20, "."};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const int total = 1000;

    DovecotFixture::Options options;
    // Plain POP3 on the proxied port: the proxy counts round trips only in clear text.
    options.extraConfig = "protocol pop3 {\n  ssl = no\n}\n";
    DovecotFixture dovecot(options);
    // Every mailbox is filled before the server starts, so no login races a passwd-file reload.
    for (const int rtt : {0, 50}) {
        for (const bool pipelining : {true, false}) {
            // Gives u0p, u0l, u50p and u50l. A run deletes a fifth of its mailbox, so each needs a
            // full one of its own, and the measuring loop below must build the same names.
            const QString user = QStringLiteral("u%1%2").arg(rtt).arg(pipelining ? "p" : "l");
            dovecot.addUser(user, "pw");
            // Counting from 1 makes messages 5, 10 and so on up to 1000 spam, 200 in all; the
            // check after the run relies on this.
            for (int i = 1; i <= total; ++i)
                dovecot.addMessage(user, BenchMailbox::message(i, i % 5 == 0, kShape));
        }
    }
    QString error;
    if (!dovecot.start(&error)) {
        out << "cleanbench: Dovecot did not start: " << error << "\n";
        return 1;
    }
    SpammerList list;
    // The last entry matches no sender in these mailboxes.
    list.replaceAll({"bulk-sender.example", "*vip@bulk-sender.example", "nobody@nowhere.example"});

    out << "cleanbench: " << total << " messages, 20% spam, through Dovecot\n";
    out << "RTT ms  pipelining  wall ms  round trips  deleted  commands\n";
    int failures = 0;
    bool target = false;
    for (const int rtt : {0, 50}) {
        for (const bool pipelining : {true, false}) {
            const QString user = QStringLiteral("u%1%2").arg(rtt).arg(pipelining ? "p" : "l");

            // A new proxy for each run starts its counters at zero, so the figures need no
            // subtraction.
            LatencyProxy proxy(dovecot.host(), dovecot.port(), rtt);
            if (!proxy.start(&error)) {
                out << "cleanbench: proxy: " << error << "\n";
                return 1;
            }
            Pop3Client client;
            client.setPipeliningAllowed(pipelining);
            QuietUi ui;
            CleanRun run(client, ui);
            CleanAccount account;
            account.host = QStringLiteral("127.0.0.1:%1").arg(proxy.port());
            account.user = user;
            account.password = "pw";

            // The clean alone, as its figures have always been; copybench measures the copies.
            CleanOptions options;
            options.keep.enabled = false;

            // Started once the proxy listens and the account is filled in, so only CleanMailbox is
            // timed.
            QElapsedTimer t;
            t.start();
            const CleanRun::Result result = run.CleanMailbox(account, list, options);
            const qint64 ms = t.elapsed();
            // Counted in the mailbox behind the server and after the clock was read: it checks the
            // client's own count without adding to the wall time.
            const int left = int(dovecot.messages(user).size());
            // For 1000 messages this asks for 200 deleted and 800 left.
            const bool ok = result == CleanRun::Result::Completed &&
                            run.DeletedCount() == total / 5 && left == total - total / 5;
            failures += ok ? 0 : 1;
            // Only the run at 50 ms with pipelining decides the target. A missed target is printed
            // but leaves the exit code alone, which depends on failures.
            if (rtt == 50 && pipelining)
                target = proxy.roundTrips() <= 10 && ms < 1000;
            out << QString::asprintf("%6d  %10s  %7lld  %11d  %7d  %8d%s\n", rtt,
                                     pipelining ? "on" : "off", ms, proxy.roundTrips(),
                                     run.DeletedCount(), proxy.commands(),
                                     ok ? "" : "  WRONG RESULT");
            if (!ok)
                out << "  status: " << ui.status << "\n";
            out.flush();
        }
    }
    out << "target at 50 ms with pipelining: <= 10 round trips and < 1000 ms: "
        << (target ? "met" : "MISSED") << "\n";
    return failures ? 1 : 0;
}
