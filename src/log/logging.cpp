#include "logging.h"

// Debug messages stay off until a rule turns them on: the wire log is for a bug report.
Q_LOGGING_CATEGORY(lcPop3, "quellmail.pop3", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPop3Wire, "quellmail.pop3.wire", QtInfoMsg)
Q_LOGGING_CATEGORY(lcClean, "quellmail.clean", QtInfoMsg)
Q_LOGGING_CATEGORY(lcStore, "quellmail.store", QtInfoMsg)
Q_LOGGING_CATEGORY(lcGui, "quellmail.gui", QtInfoMsg)
