/*
 * Builds reference material for the audio tests and keeps their waits bounded. separateWithEngine
 * drives the separation pipeline directly with the embedded model and gathers every delivered
 * sample into a {stem, channel, sample} array. deviationFromStems later compares a plug-in's
 * output against that array, shifted by the latency. makeTestMix supplies the deterministic input
 * for both sides. runWithDeadline and Watchdog both end the whole process through
 * reportHangAndExit when work outlives the timeout that scaledDeadline gives them.
 */
#include "tests/host/ReferenceSeparation.h"

#include "inference/ModelConfig.h"
#include "engine/SeparationPipeline.h"
#include "inference/InferenceONNX.h"
#include "inference/ModelResource.h"
#include "tests/TestDeadline.h"

#include <xtensor/xbuilder.hpp>
#include <xtensor/xview.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <exception>
#include <future>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

xt::xarray<float> separateWithEngine(const xt::xarray<float>& input, double sampleRate)
{
    const ModelConfig config = separatorModelConfig;
    const std::vector<std::uint8_t> model = descrambleModel();
    SeparationPipeline pipeline(sampleRate, InferenceONNX::createSeparator(model.data(), model.size(), config),
                                config, realtimeFramesPerRun);
    const std::size_t n = input.shape(1);
    xt::xarray<float> stems = xt::zeros<float>({std::size_t{2}, std::size_t{2}, n});
    std::size_t at = 0;
    // Each delivery is appended at the running offset at: vocal goes to stem 0, instrumental to
    // stem 1, which is the index vocalsEverywhere returns.
    const StemSink sink = [&](const float* const* vocal, const float* const* instrumental, std::size_t count) {
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t t = 0; t < count; ++t)
            {
                stems(0, c, at + t) = vocal[c][t];
                stems(1, c, at + t) = instrumental[c][t];
            }
        at += count;
        return true;
    };
    // finish follows the single push of all input. The check below then requires exactly n samples
    // in total, so a pipeline that drops or adds samples throws instead of returning a misaligned
    // reference.
    pipeline.push(input, sink);
    pipeline.finish(sink);
    if (at != n)
        throw std::runtime_error("separateWithEngine: " + std::to_string(at) + " of " + std::to_string(n) +
                                 " samples came out");
    return stems;
}

xt::xarray<float> makeTestMix(std::size_t n, double sampleRate, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    xt::xarray<float> mix = xt::zeros<float>({std::size_t{2}, n});
    const double twoPi = 2.0 * std::numbers::pi;
    double lowPassed = 0.0;
    for (std::size_t t = 0; t < n; ++t)
    {
        const double time = static_cast<double>(t) / sampleRate;
        // A gliding tone with a slow tremolo: no period that a misaligned copy could match.
        const double glide = 220.0 * time + 40.0 * time * time;
        const double voice = 0.25 * std::sin(twoPi * glide) * (0.6 + 0.4 * std::sin(twoPi * 0.7 * time));
        // One-pole low-pass of white noise (y = 0.95·y + 0.05·x), shared by both channels, so it
        // is part of the common signal.
        lowPassed = 0.95 * lowPassed + 0.05 * noise(random);
        const double common = voice + 0.2 * lowPassed;
        mix(0, t) = static_cast<float>(common + 0.05 * noise(random));
        mix(1, t) = static_cast<float>(common + 0.05 * noise(random));
    }
    return mix;
}

float deviationFromStems(const SampleAt& output, const xt::xarray<float>& stems, const StemAt& stemAt,
                         std::size_t latency, std::size_t from, std::size_t to)
{
    // from ≥ latency keeps t − latency from going below zero, and to − latency must not pass the
    // stems' length. With latency 100, from 100 and to 150, 50 stem samples suffice.
    if (from < latency || to - latency > stems.shape(2))
        throw std::invalid_argument("deviationFromStems: range outside the reference");
    float worst = 0.0f;
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t t = from; t < to; ++t)
        {
            const float d = std::abs(output(c, t) - stems(stemAt(t), c, t - latency));
            // std::max would drop a NaN comparison, so any non-finite difference is turned into
            // infinity and always becomes the worst.
            worst = std::max(worst, std::isfinite(d) ? d : std::numeric_limits<float>::infinity());
        }
    return worst;
}

namespace
{
[[noreturn]] void reportHangAndExit(const char* what, std::chrono::seconds timeout)
{
    std::fprintf(stderr, "FATAL: %s did not finish within %lld s; a thread is stuck, aborting the test run\n", what,
                 static_cast<long long>(timeout.count()));
    std::fflush(stderr);
    // _Exit skips destructors and atexit handlers, so the stuck thread is never joined; the run
    // ends with status 3.
    std::_Exit(3);
}
} // namespace

void runWithDeadline(const char* what, std::chrono::seconds baseTimeout, const std::function<void()>& work,
                     const std::function<void()>& waitStep)
{
    const auto timeout = scaledDeadline(baseTimeout);
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // With a waitStep, this polls without blocking and calls the step on every pass; without one,
    // it blocks up to 100 ms per pass.
    while (done.wait_for(std::chrono::milliseconds(waitStep ? 0 : 100)) != std::future_status::ready)
    {
        if (std::chrono::steady_clock::now() > deadline)
            reportHangAndExit(what, timeout);
        if (waitStep)
            waitStep();
    }
    runner.join();
    done.get(); // rethrows what the work threw
}

Watchdog::Watchdog(const char* what, std::chrono::seconds baseTimeout)
    : guard([this, what, timeout = scaledDeadline(baseTimeout)] {
          std::unique_lock<std::mutex> lock(mutex);
          // The predicate covers a notify that comes before the wait starts and any spurious
          // wakeup.
          if (!disarmed.wait_for(lock, timeout, [this] { return done; }))
              reportHangAndExit(what, timeout);
      })
{
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // done is set under the mutex so the guard's predicate sees it. join then returns once the
        // guard has left its wait.
        done = true;
    }
    disarmed.notify_one();
    guard.join();
}
