#pragma once

#include "pop3/sasl.h"

// The LOGIN-DELAY a server announced (RFC 2449), kept per mailbox in the settings, so that the
// next run waits for it also when it is another process (a cron job's quellmail-cli, the
// window started again). Set up at the program's start.
namespace LoginDelayStore {

void install();
// The settings' store of delays (install() gives it to LoginDelays::shared()).
LoginDelays::Store *settingsStore();

} // namespace LoginDelayStore
