#pragma once

#include <utility>

// The catch-all of every event handler and of whole sequences: a failure ends the body
// silently and leaves in place what it already changed. Returns true when the body ran to
// its end. No exception crosses Qt's event dispatch.
template <typename Fn> bool guarded(Fn &&body) noexcept
{
    try {
        std::forward<Fn>(body)();
        return true;
    } catch (...) {
        return false;
    }
}
