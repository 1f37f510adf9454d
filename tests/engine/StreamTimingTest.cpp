#include "engine/SeparationPipeline.h"
#include "engine/StreamTiming.h"
#include "tests/support/ContextNetwork.h"
#include "tests/support/ReferenceSeparation.h"

#include <gtest/gtest.h>
#include <xtensor/xview.hpp>

#include <algorithm>
#include <memory>

namespace
{
/** The most input any stem sample needed after it before the pipeline delivered it: input pushed in
    small blocks, and after each block the samples delivered so far. */
std::size_t measuredDelay(double rate, const ModelConfig& framing, std::size_t framesPerRun)
{
    SeparationPipeline pipeline(rate, std::make_shared<ContextNetwork>(), framing, framesPerRun);
    const std::size_t length = static_cast<std::size_t>(8.0 * rate);
    const xt::xarray<float> input = makeTestMix(length, rate, 3);
    std::size_t delivered = 0, worst = 0;
    const StemSink count = [&](const float* const*, const float* const*, std::size_t n) {
        delivered += n;
        return true;
    };
    constexpr std::size_t block = 64;
    for (std::size_t pushed = 0; pushed < length; pushed += block)
    {
        pipeline.push(xt::view(input, xt::all(), xt::range(pushed, std::min(length, pushed + block))), count);
        const std::size_t in = std::min(length, pushed + block);
        // Sample `delivered` (the next one to come) has waited for everything after it pushed so far.
        if (in > delivered + 1)
            worst = std::max(worst, in - delivered);
    }
    return worst;
}
} // namespace

// The latencies each mode reports at the usual rates: Standard is the first whole segment, the others
// follow from their grid.
TEST(StreamTiming, LatenciesOfTheModes)
{
    const struct
    {
        LatencyMode mode;
        double rate;
        std::size_t framesPerRun;
        std::size_t latency;
    } cases[] = {
        {LatencyMode::Standard, 44100.0, 60, 265216}, {LatencyMode::Standard, 48000.0, 60, 288670},
        {LatencyMode::Low, 44100.0, 60, 66560 + 26460},
        // 66560 model samples at 48 kHz, the resamplers' 70 ms and the 0.6 s margin.
        {LatencyMode::Low, 48000.0, 60, 72447 + 3360 + 28800},
        // Live: 6 new frames, the held-back frame, the window and one hop (11264 model samples), 0.12 s.
        {LatencyMode::Live, 44100.0, 6, 11264 + 5292},
        {LatencyMode::Live, 48000.0, 6, 12261 + 3360 + 5760},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << int(c.mode) << " at " << c.rate);
        const StreamTiming timing = streamTiming(c.mode, c.rate, separatorModelConfig);
        EXPECT_EQ(timing.framesPerRun, c.framesPerRun);
        EXPECT_EQ(timing.latency, c.latency);
        EXPECT_EQ(timing.framing.segmentFrames, c.mode == LatencyMode::Live ? 48u : 256u);
    }
}

// Whatever the rate and grid, the engine has delivered every stem sample by the time the input is
// earliestLatency ahead of it (less what the worker may still be holding, one hop), so a stream
// playing that far behind never waits on input it has not been given.
TEST(StreamTiming, EarliestLatencyCoversThePipelinesOwnDelay)
{
    for (const double rate : {22050.0, 44100.0, 48000.0, 96000.0, 192000.0})
        for (const std::size_t framesPerRun : {realtimeFramesPerRun, std::size_t(16)})
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << framesPerRun << " frames per run");
            const std::size_t hop = static_cast<std::size_t>(std::ceil(1024.0 * rate / 44100.0));
            const std::size_t delay = measuredDelay(rate, separatorModelConfig, framesPerRun);
            const std::size_t earliest = earliestLatency(rate, separatorModelConfig, framesPerRun);
            EXPECT_GE(earliest, delay + hop);
            // ... and not by much more: the grid step and the window, not slack.
            EXPECT_LT(earliest, delay + hop + static_cast<std::size_t>(0.05 * rate));
        }
}

// Live's fine grid hands the resamplers small pieces, and at 22.05 kHz they hold back a few
// milliseconds more than earliestLatency allows for; what counts is that Live's latency still leaves
// at least 0.1 s beyond the engine's own delay for the network run, at every rate.
TEST(StreamTiming, LiveLeavesTimeForTheNetworkRunAtEveryRate)
{
    const ModelConfig live = framingOf(LatencyMode::Live, separatorModelConfig);
    for (const double rate : {22050.0, 44100.0, 48000.0, 96000.0, 192000.0})
    {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        const std::size_t hop = static_cast<std::size_t>(std::ceil(1024.0 * rate / 44100.0));
        const std::size_t delay = measuredDelay(rate, live, liveFramesPerRun);
        const std::size_t latency = streamTiming(LatencyMode::Live, rate, separatorModelConfig).latency;
        EXPECT_GE(latency, delay + hop + static_cast<std::size_t>(0.1 * rate));
        EXPECT_LT(latency, delay + hop + static_cast<std::size_t>(0.2 * rate));
    }
}
