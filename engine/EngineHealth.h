#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

/**
 * What went wrong with the separation, for the log and the editor: stretches where separated audio
 * was not ready in time (counted lock-free, so the audio thread can count them) and the error that
 * stopped the separation, if any. One object outlives the engines a plug-in builds, so the editor
 * can read it whatever engine runs.
 */
class EngineHealth
{
public:
    /** `samples` output samples had no separated audio; `newStretch` when they follow separated audio.
        Lock-free; any thread. */
    void countMissed(std::size_t samples, bool newStretch);

    /** Stretches without separated audio since the last reset. */
    std::size_t underruns() const { return underrunCount.load(std::memory_order_relaxed); }

    /** Output samples that played without separated audio since the last reset. */
    std::size_t missedSamples() const { return missed.load(std::memory_order_relaxed); }

    /** Records why the separation stopped; the first report wins. Not for the audio thread. */
    void reportFailure(const std::string& message);

    /** True once a failure was reported. Lock-free; any thread. */
    bool failed() const { return hasFailed.load(std::memory_order_acquire); }

    /** The reported failure, or an empty text. Not for the audio thread. */
    std::string failure() const;

    /** Forgets everything: a new stream starts. Not for the audio thread. */
    void reset();

private:
    std::atomic<std::size_t> underrunCount{0};
    std::atomic<std::size_t> missed{0};
    std::atomic<bool> hasFailed{false};
    mutable std::mutex failureMutex;
    std::string failureMessage;
};
