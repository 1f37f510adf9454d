#include "tests/host/ReferenceSeparation.h"

#include "engine/InferenceFlow.h"
#include "inference/InferenceONNX.h"
#include "inference/ModelResource.h"
#include "tests/TestDeadline.h"

#include <xtensor/xbuilder.hpp>
#include <xtensor/xview.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
std::unique_ptr<InferenceFlow> makeEngine(double sampleRate)
{
    const ModelConfig config = separatorModelConfig;
    const Shape expected{{1, 4, config.segmentFrames, config.fftSize / 2}};
    const std::vector<std::uint8_t> model = descrambleModel();
    return std::make_unique<InferenceFlow>(sampleRate, InferenceONNX::create(model.data(), model.size(), "", expected),
                                           config);
}
} // namespace

xt::xarray<float> firstCycleStems(const xt::xarray<float>& input, std::size_t firstBlock, std::size_t count,
                                  double sampleRate)
{
    auto flow = makeEngine(sampleRate);
    flow->sendData(xt::view(input, xt::all(), xt::range(0, firstBlock)));
    return flow->retrieveData(count, InferenceFlow::Both, false);
}

xt::xarray<float> separateWithEngine(const xt::xarray<float>& input, double sampleRate)
{
    auto engine = makeEngine(sampleRate);
    InferenceFlow& flow = *engine;

    // The input queue holds far less than a long test signal while the output queues hold 10 s:
    // feed from a second thread so neither side can block the other for good.
    std::thread feeder([&] {
        constexpr std::size_t blockSize = 4096;
        const std::size_t n = input.shape(1);
        for (std::size_t start = 0; start < n; start += blockSize)
        {
            const std::size_t end = std::min(n, start + blockSize);
            flow.sendData(xt::view(input, xt::all(), xt::range(start, end)));
        }
        flow.sendEOF();
    });

    std::vector<xt::xarray<float>> pieces;
    std::size_t total = 0;
    for (;;)
    {
        xt::xarray<float> piece = flow.retrieveData(0, InferenceFlow::Both, true);
        if (piece.dimension() != 3)
            break;
        total += piece.shape(2);
        pieces.push_back(std::move(piece));
    }
    feeder.join();

    xt::xarray<float> stems = xt::zeros<float>({std::size_t{2}, std::size_t{2}, total});
    std::size_t at = 0;
    for (const auto& piece : pieces)
    {
        const std::size_t m = piece.shape(2);
        xt::view(stems, xt::all(), xt::all(), xt::range(at, at + m)) = piece;
        at += m;
    }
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
        lowPassed = 0.95 * lowPassed + 0.05 * noise(random);
        const double common = voice + 0.2 * lowPassed;
        mix(0, t) = static_cast<float>(common + 0.05 * noise(random));
        mix(1, t) = static_cast<float>(common + 0.05 * noise(random));
    }
    return mix;
}

Alignment measureAlignment(const SampleAt& output, const xt::xarray<float>& stems, std::size_t stem,
                           std::size_t latency, std::size_t from, std::size_t to)
{
    constexpr long maxLag = 1024;
    const auto snrAt = [&](long lag) {
        double signal = 0.0;
        double error = 0.0;
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t t = from; t < to; ++t)
            {
                const double expected = stems(stem, c, static_cast<std::size_t>(static_cast<long>(t - latency) + lag));
                const double d = static_cast<double>(output(c, t)) - expected;
                signal += expected * expected;
                error += std::isfinite(d) ? d * d : 1e30;
            }
        return error == 0.0 ? 1000.0 : 10.0 * std::log10(signal / error);
    };
    if (from < latency + maxLag || to + maxLag > latency + stems.shape(2))
        throw std::invalid_argument("measureAlignment: range too close to the ends of the reference");

    Alignment result;
    result.snrDb = snrAt(0);
    result.bestOtherSnrDb = -1000.0;
    for (long lag : {-1024L, -256L, -64L, 64L, 256L, 1024L})
    {
        const double snr = snrAt(lag);
        if (snr > result.bestOtherSnrDb)
        {
            result.bestOtherSnrDb = snr;
            result.bestOtherLag = lag;
        }
    }
    return result;
}

namespace
{
[[noreturn]] void reportHangAndExit(const char* what, std::chrono::seconds timeout)
{
    std::fprintf(stderr, "FATAL: %s did not finish within %lld s; a thread is stuck, aborting the test run\n", what,
                 static_cast<long long>(timeout.count()));
    std::fflush(stderr);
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
          if (!disarmed.wait_for(lock, timeout, [this] { return done; }))
              reportHangAndExit(what, timeout);
      })
{
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    disarmed.notify_one();
    guard.join();
}
