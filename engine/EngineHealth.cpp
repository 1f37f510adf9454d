#include "engine/EngineHealth.h"

void EngineHealth::countMissed(std::size_t samples, bool newStretch)
{
    if (newStretch)
        underrunCount.fetch_add(1, std::memory_order_relaxed);
    missed.fetch_add(samples, std::memory_order_relaxed);
}

void EngineHealth::reportFailure(const std::string& message)
{
    const std::lock_guard<std::mutex> lock(failureMutex);
    if (hasFailed.load(std::memory_order_relaxed))
        return;
    failureMessage = message;
    hasFailed.store(true, std::memory_order_release);
}

std::string EngineHealth::failure() const
{
    const std::lock_guard<std::mutex> lock(failureMutex);
    return failureMessage;
}

void EngineHealth::reset()
{
    const std::lock_guard<std::mutex> lock(failureMutex);
    failureMessage.clear();
    hasFailed.store(false, std::memory_order_release);
    underrunCount.store(0, std::memory_order_relaxed);
    missed.store(0, std::memory_order_relaxed);
}
