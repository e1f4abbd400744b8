#pragma once

#include "gui/dialogs.h"
#include "gui/mainwindow/mainwindow.h"
#include "scriptedanswerer.h"
#include "storefixture.h"
#include "windowcontrols.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// A main window over a store prepared in a private XDG_CONFIG_HOME, in a private current
// folder, with every box answered by a script. The store is filled first (fill), then the
// window is made: its creation loads the options as a start of the program does.
struct WindowStore
{
    StoreFixture store;
    QTemporaryDir work;
    QString previousDir = QDir::currentPath();
    ScriptedAnswerer answers;
    std::unique_ptr<MainWindow> w;

    WindowStore() { QDir::setCurrent(work.path()); }
    ~WindowStore()
    {
        w.reset();
        QDir::setCurrent(previousDir);
    }

    MainWindow *start()
    {
        w = std::make_unique<MainWindow>();
        return w.get();
    }

    QCheckBox *box(const QString &name) const { return w->findChild<QCheckBox *>(name); }
    QWidget *widget(const QString &name) const { return w->findChild<QWidget *>(name); }

    void writeSpamers(const QByteArray &bytes = "spam.example\r\n")
    {
        QFile f(QDir(work.path()).filePath(QStringLiteral("Spamers.txt")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
};
