#pragma once

#include <xtensor/xarray.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

// Helpers for tests that check the plug-in's audio against the separation engine driven directly.
// They use only the core library (no JUCE), so both the in-process processor tests and the
// real-host tests can link them.

/**
 * Separates input ({2, n}, host rate) with the embedded model through the separation pipeline on the
 * real-time network grid, in one piece, and returns every sample it delivers for both stems,
 * {2 stems, 2 channels, n}, vocal first. Output sample t belongs to input sample t. The engine runs the
 * network on the same grid whatever its blocks and timing, so the plug-in's stems must equal these
 * to float precision, except within the last run's worth of samples, which the end of the stream changes.
 */
xt::xarray<float> separateWithEngine(const xt::xarray<float>& input, double sampleRate);

/** Sample t of channel c of some output under test. */
using SampleAt = std::function<float(std::size_t c, std::size_t t)>;

/** The stem (0 vocal, 1 instrumental) that output sample t should carry. */
using StemAt = std::function<std::size_t(std::size_t t)>;

/**
 * Largest |output(c, t) - stems(stemAt(t), c, t - latency)| over both channels and t in [from, to);
 * infinity where the output is not finite. from must not lie below latency.
 */
float deviationFromStems(const SampleAt& output, const xt::xarray<float>& stems, const StemAt& stemAt,
                         std::size_t latency, std::size_t from, std::size_t to);

/** The vocal stem everywhere. */
inline std::size_t vocalsEverywhere(std::size_t)
{
    return 0;
}

/**
 * A deterministic stereo test mix of n samples: a part common to both channels (what the
 * separator keeps as "vocals"), plus independent noise per channel, so that the separated
 * stem clearly differs from the input and from any shifted copy of itself.
 */
xt::xarray<float> makeTestMix(std::size_t n, double sampleRate, unsigned seed);

/**
 * Runs work on its own thread and waits at most timeout for it. A plug-in or engine that hangs
 * cannot be cancelled, so on timeout this reports what hung and ends the process with a failure
 * instead of leaving the test run blocked. waitStep runs on the calling thread while it waits
 * (for example to pump a message loop).
 */
void runWithDeadline(const char* what, std::chrono::seconds timeout, const std::function<void()>& work,
                     const std::function<void()>& waitStep = {});

/**
 * Bounds a call that has to run on the current thread (for example a plug-in's prepare on the
 * message thread): if the guard is still alive after timeout, it reports what hung and ends the
 * process with a failure.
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
