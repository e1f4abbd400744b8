// How long the main window's event loop stalls during a whole clean of 1000 messages (20% spam)
// through Dovecot and the loopback latency proxy, started by a click on "Clean now!". A 10 ms
// timer on the window's thread notes the longest gap between its ticks; the target is < 50 ms.
#include "dovecotfixture.h"
#include "latencyproxy.h"

#include "gui/dialogs.h"
#include "gui/mainwindow/mainwindow.h"
#include "gui/platform/trayicon.h"
#include "gui/programwindows.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace {

QByteArray message(int i, bool spam)
{
    const QByteArray n = QByteArray::number(i);
    const QByteArray from =
        spam ? "offers" + n + "@bulk-sender.example" : "friend" + n + "@ok.example";
    QByteArray m =
        "Received: from relay.example (relay.example [192.0.2.1])\r\n\tby mx.local; Tue, "
        "22 Dec 2026 04:00:00 +0000\r\nFrom: <" +
        from + ">\r\nTo: me@local\r\nSubject: Message " + n + "\r\nMessage-ID: <" + n +
        "@relay.example>\r\n\r\n";
    for (int line = 0; line < 20; ++line)
        m += "Body line " + QByteArray::number(line) + "\r\n";
    return m;
}

// The longest, 99th percentile and mean gap between the ticks of a 10 ms timer.
class StallMeter : public QObject
{
public:
    void start()
    {
        m_gaps.clear();
        m_clock.start();
        m_last = 0;
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_gaps.append(now - m_last);
            m_last = now;
        });
        m_timer.start();
    }
    void stop() { m_timer.stop(); }
    double worstMs() const
    {
        return m_gaps.isEmpty() ? 0 : *std::max_element(m_gaps.begin(), m_gaps.end()) / 1e6;
    }
    double percentileMs(double p) const
    {
        if (m_gaps.isEmpty())
            return 0;
        QList<qint64> sorted = m_gaps;
        std::sort(sorted.begin(), sorted.end());
        return sorted[qMin(sorted.size() - 1, qsizetype(sorted.size() * p))] / 1e6;
    }
    int ticks() const { return int(m_gaps.size()); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    QList<qint64> m_gaps;
};

// Answers the report box without a person.
class Silent : public DialogAnswerer
{
public:
    QStringList messages;
    void message(const Asked &a) override { messages << a.text; }
    bool confirm(const Asked &) override { return true; }
    bool input(const Asked &, QString *) override { return false; }
    QString fileName(const Asked &) override { return {}; }
};

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTextStream out(stdout);
    const int total = 1000;

    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toLocal8Bit());
    QDir().mkpath(home.filePath("config"));
    QDir::setCurrent(home.path());
    {
        QFile list(home.filePath("Spamers.txt"));
        if (!list.open(QIODevice::WriteOnly))
            return 1;
        list.write("bulk-sender.example\r\n*vip@bulk-sender.example\r\n");
    }

    DovecotFixture::Options options;
    options.extraConfig = "protocol pop3 {\n  ssl = no\n}\n";
    DovecotFixture dovecot(options);
    QString error;
    if (!dovecot.start(&error)) {
        out << "guistall: Dovecot did not start: " << error << "\n";
        return 1;
    }

    TrayIcon::setAvailabilityOverride(0);
    Silent answers;
    Dialogs::setAnswerer(&answers);
    ProgramWindows windows;
    MainWindow *w = windows.mainWindow;
    w->quitProgram = [] {};
    w->show();

    out << "guistall: " << total
        << " messages, 20% spam, Dovecot through the latency proxy, clicked on Clean now!\n";
    out << "RTT ms  wall ms  deleted  worst gap ms  p99 gap ms  ticks\n";
    int failures = 0;
    for (const int rtt : {0, 20, 50}) {
        const QString user = QStringLiteral("gui%1").arg(rtt);
        dovecot.addUser(user, "pw");
        for (int i = 1; i <= total; ++i)
            dovecot.addMessage(user, message(i, i % 5 == 0));
        LatencyProxy proxy(dovecot.host(), dovecot.port(), rtt);
        if (!proxy.start(&error)) {
            out << "guistall: proxy: " << error << "\n";
            return 1;
        }
        w->hostEdit->setText(QStringLiteral("127.0.0.1:%1").arg(proxy.port()));
        w->userEdit->setText(user);
        w->passwordEdit->setText(QStringLiteral("pw"));
        w->setStatus(QString());
        // Let the window settle, then measure from the click to the end of the run.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 200)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        StallMeter meter;
        meter.start();
        QElapsedTimer wall;
        wall.start();
        QTimer::singleShot(0, w->cleanNowButton, &QToolButton::click);
        QElapsedTimer guard;
        guard.start();
        // The click runs the whole clean inside the event loop, as a user's click does.
        while (!w->statusText().startsWith("Done.") && guard.elapsed() < 300000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const qint64 ms = wall.elapsed();
        meter.stop();
        const int left = int(dovecot.messages(user).size());
        const bool ok = w->DeletedCount() == total / 5 && left == total - total / 5;
        const bool fast = meter.worstMs() < 50;
        failures += (ok && fast) ? 0 : 1;
        out << QString::asprintf("%6d  %7lld  %7d  %12.1f  %10.1f  %5d%s\n", rtt, ms,
                                 w->DeletedCount(), meter.worstMs(), meter.percentileMs(0.99),
                                 meter.ticks(),
                                 !ok ? "  WRONG RESULT" : (fast ? "" : "  OVER TARGET"));
        out.flush();
    }
    out << "target: worst gap of the window's event loop < 50 ms\n";
    Dialogs::setAnswerer(nullptr);
    return failures ? 1 : 0;
}
