// One benchmark per signal stage of the engine, at the sizes the engine uses them with.

#include "bench/BenchSupport.h"

#include "dsp/FFTTransformer.h"
#include "dsp/PostProcessor.h"
#include "dsp/PreProcessor.h"
#include "dsp/Window.h"
#include "engine/BufferAggregator.h"
#include "engine/InferenceFlow.h"
#include "resampling/Resampler.h"

#include <benchmark/benchmark.h>
#include <xtensor/xadapt.hpp>
#include <xtensor/xrandom.hpp>
#include <xtensor/xview.hpp>

namespace
{
constexpr ModelConfig config = separatorModelConfig;
constexpr std::size_t stereo = 2;

xt::xtensor<float, 1> blackman()
{
    const std::vector<float> w = getWindow(WindowType::Blackman, int(config.fftSize));
    return xt::adapt(w, {w.size()});
}

void BM_FFTForward(benchmark::State& state)
{
    PFFFTTransformer fft(config.fftSize, false);
    const xt::xtensor<double, 2> frames = xt::random::randn<double>({stereo, config.fftSize});
    for (auto _ : state)
        benchmark::DoNotOptimize(fft.forward(frames));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FFTForward)->Unit(benchmark::kMicrosecond);

void BM_FFTBackward(benchmark::State& state)
{
    PFFFTTransformer fft(config.fftSize, false);
    const xt::xtensor<double, 2> spectra = xt::random::randn<double>({stereo, config.fftSize});
    for (auto _ : state)
        benchmark::DoNotOptimize(fft.backward(spectra));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FFTBackward)->Unit(benchmark::kMicrosecond);

/** PreProcessor::put with `frames` new frames per call, the network replaced by an instant stand-in. */
void BM_PreProcessorPut(benchmark::State& state)
{
    const auto frames = std::size_t(state.range(0));
    PreProcessor pre(stereo, config.fftSize, config.hopSize, blackman(), std::make_shared<InstantInference>(),
                     config.segmentFrames, true);
    const std::size_t length = config.fftSize + (frames - 1) * config.hopSize;
    const xt::xarray<float> signal = makeMix(length, 44100.0);
    pre.put(signal, false); // the first segment is special; time the steady state
    for (auto _ : state)
        benchmark::DoNotOptimize(pre.put(signal, false));
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(frames)); // frames per second
}
BENCHMARK(BM_PreProcessorPut)->Arg(60)->Arg(253)->Unit(benchmark::kMillisecond);

void BM_PostProcessorFrame(benchmark::State& state)
{
    PostProcessor post(stereo, config.fftSize, config.hopSize, blackman());
    xt::xarray<double> frame = xt::random::randn<double>({stereo, config.fftSize});
    for (std::size_t c = 0; c < stereo; ++c)
        frame(c, 1) = 0.0; // bin 0 has no imaginary part in the spectrum layout
    for (auto _ : state)
        benchmark::DoNotOptimize(post.process(frame));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostProcessorFrame)->Unit(benchmark::kMicrosecond);

/** One second of stereo audio through a streaming converter, in the engine's two directions. */
void BM_Resampler(benchmark::State& state)
{
    const double from = double(state.range(0)), to = double(state.range(1));
    Resampler resampler(stereo, from, to);
    const xt::xarray<float> second = makeMix(std::size_t(from), from);
    resampler.resample(second); // past the filter's start-up
    for (auto _ : state)
        benchmark::DoNotOptimize(resampler.resample(second));
    state.counters["x_realtime"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Resampler)->Args({48000, 44100})->Args({44100, 48000})->Unit(benchmark::kMillisecond);

/** The input queue over one cycle: the audio thread adds 120 blocks of 512, the worker takes 61440. */
void BM_InputQueueCycle(benchmark::State& state)
{
    const std::size_t latency = 265216;
    BufferAggregator queue(stereo, 4 * latency);
    const xt::xarray<double> block = xt::random::randn<double>({stereo, std::size_t(512)});
    queue.add(xt::zeros<double>({stereo, latency})); // a typical backlog that every get shifts
    for (auto _ : state)
    {
        for (int i = 0; i < 120; ++i)
            queue.add(block);
        benchmark::DoNotOptimize(queue.get(61440, 0));
    }
}
BENCHMARK(BM_InputQueueCycle)->Unit(benchmark::kMicrosecond);

/** The model-rate queue over one cycle: a resampled chunk in, a segment out keeping fftSize samples. */
void BM_ModelQueueCycle(benchmark::State& state)
{
    BufferAggregator queue(stereo, config.sampleRate * 10);
    const xt::xarray<double> chunk = xt::random::randn<double>({stereo, std::size_t(61440)});
    queue.add(xt::zeros<double>({stereo, config.fftSize}));
    for (auto _ : state)
    {
        queue.add(chunk);
        benchmark::DoNotOptimize(queue.get(61440 + config.fftSize, config.fftSize));
    }
}
BENCHMARK(BM_ModelQueueCycle)->Unit(benchmark::kMicrosecond);

/** One output queue over one cycle: 15 staged blocks of 4096 in, everything taken by the audio thread. */
void BM_OutputQueueCycle(benchmark::State& state)
{
    BufferAggregator queue(stereo, 441000);
    const xt::xarray<double> block = xt::random::randn<double>({stereo, config.fftSize});
    for (auto _ : state)
    {
        for (int i = 0; i < 15; ++i)
            queue.add(block);
        benchmark::DoNotOptimize(queue.get(0, 0));
    }
}
BENCHMARK(BM_OutputQueueCycle)->Unit(benchmark::kMicrosecond);
} // namespace
