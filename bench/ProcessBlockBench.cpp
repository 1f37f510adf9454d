// The plug-in's processBlock once separated output flows, driven in-process at the host's pace.
// Every allocation made on the audio thread during a block is counted.

#include "bench/BenchSupport.h"
#include "engine/InferenceFlow.h"
#include "plugin/PluginProcessor.h"
#include "tests/support/HeldNetwork.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace
{
// Set only around processBlock on the benchmark's (audio) thread, so the worker's and the
// runtime's allocations elsewhere are not counted.
thread_local bool countAllocations = false;
thread_local std::size_t allocations = 0;

void* allocate(std::size_t size, std::size_t alignment)
{
    if (countAllocations)
        ++allocations;
    void* p = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                                                    : std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
} // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, std::size_t(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, std::size_t(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace
{
constexpr double rate = 44100.0;

/** Runs the calling thread at SCHED_FIFO while it lives, where the machine permits it. */
class RealtimeThread
{
public:
    explicit RealtimeThread(bool wanted)
    {
        if (!wanted || pthread_getschedparam(pthread_self(), &previousPolicy, &previous) != 0)
            return;
        sched_param parameters{};
        parameters.sched_priority = 70; // where JACK and PipeWire put a DAW's audio threads
        raised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
    }
    ~RealtimeThread()
    {
        if (raised)
            pthread_setschedparam(pthread_self(), previousPolicy, &previous);
    }
    RealtimeThread(const RealtimeThread&) = delete;
    RealtimeThread& operator=(const RealtimeThread&) = delete;

    bool active() const { return raised; }

private:
    int previousPolicy = SCHED_OTHER;
    sched_param previous{};
    bool raised = false;
};

/** How many times faster than real time the blocks are delivered: MARLUNE_BENCH_PACE, default 4. */
double pace()
{
    const char* text = std::getenv("MARLUNE_BENCH_PACE");
    const double value = text ? std::atof(text) : 0.0;
    return value > 0.0 ? value : 4.0;
}

/**
 * processBlock for blocks of the given size, timed block by block. Blocks arrive at a steady pace
 * (a few times real time, so the worker keeps ahead the way it does in a host) and only after the
 * reported latency has passed, so every timed block outputs separated audio, including the rare
 * ones that refill the cache from the engine.
 */
void BM_ProcessBlock(benchmark::State& state)
{
    const int blockSize = int(state.range(0));
    std::unique_ptr<AudioPluginAudioProcessor> processor(static_cast<AudioPluginAudioProcessor*>(createPluginFilter()));
    processor->setPlayConfigDetails(2, 2, rate, blockSize);
    processor->prepareToPlay(rate, blockSize);
    const int latency = processor->getLatencySamples();
    if (latency <= 0)
    {
        state.SkipWithError("the processor did not build its engine");
        return;
    }

    // Ten seconds of mix, looped.
    const xt::xarray<float> mix = makeMix(std::size_t(rate * 10.0), rate);
    const std::size_t mixLength = mix.shape(1);
    juce::AudioBuffer<float> buffer(2, blockSize);
    juce::MidiBuffer midi;
    std::size_t position = 0;
    auto fill = [&] {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample(c, i, mix(std::size_t(c), (position + std::size_t(i)) % mixLength));
        position += std::size_t(blockSize);
    };

    const auto period = std::chrono::duration<double>(double(blockSize) / rate / pace());
    auto deadline = std::chrono::steady_clock::now();
    auto paced = [&] {
        deadline += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        std::this_thread::sleep_until(deadline);
    };

    // Past the latency (plus a cycle, so the worker is in its steady rhythm).
    while (position < std::size_t(latency) + 2 * 61440)
    {
        fill();
        processor->processBlock(buffer, midi);
        paced();
    }

    std::size_t blocks = 0, allocating = 0, allocationTotal = 0;
    double slowest = 0.0, total = 0.0;
    for (auto _ : state)
    {
        fill();
        allocations = 0;
        countAllocations = true;
        const auto start = std::chrono::steady_clock::now();
        processor->processBlock(buffer, midi);
        const auto end = std::chrono::steady_clock::now();
        countAllocations = false;
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        slowest = std::max(slowest, seconds);
        total += seconds;
        ++blocks;
        allocationTotal += allocations;
        allocating += allocations > 0 ? 1 : 0;
        paced();
    }
    const double blockSeconds = double(blockSize) / rate;
    state.counters["allocations"] = double(allocationTotal);
    state.counters["allocating_blocks"] = double(allocating);
    state.counters["mean_%_of_block"] = 100.0 * total / double(blocks) / blockSeconds;
    state.counters["slowest_%_of_block"] = 100.0 * slowest / blockSeconds;
    processor->releaseResources();
}
// Each size covers at least ~12 s of audio, that is several refills of the cache from the engine.
BENCHMARK(BM_ProcessBlock)->Arg(32)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_ProcessBlock)->Arg(512)->Iterations(1200)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_ProcessBlock)->Arg(4096)->Iterations(160)->Unit(benchmark::kMicrosecond)->UseManualTime();
/**
 * The audio thread's worst blocks in real time: 60 s of 64-sample blocks at the host's pace, after
 * the latency, with the shipped network. Stalled (second argument 1): the network is held up from
 * 10 s to 30 s of that minute, as a machine busy elsewhere would hold it, so the stems run dry and the
 * processor has to go on without them. Reported: the slowest block and the 99.9th percentile, in
 * microseconds and as a share of the block's duration, and the samples that played unseparated.
 */
void BM_ProcessBlockTail(benchmark::State& state)
{
    const double hostRate = double(state.range(0));
    const bool stalled = state.range(1) != 0;
    const int workerSteps = int(state.range(2));
    const bool realtimeHost = state.range(3) != 0;
    constexpr int blockSize = 64;
    const double measuredSeconds = 60.0;
    setWorkerNiceSteps(workerSteps);
    const RealtimeThread host(realtimeHost);
    state.counters["host_fifo"] = host.active() ? 1.0 : 0.0;
    for (auto _ : state)
    {
        auto network = std::make_shared<HeldNetwork>(createBenchInference(1));
        AudioPluginAudioProcessor processor([network](const ModelConfig&) { return network; });
        processor.setPlayConfigDetails(2, 2, hostRate, blockSize);
        processor.prepareToPlay(hostRate, blockSize);
        const auto latency = std::size_t(processor.getLatencySamples());
        const xt::xarray<float> mix = makeMix(std::size_t(hostRate * 10.0), hostRate);
        const std::size_t mixLength = mix.shape(1);
        juce::AudioBuffer<float> buffer(2, blockSize);
        juce::MidiBuffer midi;
        std::size_t position = 0;
        const auto period = std::chrono::duration<double>(double(blockSize) / hostRate);
        auto deadline = std::chrono::steady_clock::now();
        const auto playBlock = [&](double pace) {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample(c, i, mix(std::size_t(c), (position + std::size_t(i)) % mixLength));
            position += blockSize;
            const auto start = std::chrono::steady_clock::now();
            processor.processBlock(buffer, midi);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            deadline += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period / pace);
            std::this_thread::sleep_until(deadline);
            return seconds;
        };
        // The latency at four times real time (the worker keeps up), then a few seconds at real time.
        while (position < latency)
            playBlock(4.0);
        for (std::size_t settle = position + std::size_t(3 * hostRate); position < settle;)
            playBlock(1.0);

        const auto blocks = std::size_t(measuredSeconds * hostRate / blockSize);
        const auto holdAt = std::size_t(10.0 * hostRate / blockSize);
        std::vector<double> times(blocks);
        std::thread releaser;
        for (std::size_t b = 0; b < blocks; ++b)
        {
            if (stalled && b == holdAt)
            {
                // Released from another thread after 20 s of wall time: an audio thread that waits for
                // the network could not release it itself.
                network->hold();
                releaser = std::thread([network] {
                    std::this_thread::sleep_for(std::chrono::seconds(20));
                    network->release();
                });
            }
            times[b] = playBlock(1.0);
        }
        if (releaser.joinable())
            releaser.join();
        network->release();
        std::sort(times.begin(), times.end());
        const double worst = times.back();
        const double p999 = times[std::min(blocks - 1, std::size_t(double(blocks) * 0.999))];
        const double blockSeconds = blockSize / hostRate;
        state.counters["worst_us"] = 1e6 * worst;
        state.counters["p99.9_us"] = 1e6 * p999;
        state.counters["worst_%_of_block"] = 100.0 * worst / blockSeconds;
        state.counters["p99.9_%_of_block"] = 100.0 * p999 / blockSeconds;
        state.counters["unseparated_samples"] = double(processor.separationHealth()->missedSamples());
        state.SetIterationTime(measuredSeconds);
        processor.releaseResources();
    }
    setWorkerNiceSteps(2);
}
// Arguments: host rate, network held up (1), the worker's nice steps below the host thread (0 is
// level with it), and the host thread at a real-time policy (1), as JACK and PipeWire run a DAW's.
BENCHMARK(BM_ProcessBlockTail)
    ->Args({44100, 0, 0, 0})
    ->Args({44100, 0, 2, 0})
    ->Args({44100, 0, 0, 1})
    ->Args({44100, 0, 2, 1})
    ->Args({44100, 1, 2, 0})
    ->Args({192000, 0, 2, 0})
    ->Args({192000, 1, 2, 0})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);
} // namespace

BENCHMARK_MAIN();
