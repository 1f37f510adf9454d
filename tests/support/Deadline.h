#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

// The tests' hang detectors. A thread stuck in the engine or in a plug-in cannot be cancelled or
// joined, so a detector that fires reports what hung and ends the process with a failure: the
// run fails instead of blocking CI until its own time limit.

/** MARLUNE_TEST_DEADLINE_SCALE (default 1): how much longer the hang detectors wait.
    Sanitizer builds run our code many times slower; scaling keeps a slow run from passing for
    a stuck one without loosening the limits of the normal build. */
long deadlineScale();

/** A hang detector's limit: `base` times deadlineScale(). */
std::chrono::seconds scaledDeadline(std::chrono::seconds base);

/** Reports that `what` did not finish within `limit` and ends the process with a failure. */
[[noreturn]] void reportHangAndExit(const char* what, std::chrono::seconds limit);

/**
 * Runs work on a thread of its own and returns its result (rethrowing what it threw), waiting at
 * most scaledDeadline(timeout) before reportHangAndExit. waitStep runs on the calling thread
 * while it waits, for example to pump a message loop the work depends on.
 */
template <class Work>
auto runWithDeadline(const char* what, std::chrono::seconds timeout, Work&& work,
                     const std::function<void()>& waitStep = {}) -> std::invoke_result_t<Work&>
{
    const auto limit = scaledDeadline(timeout);
    auto done = std::async(std::launch::async, std::forward<Work>(work));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (done.wait_for(std::chrono::milliseconds(waitStep ? 0 : 100)) != std::future_status::ready)
    {
        if (std::chrono::steady_clock::now() > deadline)
            reportHangAndExit(what, limit);
        if (waitStep)
            waitStep();
    }
    return done.get();
}

/**
 * Bounds a call that has to run on the current thread (for example a plug-in's prepare on the
 * message thread): if the guard is still alive after scaledDeadline(timeout), reportHangAndExit.
 */
class Watchdog
{
public:
    Watchdog(const char* what, std::chrono::seconds timeout);
    ~Watchdog();

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex;
    std::condition_variable disarmed;
    bool done = false;
    std::thread guard;
};

/** Checks done, running between (by default a 50 ms sleep) while it does not hold, until it does
    or timeout has passed; returns done(). For waits whose end is an expected event, not a hang. */
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               const std::function<void()>& between = {});
