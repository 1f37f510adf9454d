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
 * Separates input ({2, n}, host rate) with the embedded model through a standalone engine and
 * returns every sample the engine delivers for both stems, {2 stems, 2 channels, m}, vocal first.
 * Output sample t belongs to input sample t.
 */
xt::xarray<float> separateWithEngine(const xt::xarray<float>& input, double sampleRate);

/**
 * The worker wakes once this many host samples are queued and then takes everything queued. A
 * stream that starts with one block of at least this size, followed by less than this much more,
 * is therefore separated in one first cycle over exactly that first block: the output does not
 * depend on thread timing, and a standalone engine given the same first block reproduces it
 * sample for sample, whatever the network.
 */
inline constexpr std::size_t workerWakeUpSamples = 15 * 4096;

/**
 * The first count samples of both stems ({2 stems, 2 channels, count}, vocal first) that the
 * embedded model yields for a stream whose first block is input[:, 0:firstBlock], sent in one piece.
 */
xt::xarray<float> firstCycleStems(const xt::xarray<float>& input, std::size_t firstBlock, std::size_t count,
                                  double sampleRate);

/** Sample t of channel c of some output under test. */
using SampleAt = std::function<float(std::size_t c, std::size_t t)>;

/** How well an output lines up with one reference stem delayed by latency. */
struct Alignment
{
    double snrDb = 0.0;          // output against the stem at exactly the latency
    double bestOtherSnrDb = 0.0; // the same at the best of the probed misalignments
    long bestOtherLag = 0;       // that misalignment, in samples
};

/**
 * Compares output[t] with stems(stem, c, t - latency + lag) over t in [from, to) for lag 0 and for
 * lags of +-64, +-256 and +-1024 samples. The separation a network gives a frame depends on which
 * neighbouring frames share its segment, and the worker cuts segments as input happens to arrive, so
 * two runs over the same input agree only approximately (measured 6 to 38 dB apart): this finds a
 * lost, repeated or shifted stretch of output, not a one-sample slip (the timing-independent
 * comparisons do that).
 */
Alignment measureAlignment(const SampleAt& output, const xt::xarray<float>& stems, std::size_t stem,
                           std::size_t latency, std::size_t from, std::size_t to);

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
