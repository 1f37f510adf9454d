// The network on its own, one worker cycle without it, the whole engine offline (a host's bounce) on
// both network strides, and the pipeline as the command-line separator drives it.

#include "bench/BenchSupport.h"
#include "engine/StreamTiming.h"

#include "engine/InferenceFlow.h"

#include <benchmark/benchmark.h>
#include <xtensor/xrandom.hpp>
#include <xtensor/xview.hpp>

#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr std::size_t stereo = 2;

/** Host samples that complete one real-time network run. */
std::size_t cycleSamples(double rate)
{
    const double modelSamples = double(realtimeFramesPerRun * separatorModelConfig.hopSize);
    return std::size_t(std::ceil(modelSamples * rate / double(separatorModelConfig.sampleRate)));
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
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
    const xt::xtensor<float, 1> input = xt::random::randn<float>({std::size_t(benchShape.elementCount())});
    xt::xtensor<float, 1> output = xt::zeros<float>({std::size_t(benchShape.elementCount())});
    network->run(input.data(), output.data(), benchShape); // first run allocates the runtime's arenas
    for (auto _ : state)
        if (!network->run(input.data(), output.data(), benchShape))
            state.SkipWithError("network run failed");
    state.SetLabel(benchModelLabel());
}
BENCHMARK(BM_NetworkRun)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

/**
 * Everything the worker does in one real-time cycle except the network: the host delivers one run's
 * worth of samples, the worker resamples, frames 60 new frames, runs an instant network stand-in,
 * overlap-adds and queues both stems. Timed on the worker's own CPU clock, so other load on the
 * machine and the worker's waiting do not count.
 */
void BM_WorkerCycleWithoutNetwork(benchmark::State& state)
{
    const double rate = double(state.range(0));
    auto metered = std::make_shared<MeteredInference>(std::make_shared<InstantInference>());
    InferenceFlow flow(rate, metered, separatorModelConfig);
    std::thread drainer([&] { drain(flow); });
    const xt::xarray<float> chunk = makeMix(cycleSamples(rate), rate);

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

/**
 * The engine with the shipped network at exactly real time, as a host plays, in one latency mode
 * (second argument: 0 Standard, 1 Low, 2 Live): blocks of 512 arrive at the audio clock's pace and,
 * once the mode's latency has passed, the same amount is taken out through the real-time calls the
 * processor uses (never waiting). With the third argument 1 a thread keeps the other core busy.
 * Reported: the least separated audio the engine had ready beyond the block it was asked for (in
 * seconds; 0 means it ran short) and the samples that were not ready in time. Fourth argument: the
 * network's threads, 0 one thread of its own (as the plug-in runs it), 1 one pool the process shares.
 * MARLUNE_BENCH_REALTIME_SECONDS sets the played time (default 60).
 */
void BM_RealtimeHeadroom(benchmark::State& state)
{
    const double rate = double(state.range(0));
    const auto mode = static_cast<LatencyMode>(state.range(1));
    const bool busy = state.range(2) != 0;
    // 0: one intra-op thread per session, the plug-in's choice; 1: one pool the process shares.
    const NetworkThreading threading = state.range(3) != 0 ? sharedPoolThreading() : NetworkThreading{1, false, false};
    constexpr std::size_t block = 512;
    const char* secondsText = std::getenv("MARLUNE_BENCH_REALTIME_SECONDS");
    const double playedSeconds = secondsText != nullptr && std::atof(secondsText) > 0.0 ? std::atof(secondsText) : 60.0;
    for (auto _ : state)
    {
        const StreamTiming timing = streamTiming(mode, rate, separatorModelConfig);
        InferenceFlow flow(rate, createBenchInference(threading, timing.framing), timing.framing, timing.framesPerRun,
                           nullptr, timing.latency);
        const std::size_t latency = timing.latency;
        const std::size_t total = latency + std::size_t(playedSeconds * rate);
        const xt::xarray<float> mix = makeMix(total, rate);
        std::vector<float> scratch(4 * block);
        float* vocal[stereo] = {scratch.data(), scratch.data() + block};
        float* instrumental[stereo] = {scratch.data() + 2 * block, scratch.data() + 3 * block};
        std::atomic<bool> spinning{busy};
        double loadCpu = 0.0;
        const double processCpuStart = processCpuSeconds();
        std::thread load([&] {
            volatile double x = 1.0;
            while (spinning.load(std::memory_order_relaxed))
                x = x * 1.0000001 + 1e-9;
            loadCpu = threadCpuSeconds();
        });
        std::size_t sent = 0;
        double leastSpare = 1e9;
        const auto period = std::chrono::duration<double>(double(block) / rate);
        auto deadline = std::chrono::steady_clock::now();
        for (std::size_t offset = 0; offset + block <= total; offset += block)
        {
            const float* rows[stereo] = {mix.data() + offset, mix.data() + total + offset};
            flow.pushInput(rows, block);
            sent += block;
            if (sent > latency)
            {
                const std::size_t needed = std::min(block, sent - latency);
                const std::size_t ready = flow.stemsReady();
                leastSpare = std::min(leastSpare, double(ready > needed ? ready - needed : 0) / rate);
                flow.takeStems(needed, vocal, instrumental);
            }
            deadline += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
            std::this_thread::sleep_until(deadline);
        }
        spinning = false;
        load.join();
        // What the engine and this host thread took of the machine, the busy thread's share left out.
        const double engineCpu = processCpuSeconds() - processCpuStart - loadCpu;
        if (flow.health().failed())
            state.SkipWithError(flow.health().failure().c_str());
        state.counters["latency_s"] = double(latency) / rate;
        state.counters["least_spare_s"] = leastSpare;
        state.counters["underruns"] = double(flow.health().underruns());
        state.counters["missed_samples"] = double(flow.health().missedSamples());
        state.counters["cpu_%_of_core"] = 100.0 * engineCpu / (double(total) / rate);
        state.SetIterationTime(playedSeconds);
    }
    state.SetLabel(benchModelLabel());
}
BENCHMARK(BM_RealtimeHeadroom)
    ->ArgsProduct({{22050, 44100, 48000, 96000, 192000}, {1, 2}, {0, 1}, {1}})
    ->Args({44100, 2, 1, 0})
    ->Args({48000, 2, 1, 0})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

/** Seconds of audio in the offline benchmark: MARLUNE_BENCH_SECONDS, default five minutes. */
double offlineSeconds()
{
    const char* text = std::getenv("MARLUNE_BENCH_SECONDS");
    const double seconds = text ? std::atof(text) : 0.0;
    return seconds > 0.0 ? seconds : 300.0;
}

/** One offline separation: its wall time and what the network took of it. */
struct OfflineRun
{
    double wall = 0.0;
    double network = 0.0;
    std::size_t runs = 0;
    std::size_t produced = 0;
};

/** The threaded engine driven as fast as it goes, as a host's offline bounce does: one thread sends
    the file in blocks of 16384 and then the end of input, another takes everything out. */
OfflineRun runEngineOffline(const xt::xarray<float>& mix, double rate, std::shared_ptr<IInference> backend,
                            std::size_t framesPerRun)
{
    constexpr std::size_t block = 16384;
    const std::size_t length = mix.shape(1);
    auto metered = std::make_shared<MeteredInference>(std::move(backend));
    OfflineRun run;
    const double start = wallSeconds();
    {
        InferenceFlow flow(rate, metered, separatorModelConfig, framesPerRun);
        std::thread producer([&] {
            for (std::size_t offset = 0; offset < length; offset += block)
            {
                const std::size_t n = std::min(block, length - offset);
                flow.sendData(xt::view(mix, xt::all(), xt::range(offset, offset + n)));
            }
            flow.sendEOF();
        });
        run.produced = drain(flow);
        producer.join();
    }
    run.wall = wallSeconds() - start;
    run.network = metered->networkSeconds();
    run.runs = metered->runCount();
    return run;
}

/** The pipeline on this thread, as the command-line separator drives it: blocks of 16384, then the end. */
OfflineRun runPipelineOffline(const xt::xarray<float>& mix, double rate, std::shared_ptr<IInference> backend)
{
    constexpr std::size_t block = 16384;
    const std::size_t length = mix.shape(1);
    auto metered = std::make_shared<MeteredInference>(std::move(backend));
    OfflineRun run;
    const StemSink sink = [&run](const float* const*, const float* const*, std::size_t n) {
        run.produced += n;
        return true;
    };
    const double start = wallSeconds();
    SeparationPipeline pipeline(rate, metered, separatorModelConfig, offlineFramesPerRun);
    for (std::size_t offset = 0; offset < length; offset += block)
    {
        const std::size_t n = std::min(block, length - offset);
        pipeline.push(xt::view(mix, xt::all(), xt::range(offset, offset + n)), sink);
    }
    pipeline.finish(sink);
    run.wall = wallSeconds() - start;
    run.network = metered->networkSeconds();
    run.runs = metered->runCount();
    return run;
}

/** Reports an offline benchmark's figures: speed as a multiple of real time, network runs and share. */
template <typename RunOnce>
void measureOffline(benchmark::State& state, double rate, bool withNetwork, RunOnce runOnce)
{
    const double seconds = offlineSeconds();
    const xt::xarray<float> mix = makeMix(std::size_t(seconds * rate), rate);
    const std::size_t length = mix.shape(1);
    double audio = 0.0, wall = 0.0, network = 0.0;
    std::size_t runs = 0;
    for (auto _ : state)
    {
        std::shared_ptr<IInference> backend =
            withNetwork ? createBenchInference(0) : std::shared_ptr<IInference>(std::make_shared<InstantInference>());
        const OfflineRun run = runOnce(mix, rate, backend);
        state.SetIterationTime(run.wall);
        if (run.produced != length)
            state.SkipWithError(("the engine returned " + std::to_string(run.produced) + " samples for " +
                                 std::to_string(length))
                                    .c_str());
        audio += seconds;
        wall += run.wall;
        network += run.network;
        runs += run.runs;
    }
    state.counters["x_realtime"] = wall > 0.0 ? audio / wall : 0.0;
    state.counters["network_runs"] = double(runs) / double(state.iterations());
    state.counters["network_share_%"] = wall > 0.0 ? 100.0 * network / wall : 0.0;
    if (withNetwork)
        state.SetLabel(benchModelLabel());
}

/**
 * A host's offline bounce through the threaded engine. Arguments: host rate, 1 for the model through
 * ONNX Runtime or 0 for the instant stand-in, and the network stride in frames: 60 is the real-time
 * grid the plug-in uses, 253 the largest stride, what an engine that cut its segments wherever input
 * had piled up would reach in a bounce.
 */
void BM_EngineOffline(benchmark::State& state)
{
    const auto framesPerRun = std::size_t(state.range(2));
    measureOffline(state, double(state.range(0)), state.range(1) != 0,
                   [framesPerRun](const xt::xarray<float>& mix, double rate, std::shared_ptr<IInference> backend) {
                       return runEngineOffline(mix, rate, std::move(backend), framesPerRun);
                   });
}
BENCHMARK(BM_EngineOffline)
    ->Args({44100, 1, long(realtimeFramesPerRun)})
    ->Args({44100, 1, long(offlineFramesPerRun)})
    ->Args({48000, 1, long(realtimeFramesPerRun)})
    ->Args({48000, 1, long(offlineFramesPerRun)})
    ->Args({44100, 0, long(realtimeFramesPerRun)})
    ->Args({44100, 0, long(offlineFramesPerRun)})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

/** The command-line separator's path: the pipeline on one thread. Arguments: host rate, network or not. */
void BM_PipelineOffline(benchmark::State& state)
{
    measureOffline(state, double(state.range(0)), state.range(1) != 0, runPipelineOffline);
}
BENCHMARK(BM_PipelineOffline)
    ->Args({44100, 1})
    ->Args({48000, 1})
    ->Args({44100, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
} // namespace

BENCHMARK_MAIN();
