#pragma once

#include <QEventLoop>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

// Waits in a nested event loop for an operation that ends through a continuation: for tests and
// benchmarks (Pop3Client) only. The program never waits like this.
// start(then, failed) begins the operation; exactly one of the two is called, maybe at once.
template <typename T, typename Start> T waitBlocking(Start &&start)
{
    std::optional<T> value;
    std::exception_ptr failure;
    bool ended = false;
    QEventLoop loop;
    start(
        [&](T v) {
            value.emplace(std::move(v));
            ended = true;
            loop.quit();
        },
        [&](const std::exception_ptr &e) {
            failure = e;
            ended = true;
            loop.quit();
        });
    if (!ended)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*value);
}

// The same for an operation without a value.
template <typename Start> void waitBlockingDone(Start &&start)
{
    waitBlocking<bool>([&](auto then, auto failed) { start([then] { then(true); }, failed); });
}
