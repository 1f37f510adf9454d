#pragma once

#include "inference/IInference.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

/**
 * Wraps a network double so a test can hold it up, as a busy machine or a page fault would: while
 * held, every run waits inside the network until released. It can also make runs fail outright, the
 * way a runtime reports a failed inference.
 */
class HeldNetwork final : public IInference
{
public:
    explicit HeldNetwork(std::shared_ptr<IInference> inner) : inner(std::move(inner)) {}

    bool run(const float* input, float* output, const Shape& shape) override
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            ++started;
            changed.notify_all();
            changed.wait(lock, [&] { return !held; });
        }
        if (failing)
            return false;
        return inner->run(input, output, shape);
    }

    /** Runs from now on wait until release(). */
    void hold()
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = true;
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = false;
        changed.notify_all();
    }

    /** Runs entered so far, including one waiting now. */
    std::size_t runsStarted()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return started;
    }

    /** Runs from now on report failure. */
    std::atomic<bool> failing{false};

private:
    std::shared_ptr<IInference> inner;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    std::size_t started = 0;
};
