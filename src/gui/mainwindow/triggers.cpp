// The automatic cleaning triggers: the window side of the schedule. The option boxes and pick
// lists are what the schedule reads; the connection notifier's events go to it, and the cleans
// it makes due run here.

#include "gui/mainwindow/mainwindow.h"

#include "filter/guard.h"
#include "platform/connectionnotifier.h"
#include "schedule/cleaningschedule.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTimer>

void MainWindow::setupTriggers()
{
    m_schedule->setSettings([this] {
        CleaningSchedule::Settings s;
        s.cleanOnConnect = cleanOnConnectBox->isChecked();
        s.lanUser = lanUserBox->isChecked();
        s.cleanPeriodically = cleanPeriodicallyBox->isChecked();
        s.waitAfterConnect = waitBox->isChecked();
        s.bySize = cleanBySizeBox->isChecked() || autoDeleteLargeBox->isChecked();
        s.minutes = periodMinutesCombo->currentText();
        s.seconds = waitSecondsCombo->currentText();
        return s;
    });
    m_schedule->setRunInProgress([this] { return runInProgress(); });
    connect(m_schedule, &CleaningSchedule::cleanDue, this,
            [this] { guarded([this] { automaticClean(); }); });
    connect(m_schedule, &CleaningSchedule::sizeCleanDue, this,
            [this] { guarded([this] { automaticSizeClean(); }); });

    connectionNotifier = new ConnectionNotifier(nullptr, this);
    connectionNotifier->setObjectName(QStringLiteral("FnugryRASNotify1"));
    connect(connectionNotifier, &ConnectionNotifier::connected, this,
            [this](const QString &) { connectionUp(); });
    connect(connectionNotifier, &ConnectionNotifier::disconnected, this,
            [this](const QString &) { connectionDown(); });

    // Leaving dial-up mode also ends a start delay or wait that is still pending.
    connect(cleanOnConnectBox, &QCheckBox::toggled, this, [this](bool on) {
        if (!on)
            guarded([this] { m_schedule->cancelConnectStart(); });
    });
    connect(waitBox, &QCheckBox::toggled, this, [this](bool on) {
        if (!on)
            guarded([this] { m_schedule->stopWait(); });
    });

    // The connections up now are the first view: they start nothing.
    connectionNotifier->start();
}

void MainWindow::connectionUp()
{
    guarded([&] { m_schedule->connectionUp(); });
}

void MainWindow::connectionDown()
{
    guarded([&] {
        setTooltip(QStringLiteral("Quell Mail (Not connected)"));
        m_schedule->connectionDown();
    });
}

void MainWindow::connectDelayTick()
{
    guarded([&] { m_schedule->connectDelayTick(); });
}

void MainWindow::periodTick()
{
    guarded([&] { m_schedule->periodTick(); });
}

void MainWindow::statusExpiryTick()
{
    guarded([&] {
        statusExpiryTimer->stop();
        setStatus(QString());
    });
}

void MainWindow::connectWaitTick()
{
    guarded([&] { m_schedule->connectWaitTick(); });
}

void MainWindow::sizeCleanTick()
{
    guarded([&] { m_schedule->sizeCleanTick(); });
}
