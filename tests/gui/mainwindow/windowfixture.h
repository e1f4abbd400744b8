#pragma once

#include "envoverride.h"
#include "gui/dialogs.h"
#include "gui/mainwindow/mainwindow.h"
#include "gui/platform/trayicon.h"
#include "gui/programwindows.h"
#include "scriptedanswerer.h"
#include "windowcontrols.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

// The program's windows over a private work folder and configuration folder, with every box
// answered by a script and the program's end counted instead of carried out.
struct WindowFixture
{
    QTemporaryDir work;
    QTemporaryDir config;
    // As before once the fixture is gone, before the folders go.
    EnvOverride env;
    QString previousDir = QDir::currentPath();
    ScriptedAnswerer answers;
    std::unique_ptr<ProgramWindows> windows;
    MainWindow *w = nullptr;
    int quits = 0;

    explicit WindowFixture(bool tray = true)
    {
        TrayIcon::setAvailabilityOverride(tray ? 1 : 0);
        env.set("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        // The copies kept before deletions stay inside the test's folder too.
        env.set("XDG_DATA_HOME", QFile::encodeName(config.path() + QStringLiteral("/data")));
        QDir::setCurrent(work.path());
        windows = std::make_unique<ProgramWindows>();
        w = windows->mainWindow();
        w->setQuitProgram([this] { ++quits; });
    }
    ~WindowFixture()
    {
        windows.reset();
        QDir::setCurrent(previousDir);
    }

    QString spamers() const { return work.filePath(QStringLiteral("Spamers.txt")); }
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    static QByteArray readFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Shows the main window and waits until it has the focus (its first activation).
    bool showActive()
    {
        w->show();
        return QTest::qWaitForWindowActive(w);
    }
    QStringList shownList() const;
    // Adds an entry as the Add Spamer dialog does and waits until "Spamers.txt" has landed:
    // whether the file took it.
    bool addEntry(const QByteArray &entry)
    {
        std::optional<bool> took;
        w->addSpammerEntry(entry, [&took](bool ok) { took = ok; });
        return QTest::qWaitFor([&took] { return took.has_value(); }, 10000) && *took;
    }
    // Runs what starts a clean by size (a click, a trigger's tick) and waits for its end: the
    // session's QUIT answered, or no run started. False when it did not end within ms.
    bool sizeCleanToEnd(const std::function<void()> &start, int ms = 30000)
    {
        QSignalSpy ended(w, &MainWindow::sizeCleanFinished);
        start();
        return !w->sizeCleanRunning() || !ended.isEmpty() || ended.wait(ms);
    }
    bool clickCleanBySize(int ms = 30000)
    {
        return sizeCleanToEnd(
            [this] { QTest::mouseClick(ui(w).cleanBySizeButton(), Qt::LeftButton); }, ms);
    }
    // Makes row the list's current and selected entry, as a click on it does.
    void selectRow(int row) const;
};

#include "gui/spammerlistview.h"

inline QStringList WindowFixture::shownList() const
{
    QStringList out;
    const QAbstractItemModel *model = ui(w).spammerListBox()->model();
    for (int i = 0; i < model->rowCount(); ++i)
        out << model->index(i, 0).data().toString();
    return out;
}

inline void WindowFixture::selectRow(int row) const
{
    ui(w).spammerListBox()->setCurrentIndex(ui(w).spammerListBox()->model()->index(row, 0));
}
