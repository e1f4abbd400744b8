#pragma once

#include <QLoggingCategory>

// The program's logging categories, each defined once (logging.cpp). Warnings and above are on
// by default; debug output, the POP3 wire log among it, only when asked for, through
// QT_LOGGING_RULES (for example "quellmail.*.debug=true") or quellmail-cli --debug.
//
//   quellmail.pop3       connections, TLS, login: what went wrong and with which server
//   quellmail.pop3.wire  every command sent and every status line received, secrets masked
//   quellmail.clean      a clean's decisions and failures (filter/, deleted-copy keeping)
//   quellmail.store      the settings store, Spamers.txt, the deleted-messages store
//   quellmail.gui        the windows; failures an event handler caught
Q_DECLARE_LOGGING_CATEGORY(lcPop3)
Q_DECLARE_LOGGING_CATEGORY(lcPop3Wire)
Q_DECLARE_LOGGING_CATEGORY(lcClean)
Q_DECLARE_LOGGING_CATEGORY(lcStore)
Q_DECLARE_LOGGING_CATEGORY(lcGui)

namespace QuellLog {
// The filter rules that turn every debug category of the program on.
inline constexpr const char kDebugRules[] = "quellmail.*.debug=true";
} // namespace QuellLog
