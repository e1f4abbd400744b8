// The automatic cleaning triggers: the six timers' ticks, the connection notifier's events and
// what the option boxes do to the timers and counts.

#include "gui/mainwindow/mainwindow.h"

#include "filter/guard.h"
#include "platform/connectionnotifier.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTimer>

#include <stdexcept>

namespace {

// Starting a running timer must not restart its phase: a second connect in the same second
// leaves the start delay where it is.
void startIfStopped(QTimer *timer)
{
    if (!timer->isActive())
        timer->start();
}

// Minutes and seconds are read from the controls at each tick. A text that is no whole
// number ends the tick (the timer runs on and never cleans).
qint64 wholeNumber(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok)
        throw std::invalid_argument("not a whole number");
    return value;
}

} // namespace

void MainWindow::setupTriggers()
{
    connectionNotifier = new ConnectionNotifier(nullptr, this);
    connectionNotifier->setObjectName(QStringLiteral("FnugryRASNotify1"));
    connect(connectionNotifier, &ConnectionNotifier::connected, this,
            [this](const QString &) { connectionUp(); });
    connect(connectionNotifier, &ConnectionNotifier::disconnected, this,
            [this](const QString &) { connectionDown(); });

    // Leaving dial-up mode also ends a start delay or wait that is still pending.
    connect(cleanOnConnectBox, &QCheckBox::toggled, this, [this](bool on) {
        if (!on)
            guarded([this] { cancelConnectStart(); });
    });

    // A wait the user turned off ends. Left running it could never clean (its seconds are
    // gone) and, still running, it would keep the next connect from starting a new one.
    connect(waitBox, &QCheckBox::toggled, this, [this](bool on) {
        if (!on)
            guarded([this] {
                connectWaitTimer->stop();
                waitCount = 0;
            });
    });

    // The connections up now are the first view: they start nothing.
    connectionNotifier->start();
}

void MainWindow::cleanDispatch()
{
    // Runs never overlap on the one connection: a trigger due during a run is skipped and the
    // next one comes on its schedule.
    if (runInProgress())
        return;
    if (cleanBySizeBox->isChecked() || autoDeleteLargeBox->isChecked())
        startIfStopped(sizeCleanTimer);
    else
        automaticClean();
}

void MainWindow::startPeriodTimerIfLan()
{
    if (cleanPeriodicallyBox->isChecked() && lanUserBox->isChecked())
        startIfStopped(periodTimer);
}

void MainWindow::cancelConnectStart()
{
    // A start delay or wait that outlives its connection would only fail to connect.
    connectDelayTimer->stop();
    connectWaitTimer->stop();
    waitCount = 0;
}

void MainWindow::connectionUp()
{
    guarded([&] {
        if (cleanOnConnectBox->isChecked() && !waitBox->isChecked())
            startIfStopped(connectDelayTimer);
        if (cleanOnConnectBox->isChecked() && waitBox->isChecked())
            startIfStopped(connectWaitTimer);
        if (cleanPeriodicallyBox->isChecked()) {
            periodCount = 0;
            startIfStopped(periodTimer);
        }
    });
}

void MainWindow::connectionDown()
{
    guarded([&] {
        setTooltip(QStringLiteral("Quell Mail (Not connected)"));
        periodCount = 0;
        waitCount = 0;
        periodTimer->stop();
        cancelConnectStart();
    });
}

void MainWindow::connectDelayTick()
{
    guarded([&] {
        periodCount = 0;
        connectDelayTimer->stop();
        cleanDispatch();
    });
}

void MainWindow::periodTick()
{
    guarded([&] {
        ++periodCount;
        const qint64 minutes = wholeNumber(periodMinutesCombo->currentText());
        if (periodCount == minutes * 60) {
            periodCount = 0;
            cleanDispatch();
        }
    });
}

void MainWindow::statusExpiryTick()
{
    guarded([&] {
        statusExpiryTimer->stop();
        statusPanel->clear();
    });
}

void MainWindow::connectWaitTick()
{
    guarded([&] {
        ++waitCount;
        const qint64 seconds = wholeNumber(waitSecondsCombo->currentText());
        if (waitCount == seconds) {
            connectWaitTimer->stop();
            waitCount = 0;
            cleanDispatch();
        }
    });
}

void MainWindow::sizeCleanTick()
{
    guarded([&] {
        sizeCleanTimer->stop();
        periodCount = 0;
        if (!runInProgress())
            automaticSizeClean();
    });
}
