#pragma once

#include "log/logging.h"
#include "pop3/pop3types.h"
#include "settings/store.h"

#include <exception>
#include <utility>

// Called inside a catch block: what was caught, in the program's words. A Pop3Error's message
// and the server's (already plain) text, a StoreError's message, what() of anything else from
// the standard library.
inline QString caughtText()
{
    try {
        throw;
    } catch (const Pop3Error &e) {
        if (e.serverText.isEmpty())
            return e.message;
        return QStringLiteral("%1 (server: %2)")
            .arg(e.message, QString::fromLocal8Bit(e.serverText));
    } catch (const StoreError &e) {
        return e.message;
    } catch (const std::exception &e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("an exception of unknown type");
    }
}

// The catch-all of every event handler and of whole sequences: a failure ends the body, is
// logged as a warning (under quellmail.gui unless a category is given) and leaves in place
// what the body already changed. Returns true when the body ran to its end. No exception
// crosses Qt's event dispatch.
template <typename Fn> bool guarded(const QLoggingCategory &category, Fn &&body) noexcept
{
    try {
        std::forward<Fn>(body)();
        return true;
    } catch (...) {
        try {
            qCWarning(category).noquote() << "A step ended early:" << caughtText();
        } catch (...) {
        }
        return false;
    }
}

template <typename Fn> bool guarded(Fn &&body) noexcept
{
    return guarded(lcGui(), std::forward<Fn>(body));
}
