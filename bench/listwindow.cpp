// The main window's spammer list at scale: "Spamers.txt" with N entries (default 1,000,000, as
// large as published domain blocklists), loaded by the window's activation. Measured with a
// 2 ms timer on the window's thread that notes the longest gap between its ticks (as guistall's
// at 10 ms): an add through the window's adder and a remove of the selected entry, each until
// the file on disk holds the change; an activation with the file unchanged (just after the
// window wrote it, and again later), and after another program changed it; the process's
// memory with the list shown. Usage: listwindow [entries...]
#include "randomtext.h"
#include "stallmeter.h"
#include "windowcontrols.h"

#include "filter/spammerlist.h"
#include "gui/dialogs.h"
#include "gui/mainwindow/mainwindow.h"
#include "gui/platform/trayicon.h"
#include "gui/programwindows.h"
// The list box's class; the same program measures the tree from before it (a QListWidget).
#if __has_include("gui/spammerlistview.h")
#include "gui/spammerlistview.h"
#else
#include <QListWidget>
#endif

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace {

void runEventsFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct Figure
{
    double worstGapMs = 0; // the window's longest stall
    double doneMs = 0;     // until the file on disk held the change, or the call returned
};

// Runs action from the event loop as a click would, the meter on, until done() holds, then
// 200 ms more (a view's deferred layout would show there).
Figure measure(const std::function<void()> &action, const std::function<bool()> &done)
{
    runEventsFor(150);
    StallMeter meter(2);
    meter.start();
    QElapsedTimer wall;
    wall.start();
    Figure f;
    bool started = false;
    QTimer::singleShot(0, [&] {
        started = true;
        action();
    });
    while ((!started || !done()) && wall.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    f.doneMs = wall.nsecsElapsed() / 1e6;
    runEventsFor(200);
    meter.stop();
    f.worstGapMs = meter.worstMs();
    return f;
}

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[v.size() / 2];
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTextStream out(stdout);
    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes << QByteArray(argv[i]).toInt();
    if (sizes.isEmpty())
        sizes << 1000000;

    TrayIcon::setAvailabilityOverride(0);
    const int rounds = 3;
    int failures = 0;
    for (const int n : sizes) {
        QTemporaryDir home;
        qputenv("XDG_CONFIG_HOME", home.filePath("config").toLocal8Bit());
        qputenv("XDG_DATA_HOME", home.filePath("data").toLocal8Bit());
        QDir().mkpath(home.filePath("config"));
        QDir::setCurrent(home.path());
        const QString path = home.filePath("Spamers.txt");
        {
            QRandomGenerator rng(17);
            QList<QByteArray> entries;
            entries.reserve(n);
            for (int i = 0; i < n; ++i)
                entries << (i % 3 ? RandomText::word(rng, 4, 8) + "@" + RandomText::domain(rng)
                                  : RandomText::domain(rng));
            std::stable_sort(entries.begin(), entries.end(), SpammerList::lessThan);
            if (!SpammerList::writeFile(path, entries))
                return 1;
        }
        const double baseMiB = residentMiBAfterTrim();
        out << "== listwindow: " << n << " entries, Spamers.txt "
            << QString::number(QFileInfo(path).size() / 1048576.0, 'f', 1) << " MiB\n";
        out.flush();

        ProgramWindows windows;
        MainWindow *w = windows.mainWindow();
        w->setQuitProgram([] {});
        QElapsedTimer load;
        load.start();
        w->show();
        while (w->spammers()->size() != n && load.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        out << QString::asprintf("first activation (load)  %8.0f ms\n", double(load.elapsed()));
        runEventsFor(300);
        const double shownMiB = residentMiBAfterTrim();
        w->spammers()->match("From: <nobody@nowhere.example>\r\n\r\n"); // builds the matcher
        const double matcherMiB = residentMiBAfterTrim();
        out << QString::asprintf("memory: list shown %.1f MiB (process %.1f, before the windows "
                                 "%.1f); with the matcher built %.1f MiB\n",
                                 shownMiB - baseMiB, shownMiB, baseMiB, matcherMiB - baseMiB);
        out.flush();

        QList<double> idleGap, addGap, addDone, removeGap, removeDone, changedGap, changedMs;
        QList<double> unchangedGap[3], unchangedMs[3];
        for (int r = 0; r < rounds; ++r) {
            // The meter's own floor on this machine: nothing to do.
            idleGap << measure([] {}, [] { return true; }).worstGapMs;

            // Add, as the dialog's OK does: the call returns once the file holds it.
            const QByteArray entry = "bench" + QByteArray::number(r) + "@added.example";
            const qint64 grown = QFileInfo(path).size() + entry.size() + 2;
            bool returned = false;
            Figure f = measure(
                [&] {
                    w->addSpammerEntry(entry);
                    returned = true;
                },
                [&] { return returned && QFileInfo(path).size() == grown; });
            addGap << f.worstGapMs;
            addDone << f.doneMs;

            // Remove the selected entry in the middle of the list.
            const int row = w->spammers()->size() / 2;
            const qint64 shrunk =
                QFileInfo(path).size() - w->spammers()->entries().at(row).size() - 2;
            ui(w).spammerListBox()->setCurrentIndex(ui(w).spammerListBox()->model()->index(row, 0));
            f = measure([&] { w->removeSpammer(); },
                        [&] { return QFileInfo(path).size() == shrunk; });
            removeGap << f.worstGapMs;
            removeDone << f.doneMs;

            // Activation right after the window wrote the file, 2.5 s later, and once more.
            for (int when = 0; when < 3; ++when) {
                if (when == 1)
                    runEventsFor(2500);
                QElapsedTimer t;
                double ms = 0;
                f = measure(
                    [&] {
                        t.start();
                        w->onActivated();
                        ms = t.nsecsElapsed() / 1e6;
                    },
                    [&] { return ms > 0; });
                unchangedGap[when] << f.worstGapMs;
                unchangedMs[when] << ms;
            }

            // Another program adds an entry (a new file renamed over the old one).
            {
                QSaveFile other(path);
                if (!other.open(QIODevice::WriteOnly))
                    return 1;
                other.write(fileBytes(path) + "zz-other" + QByteArray::number(r) + ".example\r\n");
                if (!other.commit())
                    return 1;
            }
            const int before = w->spammers()->size();
            QElapsedTimer t;
            double ms = 0;
            f = measure(
                [&] {
                    t.start();
                    w->onActivated();
                    ms = t.nsecsElapsed() / 1e6;
                },
                [&] { return ms > 0; });
            if (w->spammers()->size() != before + 1) {
                out << "WRONG RESULT: the other program's entry was not loaded\n";
                ++failures;
            }
            changedGap << f.worstGapMs;
            changedMs << ms;
        }
        // Typing a letter in the list moves to the first entry it begins (the view's search).
        QList<double> typedGap, typedMs;
        for (const char *letter : {"m", "z", "q"}) {
            ui(w).spammerListBox()->setFocus();
            ui(w).spammerListBox()->setCurrentIndex(ui(w).spammerListBox()->model()->index(0, 0));
            QElapsedTimer t;
            double ms = 0;
            const Figure f = measure(
                [&] {
                    t.start();
                    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier,
                                    QString::fromLatin1(letter));
                    QCoreApplication::sendEvent(ui(w).spammerListBox(), &press);
                    ms = t.nsecsElapsed() / 1e6;
                },
                [&] { return ms > 0; });
            const QModelIndex at = ui(w).spammerListBox()->currentIndex();
            if (!at.isValid() || !at.data().toString().startsWith(QLatin1String(letter))) {
                out << "WRONG RESULT: typing " << letter << " did not reach an entry it begins\n";
                ++failures;
            }
            typedGap << f.worstGapMs;
            typedMs << ms;
            runEventsFor(QApplication::keyboardInputInterval() + 50);
        }
        out << "medians of " << rounds
            << "                  worst gap ms   call/until on disk ms\n";
        auto row = [&](const char *what, const QList<double> &gap, const QList<double> &ms) {
            out << QString::asprintf("%-36s %10.1f %12.1f\n", what, median(gap), median(ms));
        };
        row("nothing (the meter's floor)", idleGap, {});
        row("add (until the file holds it)", addGap, addDone);
        row("remove (until the file holds it)", removeGap, removeDone);
        row("activation, unchanged, just written", unchangedGap[0], unchangedMs[0]);
        row("activation, unchanged, 2.5 s later", unchangedGap[1], unchangedMs[1]);
        row("activation, unchanged, once more", unchangedGap[2], unchangedMs[2]);
        row("activation, changed by another program", changedGap, changedMs);
        row("a letter typed in the list", typedGap, typedMs);
        bool met = median(addGap) < 16 && median(removeGap) < 16;
        for (const QList<double> &gap : unchangedGap)
            met = met && median(gap) < 16;
        out << "target: add, remove and an unchanged activation each stall the window < 16 ms"
            << (met ? "" : "  NOT MET") << "\n";
        out.flush();
        failures += met ? 0 : 1;
    }
    return failures ? 1 : 0;
}
