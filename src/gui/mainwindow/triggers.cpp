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

void TForm3::setupTriggers()
{
    FnugryRASNotify1 = new ConnectionNotifier(nullptr, this);
    FnugryRASNotify1->setObjectName(QStringLiteral("FnugryRASNotify1"));
    connect(FnugryRASNotify1, &ConnectionNotifier::connected, this,
            [this](const QString &) { FnugryRASNotify1Connected(); });
    connect(FnugryRASNotify1, &ConnectionNotifier::disconnected, this,
            [this](const QString &) { FnugryRASNotify1Disconnected(); });

    // Leaving dial-up mode also ends a start delay or wait that is still pending.
    connect(CheckBox3, &QCheckBox::toggled, this, [this](bool on) {
        if (!on)
            guarded([this] { cancelConnectStart(); });
    });

    // A wait the user turned off ends. Left running it could never clean (its seconds are
    // gone) and, still running, it would keep the next connect from starting a new one.
    connect(CheckBox6, &QCheckBox::toggled, this, [this](bool on) {
        if (!on)
            guarded([this] {
                Timer5->stop();
                WaitCount = 0;
            });
    });

    // The connections up now are the first view: they start nothing.
    FnugryRASNotify1->start();
}

void TForm3::cleanDispatch()
{
    // Runs never overlap on the one connection: a trigger due during a run is skipped and the
    // next one comes on its schedule.
    if (runInProgress())
        return;
    if (CheckBox9->isChecked() || CheckBox10->isChecked())
        startIfStopped(Timer6);
    else
        automaticClean();
}

void TForm3::startPeriodTimerIfLan()
{
    if (CheckBox5->isChecked() && CheckBox8->isChecked())
        startIfStopped(Timer3);
}

void TForm3::cancelConnectStart()
{
    // A start delay or wait that outlives its connection would only fail to connect.
    Timer1->stop();
    Timer5->stop();
    WaitCount = 0;
}

void TForm3::FnugryRASNotify1Connected()
{
    guarded([&] {
        if (CheckBox3->isChecked() && !CheckBox6->isChecked())
            startIfStopped(Timer1);
        if (CheckBox3->isChecked() && CheckBox6->isChecked())
            startIfStopped(Timer5);
        if (CheckBox5->isChecked()) {
            PeriodCount = 0;
            startIfStopped(Timer3);
        }
    });
}

void TForm3::FnugryRASNotify1Disconnected()
{
    guarded([&] {
        setTooltip(QStringLiteral("Quell Mail (Not connected)"));
        PeriodCount = 0;
        WaitCount = 0;
        Timer3->stop();
        cancelConnectStart();
    });
}

void TForm3::Timer1Timer()
{
    guarded([&] {
        PeriodCount = 0;
        Timer1->stop();
        cleanDispatch();
    });
}

void TForm3::Timer3Timer()
{
    guarded([&] {
        ++PeriodCount;
        const qint64 minutes = wholeNumber(Edit2->currentText());
        if (PeriodCount == minutes * 60) {
            PeriodCount = 0;
            cleanDispatch();
        }
    });
}

void TForm3::Timer4Timer()
{
    guarded([&] {
        Timer4->stop();
        StatusPanel0->clear();
    });
}

void TForm3::Timer5Timer()
{
    guarded([&] {
        ++WaitCount;
        const qint64 seconds = wholeNumber(ComboBox1->currentText());
        if (WaitCount == seconds) {
            Timer5->stop();
            WaitCount = 0;
            cleanDispatch();
        }
    });
}

void TForm3::Timer6Timer()
{
    guarded([&] {
        Timer6->stop();
        PeriodCount = 0;
        if (!runInProgress())
            automaticSizeClean();
    });
}
