#include "engine/StreamTiming.h"

#include "engine/SeparationPipeline.h"

#include <algorithm>
#include <cmath>

namespace
{
// What the two resamplers hold back while they fill their filters: measured 31 ms at 48 to 192 kHz
// and 62 ms at 22.05 kHz.
constexpr double resamplerAllowanceSeconds = 0.07;
} // namespace

std::size_t earliestLatency(double hostSampleRate, const ModelConfig& config, std::size_t framesPerRun)
{
    // A run completes the samples before its newest frame's start; the next one comes framesPerRun
    // hops later and needs its whole window. One more hop: the worker takes input a hop at a time.
    const double modelSamples = double(framesPerRun * config.hopSize + config.fftSize + config.hopSize);
    const double hostSamples = std::ceil(modelSamples * hostSampleRate / double(config.sampleRate));
    const double resamplers = hostSampleRate == double(config.sampleRate) ? 0.0 : std::round(resamplerAllowanceSeconds * hostSampleRate);
    return static_cast<std::size_t>(hostSamples + resamplers);
}

ModelConfig framingOf(LatencyMode mode, const ModelConfig& standard)
{
    ModelConfig framing = standard;
    if (mode == LatencyMode::Live)
        framing.segmentFrames = liveSegmentFrames;
    return framing;
}

StreamTiming streamTiming(LatencyMode mode, double hostSampleRate, const ModelConfig& config)
{
    const auto seconds = [&](double s) { return static_cast<std::size_t>(std::lround(s * hostSampleRate)); };
    switch (mode)
    {
    case LatencyMode::Low:
        return {config, realtimeFramesPerRun,
                earliestLatency(hostSampleRate, config, realtimeFramesPerRun) + seconds(realtimeMarginSeconds)};
    case LatencyMode::Live:
    {
        const ModelConfig live = framingOf(mode, config);
        return {live, liveFramesPerRun,
                earliestLatency(hostSampleRate, live, liveFramesPerRun) + seconds(liveMarginSeconds)};
    }
    case LatencyMode::Standard:
        break;
    }
    return {config, realtimeFramesPerRun, separationLatency(hostSampleRate, config)};
}
