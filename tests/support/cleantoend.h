#pragma once

#include "filter/cleanrun.h"

#include <QEventLoop>
#include <QObject>

// Starts a cleaning run and waits in the test's event loop for its runFinished: the test's
// stand-in for a front end that reacts to the end. Refused when a run is under way.
inline CleanRun::Result cleanToEnd(CleanRun &run, const CleanAccount &account,
                                   const SpammerList &list, const CleanOptions &options)
{
    if (!run.start(account, list, options))
        return CleanRun::Result::Refused;
    if (run.running()) {
        QEventLoop loop;
        QObject::connect(&run, &CleanRun::runFinished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return run.result();
}
