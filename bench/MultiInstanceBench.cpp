// Six instances of the processor in one process, played by one host thread at exactly real time, as a
// DAW plays six tracks: do their networks keep up on this machine's cores, and at what CPU cost?

#include "bench/BenchSupport.h"
#include "engine/RunScheduler.h"
#include "inference/InferenceONNX.h"
#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr double hostRate = 44100.0;
constexpr int hostBlock = 512;

/** The network threads an instance is built with. */
enum class Threading
{
    RuntimeDefault = 0, ///< the runtime's default pool per session (one thread per core), spinning
    PluginChoice = 1,   ///< what the plug-in builds: one thread per session (the engine's worker), no spinning
    SharedPool = 2,     ///< one pool for the process, a thread per core, no spinning
};

double playedSeconds()
{
    const char* text = std::getenv("MARLUNE_BENCH_REALTIME_SECONDS");
    return text != nullptr && std::atof(text) > 0.0 ? std::atof(text) : 60.0;
}

std::unique_ptr<AudioPluginAudioProcessor> makeInstance(Threading threading)
{
    if (threading == Threading::PluginChoice)
        return std::make_unique<AudioPluginAudioProcessor>();
    const NetworkThreading runtimeDefault{.intraOpThreads = 0, .spinning = true, .sharedPool = false};
    const NetworkThreading chosen = threading == Threading::SharedPool ? sharedPoolThreading() : runtimeDefault;
    return std::make_unique<AudioPluginAudioProcessor>([chosen](const ModelConfig& framing) {
        const std::vector<std::uint8_t> model = benchModelBytes();
        return InferenceONNX::createSeparator(model.data(), model.size(), framing, chosen);
    });
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int processThreads()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    return 0;
}

/**
 * Three Standard and three Low instances (arguments: threading, instances, offline, scheduled), each with its
 * own 10 s of mix (looped), played in turn by one host thread in 512-sample blocks at exactly real
 * time, from the start through the Standard latency and then MARLUNE_BENCH_REALTIME_SECONDS (default
 * 60) more. All six streams start together, so their network runs fall due together: the worst case.
 * Reported per latency mode: the late stretches, the seconds played unseparated and the engines that
 * fell so far behind that they stopped; and over the measured part the process's CPU (in cores and per
 * instance), its threads, and the host thread's slowest cycle of six blocks as a share of a block.
 *
 * Offline (third argument 1) the same instances render 20 s past the latency as fast as they go, as
 * an export does: what one instance costs in CPU per second of audio, whatever else the machine is
 * doing, and how fast the six render together.
 */
void BM_SixInstances(benchmark::State& state)
{
    const auto threading = static_cast<Threading>(state.range(0));
    const int instances = int(state.range(1)); // the first half Standard, the rest Low
    const bool offline = state.range(2) != 0;
    // 1: the runs take turns from the process's scheduler, as in the plug-in; 0: every run goes at once.
    const bool scheduled = state.range(3) != 0;
    const std::size_t defaultRuns = defaultConcurrentRuns(std::thread::hardware_concurrency());
    processRunScheduler()->setConcurrentRuns(scheduled ? defaultRuns : 0);
    const double seconds = offline ? 20.0 : playedSeconds();
    for (auto _ : state)
    {
        std::vector<std::unique_ptr<AudioPluginAudioProcessor>> processors;
        std::vector<xt::xarray<float>> mixes;
        std::size_t longestLatency = 0;
        for (int i = 0; i < instances; ++i)
        {
            auto processor = makeInstance(threading);
            processor->latencyParameter() = i < instances / 2 ? 0 : 1;
            processor->setNonRealtime(offline);
            processor->setPlayConfigDetails(2, 2, hostRate, hostBlock);
            processor->prepareToPlay(hostRate, hostBlock);
            if (processor->getLatencySamples() <= 0)
            {
                state.SkipWithError(("instance did not build its engine: "
                                     + processor->separationHealth()->failure()).c_str());
                return;
            }
            longestLatency = std::max(longestLatency, std::size_t(processor->getLatencySamples()));
            processors.push_back(std::move(processor));
            mixes.push_back(makeMix(std::size_t(hostRate * 10.0), hostRate, unsigned(i + 1)));
        }
        const std::size_t mixLength = mixes.front().shape(1);
        juce::AudioBuffer<float> buffer(2, hostBlock);
        juce::MidiBuffer midi;
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(hostBlock / hostRate));
        const std::size_t measuredFrom = longestLatency;
        const std::size_t total = measuredFrom + std::size_t(seconds * hostRate);

        double cpuAtStart = 0.0;
        auto wallAtStart = std::chrono::steady_clock::now();
        double slowestCycle = 0.0;
        auto deadline = std::chrono::steady_clock::now();
        for (std::size_t position = 0; position < total; position += hostBlock)
        {
            if (position < measuredFrom && position + hostBlock >= measuredFrom)
            {
                cpuAtStart = cpuSeconds();
                wallAtStart = std::chrono::steady_clock::now();
            }
            const auto cycleStart = std::chrono::steady_clock::now();
            for (int i = 0; i < instances; ++i)
            {
                const auto& mix = mixes[std::size_t(i)];
                for (int c = 0; c < 2; ++c)
                    for (int s = 0; s < hostBlock; ++s)
                        buffer.setSample(c, s, mix(std::size_t(c), (position + std::size_t(s)) % mixLength));
                processors[std::size_t(i)]->processBlock(buffer, midi);
            }
            if (position >= measuredFrom)
                slowestCycle = std::max(
                    slowestCycle, std::chrono::duration<double>(std::chrono::steady_clock::now() - cycleStart).count());
            deadline += period;
            if (!offline)
                std::this_thread::sleep_until(deadline);
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallAtStart).count();
        const double cpu = cpuSeconds() - cpuAtStart;
        state.counters["cpu_cores"] = cpu / wall;
        state.counters["cpu_per_instance"] = cpu / (seconds * instances);
        state.counters["x_realtime"] = seconds / wall;
        state.counters["threads"] = processThreads();
        state.counters["slowest_cycle_%_of_block"] = 100.0 * slowestCycle / (hostBlock / hostRate);
        // An engine that fell so far behind that it stopped (its input ring full) is counted, not
        // skipped: on a machine busy elsewhere that is the measurement.
        double late[2] = {0.0, 0.0};
        double missed[2] = {0.0, 0.0};
        double stopped[2] = {0.0, 0.0};
        for (int i = 0; i < instances; ++i)
        {
            const auto health = processors[std::size_t(i)]->separationHealth();
            const int mode = i < instances / 2 ? 0 : 1;
            late[mode] += double(health->underruns());
            missed[mode] += double(health->missedSamples());
            stopped[mode] += health->failed() ? 1.0 : 0.0;
        }
        state.counters["late_standard"] = late[0];
        state.counters["late_low"] = late[1];
        state.counters["missed_s_standard"] = missed[0] / hostRate;
        state.counters["missed_s_low"] = missed[1] / hostRate;
        state.counters["stopped_standard"] = stopped[0];
        state.counters["stopped_low"] = stopped[1];
        state.SetIterationTime(seconds);
        for (auto& processor : processors)
            processor->releaseResources();
    }
    processRunScheduler()->setConcurrentRuns(defaultRuns);
    state.SetLabel(benchModelLabel());
}
// Six instances in real time: the runtime's default as it was, then the shared pool and one thread per
// session each without and with the runs taking turns; one Low instance alone as the plug-in builds
// it (whether this machine keeps even one in time at the moment); then the six offline.
BENCHMARK(BM_SixInstances)
    ->ArgNames({"threading", "instances", "offline", "scheduled"})
    ->Args({0, 6, 0, 0})
    ->Args({2, 6, 0, 0})
    ->Args({2, 6, 0, 1})
    ->Args({1, 6, 0, 0})
    ->Args({1, 6, 0, 1})
    ->Args({1, 1, 0, 1})
    ->Args({0, 6, 1, 0})
    ->Args({2, 6, 1, 1})
    ->Args({1, 6, 1, 0})
    ->Args({1, 6, 1, 1})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);
} // namespace
