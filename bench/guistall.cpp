// How long the main window's event loop stalls during a whole clean of 1000 messages (20% spam)
// through Dovecot and the loopback latency proxy, started by a click on "Clean now!"; and while
// the session window of the clean by size fills with 65,535 messages and deletes the five at or
// above the limit, with the process's memory before the click, at its highest and after the
// window has closed. A 10 ms timer on the window's thread notes the longest gap between its
// ticks; the target is < 50 ms.
// Usage: guistall [--clean | --session]   (default: both)
#include "dovecotfixture.h"
#include "latencyproxy.h"
#include "stallmeter.h"
#include "windowcontrols.h"

#include "gui/dialogs.h"
#include "gui/mainwindow/mainwindow.h"
#include "gui/platform/trayicon.h"
#include "gui/programwindows.h"
#include "gui/sizecleansessiondialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <optional>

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

// The resident set of this process, in MiB.
double residentMib()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? double(fields[1].toLongLong()) * 4096.0 / (1024 * 1024) : 0;
}

constexpr int SessionTotal = 65535;
// At or above the 100 KB limit: the session deletes these five, one a second, each after its copy.
const QList<int> kLarge{10, 20000, 40000, 60000, 65535};

QByteArray sessionMessage(int i)
{
    const QByteArray n = QByteArray::number(i);
    QByteArray m = "From: <friend" + n + "@ok.example>\r\nTo: me@local\r\nSubject: Message " + n +
                   "\r\nMessage-ID: <" + n + "@relay.example>\r\n\r\n";
    // About 125 KB for the large ones.
    const int lines = kLarge.contains(i) ? 2500 : 3;
    for (int line = 0; line < lines; ++line)
        m += "Body line " + QByteArray::number(line) + " of a message kept on the server.\r\n";
    return m;
}

// Clicked "Clean by size" with auto delete at 0100: the first half reads 65,535 headers, the
// session window lists them all and deletes the five large ones, then the user closes it.
int sessionWindow(QTextStream &out, DovecotFixture &dovecot, MainWindow *w)
{
    SizeCleanSessionDialog *session = w->sessionDialog();
    ui(w).hostEdit()->setText(QStringLiteral("127.0.0.1:%1").arg(dovecot.port()));
    ui(w).userEdit()->setText(QStringLiteral("session"));
    ui(w).passwordEdit()->setText(QStringLiteral("pw"));
    ui(w).sizeLimitEdit()->setText(QStringLiteral("0100"));
    ui(w).autoDeleteLargeBox()->setChecked(true);
    w->setStatus(QString());
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    const double before = residentMib();
    double highest = before;
    StallMeter firstHalf;
    StallMeter window;
    QElapsedTimer wall;
    qint64 shownMs = -1;
    qint64 listedMs = -1;
    qint64 doneMs = -1;
    int deleted = 0;
    QObject::connect(session, &SizeCleanSessionDialog::statusTextChanged, session,
                     [&](const QString &text) {
                         if (text == QStringLiteral("You have %1 messages").arg(SessionTotal))
                             listedMs = wall.elapsed();
                         if (text.startsWith(QLatin1String("Message ")) &&
                             text.endsWith(QLatin1String(" deleted")))
                             ++deleted;
                     });
    // The user: closes the window once the five are deleted and nothing is under way.
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, session, [&] {
        highest = std::max(highest, residentMib());
        if (!session->isVisible())
            return;
        if (shownMs < 0) {
            shownMs = wall.elapsed();
            firstHalf.stop();
            window.start();
        }
        if (listedMs >= 0 && deleted == kLarge.size() &&
            !ui(session).autoDeleteTimer()->isActive() &&
            !session->session()->requestClient()->busy()) {
            doneMs = wall.elapsed();
            window.stop();
            session->close();
        }
    });
    user.start(20);
    firstHalf.start();
    wall.start();
    QTimer::singleShot(0, ui(w).cleanBySizeButton(), &QToolButton::click);
    QElapsedTimer guard;
    guard.start();
    // The click starts the clean by size; the event loop runs both halves and the window.
    while ((doneMs < 0 || session->session()->requestClient()->connected() ||
            session->session()->requestClient()->busy()) &&
           guard.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    user.stop();
    // What the closed window still holds, after the event loop has run a while.
    QElapsedTimer rest;
    rest.start();
    while (rest.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const double after = residentMib();
    const int left = int(dovecot.messages(QStringLiteral("session")).size());
    const bool ok = deleted == kLarge.size() && left == SessionTotal - int(kLarge.size());
    const bool fast = window.worstMs() < 50;
    out << "guistall: session window of the clean by size, " << SessionTotal
        << " messages, auto delete at 0100 (5 at or above it), Dovecot on loopback\n";
    out << "first half ms  shown->listed ms  listed->closed ms  worst gap ms (first half / window)"
           "  p99 gap ms (window)  RSS MiB before / highest / after close\n";
    out << QString::asprintf(
        "%13lld  %16lld  %17lld  %15.1f / %6.1f  %19.1f  %6.1f / %6.1f / %6.1f%s\n", shownMs,
        listedMs - shownMs, doneMs - listedMs, firstHalf.worstMs(), window.worstMs(),
        window.percentileMs(0.99), before, highest, after,
        !ok ? "  WRONG RESULT" : (fast ? "" : "  OVER TARGET"));
    out << "target: worst gap of the event loop while the session window fills < 50 ms; the "
           "memory given back when it closes\n";
    out.flush();
    return ok && fast ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTextStream out(stdout);
    const int total = 1000;
    const QStringList args = app.arguments();
    const bool runClean = !args.contains(QStringLiteral("--session"));
    const bool runSession = !args.contains(QStringLiteral("--clean"));

    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toLocal8Bit());
    // The copies kept before deletions go into the temporary folder too.
    qputenv("XDG_DATA_HOME", home.filePath("data").toLocal8Bit());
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
    if (runSession) {
        dovecot.addUser(QStringLiteral("session"), "pw");
        for (int i = 1; i <= SessionTotal; ++i)
            dovecot.addMessage(QStringLiteral("session"), sessionMessage(i));
    }
    QString error;
    if (!dovecot.start(&error)) {
        out << "guistall: Dovecot did not start: " << error << "\n";
        return 1;
    }

    TrayIcon::setAvailabilityOverride(0);
    Silent answers;
    Dialogs::setAnswerer(&answers);
    ProgramWindows windows;
    MainWindow *w = windows.mainWindow();
    w->setQuitProgram([] {});
    w->show();

    int failures = runSession ? sessionWindow(out, dovecot, w) : 0;
    if (!runClean) {
        Dialogs::setAnswerer(nullptr);
        return failures ? 1 : 0;
    }
    out << "guistall: " << total
        << " messages, 20% spam, Dovecot through the latency proxy, clicked on Clean now!\n";
    out << "RTT ms  wall ms  deleted  worst gap ms  p99 gap ms  ticks\n";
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
        ui(w).hostEdit()->setText(QStringLiteral("127.0.0.1:%1").arg(proxy.port()));
        ui(w).userEdit()->setText(user);
        ui(w).passwordEdit()->setText(QStringLiteral("pw"));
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
        QTimer::singleShot(0, ui(w).cleanNowButton(), &QToolButton::click);
        QElapsedTimer guard;
        guard.start();
        // The click runs the whole clean inside the event loop, as a user's click does.
        while (!w->statusText().startsWith("Done.") && guard.elapsed() < 300000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const qint64 ms = wall.elapsed();
        meter.stop();
        const int left = int(dovecot.messages(user).size());
        const bool ok = w->deletedCount() == total / 5 && left == total - total / 5;
        const bool fast = meter.worstMs() < 50;
        failures += (ok && fast) ? 0 : 1;
        out << QString::asprintf("%6d  %7lld  %7d  %12.1f  %10.1f  %5d%s\n", rtt, ms,
                                 w->deletedCount(), meter.worstMs(), meter.percentileMs(0.99),
                                 meter.ticks(),
                                 !ok ? "  WRONG RESULT" : (fast ? "" : "  OVER TARGET"));
        out.flush();
    }
    out << "target: worst gap of the window's event loop < 50 ms\n";
    Dialogs::setAnswerer(nullptr);
    return failures ? 1 : 0;
}
