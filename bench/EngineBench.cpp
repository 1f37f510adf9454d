// The network on its own, one worker cycle without it, and the whole engine offline.

#include "bench/BenchSupport.h"

#include "engine/InferenceFlow.h"

#include <benchmark/benchmark.h>
#include <xtensor/xrandom.hpp>
#include <xtensor/xview.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace
{
constexpr std::size_t stereo = 2;
constexpr std::size_t cycleSamples = 61440; // host samples that wake the worker

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** Wraps a backend and keeps the worker's clocks around each network run, so the time the worker
    spends outside the network can be told apart from the network's own. */
class MeteredInference final : public IInference
{
public:
    explicit MeteredInference(std::shared_ptr<IInference> inner) : inner(std::move(inner)) {}

    bool run(const float* input, float* output, const Shape& shape) override
    {
        const double cpuStart = threadCpuSeconds(), wallStart = wallSeconds();
        const bool ok = inner->run(input, output, shape);
        const double cpuEnd = threadCpuSeconds(), wallEnd = wallSeconds();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (runs > 0)
                cpuOutsideSinceLastRun = cpuStart - lastCpuEnd;
            lastCpuEnd = cpuEnd;
            networkWall += wallEnd - wallStart;
            ++runs;
        }
        ran.notify_all();
        return ok;
    }

    /** Waits until the network has run `count` times in all; returns the worker CPU seconds spent
        between the last two runs outside the network. */
    double waitForRuns(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        ran.wait(lock, [&] { return runs >= count; });
        return cpuOutsideSinceLastRun;
    }

    std::size_t runCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return runs;
    }

    double networkSeconds()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return networkWall;
    }

private:
    std::shared_ptr<IInference> inner;
    std::mutex mutex;
    std::condition_variable ran;
    std::size_t runs = 0;
    double lastCpuEnd = 0.0;
    double cpuOutsideSinceLastRun = 0.0;
    double networkWall = 0.0;
};

/** Takes both stems out of the engine until it stops; returns the samples per stem. */
std::size_t drain(InferenceFlow& flow)
{
    std::size_t total = 0;
    for (;;)
    {
        const xt::xarray<float> stems = flow.retrieveData(0, InferenceFlow::Both, true);
        if (stems.dimension() != 3)
            return total;
        total += stems.shape(2);
    }
}

/** One network run of the model through the ONNX Runtime backend, with 1 or 2 intra-op threads (0 = default). */
void BM_NetworkRun(benchmark::State& state)
{
    const int threads = int(state.range(0));
    const std::shared_ptr<IInference> network = createBenchInference(threads);
    const xt::xtensor<float, 1> input = xt::random::randn<float>({std::size_t(separatorShape.elementCount())});
    xt::xtensor<float, 1> output = xt::zeros<float>({std::size_t(separatorShape.elementCount())});
    network->run(input.data(), output.data(), separatorShape); // first run allocates the runtime's arenas
    for (auto _ : state)
        if (!network->run(input.data(), output.data(), separatorShape))
            state.SkipWithError("network run failed");
    state.SetLabel(benchModelLabel());
}
BENCHMARK(BM_NetworkRun)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

/**
 * Everything the worker does in one real-time cycle except the network: the host delivers 61440
 * samples, the worker resamples, frames 60 new frames, runs an instant network stand-in,
 * overlap-adds and queues both stems. Timed on the worker's own CPU clock, so other load on the
 * machine and the worker's waiting do not count.
 */
void BM_WorkerCycleWithoutNetwork(benchmark::State& state)
{
    const double rate = double(state.range(0));
    auto metered = std::make_shared<MeteredInference>(std::make_shared<InstantInference>());
    InferenceFlow flow(rate, metered, separatorModelConfig);
    std::thread drainer([&] { drain(flow); });
    const xt::xarray<float> chunk = makeMix(cycleSamples, rate);

    std::size_t runs = 0;
    for (int i = 0; i < 3; ++i) // the first cycles are shorter: padding, then a filling segment
    {
        flow.sendData(chunk);
        metered->waitForRuns(++runs);
    }
    for (auto _ : state)
    {
        flow.sendData(chunk);
        state.SetIterationTime(metered->waitForRuns(++runs));
    }
    flow.sendEOF();
    drainer.join();
}
BENCHMARK(BM_WorkerCycleWithoutNetwork)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

/** Seconds of audio in the offline benchmark: MARLUNE_BENCH_SECONDS, default five minutes. */
double offlineSeconds()
{
    const char* text = std::getenv("MARLUNE_BENCH_SECONDS");
    const double seconds = text ? std::atof(text) : 0.0;
    return seconds > 0.0 ? seconds : 300.0;
}

/**
 * The whole engine offline, as the command-line separator drives it: one thread sends the file in
 * blocks of 16384 and then the end of input, another takes everything out. Arguments: host rate,
 * and 1 for the model through ONNX Runtime or 0 for the instant stand-in (the engine without the network).
 */
void BM_EngineOffline(benchmark::State& state)
{
    const double rate = double(state.range(0));
    const bool withNetwork = state.range(1) != 0;
    const double seconds = offlineSeconds();
    const xt::xarray<float> mix = makeMix(std::size_t(seconds * rate), rate);
    const std::size_t length = mix.shape(1);
    constexpr std::size_t block = 16384;

    double audio = 0.0, wall = 0.0, network = 0.0;
    std::size_t runs = 0;
    for (auto _ : state)
    {
        std::shared_ptr<IInference> backend =
            withNetwork ? createBenchInference(0) : std::shared_ptr<IInference>(std::make_shared<InstantInference>());
        auto metered = std::make_shared<MeteredInference>(backend);
        const double start = wallSeconds();
        std::size_t produced = 0;
        {
            InferenceFlow flow(rate, metered, separatorModelConfig);
            std::thread producer([&] {
                for (std::size_t offset = 0; offset < length; offset += block)
                {
                    const std::size_t n = std::min(block, length - offset);
                    flow.sendData(xt::view(mix, xt::all(), xt::range(offset, offset + n)));
                }
                flow.sendEOF();
            });
            produced = drain(flow);
            producer.join();
        }
        const double elapsed = wallSeconds() - start;
        state.SetIterationTime(elapsed);
        // The resamplers may round the length of a resampled stream by a sample or two.
        if (produced + 2 < length || produced > length + 2)
            state.SkipWithError(("the engine returned " + std::to_string(produced) + " samples for " +
                                 std::to_string(length))
                                    .c_str());
        audio += seconds;
        wall += elapsed;
        network += metered->networkSeconds();
        runs += metered->runCount();
    }
    state.counters["x_realtime"] = wall > 0.0 ? audio / wall : 0.0;
    state.counters["network_runs"] = double(runs) / double(state.iterations());
    state.counters["network_share_%"] = wall > 0.0 ? 100.0 * network / wall : 0.0;
    if (withNetwork)
        state.SetLabel(benchModelLabel());
}
BENCHMARK(BM_EngineOffline)
    ->Args({44100, 1})
    ->Args({48000, 1})
    ->Args({44100, 0})
    ->Args({48000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
} // namespace

BENCHMARK_MAIN();
