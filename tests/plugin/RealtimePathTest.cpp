#include "engine/EngineHealth.h"
#include "plugin/PluginProcessor.h"
#include "tests/support/ContextNetwork.h"
#include "tests/support/Deadline.h"
#include "tests/support/HeldNetwork.h"
#include "tests/support/JuceBuffers.h"
#include "tests/support/ReferenceSeparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

// The processor's real-time path with a network that a test can hold up. In real time the audio
// thread must never wait for the network: while it is held, blocks keep returning and the input,
// delayed by the latency, plays instead of the stems; once it runs again the stems come back on
// their own timeline. Offline, the audio thread waits, so a held network changes nothing.

namespace
{
using namespace std::chrono_literals;

constexpr double rate = 44100.0;
constexpr std::size_t latency = 265216;
constexpr int blockSize = 512;
constexpr auto hangLimit = 300s; // a watchdog for a processBlock that never returns, not a speed limit

struct Rig
{
    std::shared_ptr<HeldNetwork> network = std::make_shared<HeldNetwork>(std::make_shared<ContextNetwork>());
    std::unique_ptr<AudioPluginAudioProcessor> processor;

    explicit Rig(bool offline)
        : processor(std::make_unique<AudioPluginAudioProcessor>([n = network](const ModelConfig&) { return n; }))
    {
        processor->setNonRealtime(offline);
        processor->prepareToPlay(rate, blockSize);
    }
};

/** Called before the block that starts at `position`. */
using BeforeBlock = std::function<void(std::size_t position)>;

/** Plays input through the processor in blocks of blockSize, `pace` times faster than real time
    (0: as fast as it goes), and returns the output. */
xt::xarray<float> play(AudioPluginAudioProcessor& processor, const xt::xarray<float>& input, double pace,
                       const BeforeBlock& beforeBlock = {})
{
    const std::size_t n = input.shape(1);
    xt::xarray<float> output = xt::zeros<float>(input.shape());
    juce::MidiBuffer midi;
    runWithDeadline("playing through the processor", hangLimit, [&] {
        const auto period = std::chrono::duration<double>(blockSize / rate / std::max(pace, 1e-9));
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < n; at += blockSize)
        {
            if (beforeBlock)
                beforeBlock(at);
            const std::size_t size = std::min<std::size_t>(blockSize, n - at);
            juce::AudioBuffer<float> buffer = toBuffer(input, at, size);
            processor.processBlock(buffer, midi);
            for (int c = 0; c < 2; ++c)
                std::copy_n(buffer.getReadPointer(c), size, &output(static_cast<std::size_t>(c), at));
            if (pace > 0.0)
            {
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                std::this_thread::sleep_until(next);
            }
        }
    });
    return output;
}

/** True for the block that starts at `position` and holds sample `at`. */
bool blockHolds(std::size_t position, std::size_t at)
{
    return position <= at && at < position + blockSize;
}

bool sameSample(const xt::xarray<float>& a, const xt::xarray<float>& b, std::size_t t)
{
    return a(0, t) == b(0, t) && a(1, t) == b(1, t);
}

/** The input a latency earlier: what plays instead of the stems. */
xt::xarray<float> delayedInput(const xt::xarray<float>& input)
{
    xt::xarray<float> dry = xt::zeros<float>(input.shape());
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t t = latency; t < input.shape(1); ++t)
            dry(c, t) = input(c, t - latency);
    return dry;
}

/** What each output sample is: the separated output, the delayed input, or neither (a crossfade). */
struct Classified
{
    std::size_t separated = 0;
    std::size_t dry = 0;
    std::size_t neither = 0;
    std::size_t longestDryRun = 0;
    std::size_t lastNeither = 0;
};

Classified classify(const xt::xarray<float>& output, const xt::xarray<float>& separated, const xt::xarray<float>& dry,
                    std::size_t from)
{
    Classified result;
    std::size_t dryRun = 0;
    for (std::size_t t = from; t < output.shape(1); ++t)
    {
        const bool isSeparated = sameSample(output, separated, t);
        const bool isDry = sameSample(output, dry, t);
        result.separated += isSeparated ? 1 : 0;
        result.dry += isDry && !isSeparated ? 1 : 0;
        if (!isSeparated && !isDry)
        {
            ++result.neither;
            result.lastNeither = t;
        }
        dryRun = isDry && !isSeparated ? dryRun + 1 : 0;
        result.longestDryRun = std::max(result.longestDryRun, dryRun);
    }
    return result;
}

} // namespace

// The network is held for 12 s of audio, twice what the stems are buffered ahead: the processor has
// to play the delayed input for several seconds. Blocks arrive at four times real time, so the
// worker has a second and more of wall time for every network run it owes otherwise.
TEST(RealtimePath, AHeldNetworkNeverStopsTheAudioThreadAndTheStemsComeBackAligned)
{
    const std::size_t holdAt = latency + std::size_t(3 * rate);
    const std::size_t releaseAt = holdAt + std::size_t(12 * rate);
    const xt::xarray<float> input = makeTestMix(releaseAt + std::size_t(12 * rate), rate, 11);
    const xt::xarray<float> dry = delayedInput(input);

    Rig unheld(true);
    const xt::xarray<float> separated = play(*unheld.processor, input, 0.0);

    Rig held(false);
    const xt::xarray<float> output = play(*held.processor, input, 4.0, [&](std::size_t position) {
        if (blockHolds(position, holdAt))
            held.network->hold();
        if (blockHolds(position, releaseAt))
            held.network->release();
    });

    const Classified kinds = classify(output, separated, dry, latency);
    // The stems were late for seconds and the delayed input filled in: most of the 6 s or so they ran dry.
    EXPECT_GT(kinds.longestDryRun, std::size_t(4 * rate));
    // Every sample is either, except the crossfades into and out of each stretch (10 ms each; a spare
    // stretch or two from a slow machine is allowed).
    const std::size_t fade = std::size_t(std::lround(AudioPluginAudioProcessor::crossfadeSeconds * rate));
    EXPECT_LE(kinds.neither, 6 * fade);
    // After the release the engine caught up: the last seconds are the separated output, sample for sample.
    const std::size_t tail = std::size_t(3 * rate);
    for (std::size_t t = input.shape(1) - tail; t < input.shape(1); ++t)
        ASSERT_TRUE(sameSample(output, separated, t)) << "sample " << t;

    const auto health = held.processor->separationHealth();
    EXPECT_GE(health->underruns(), 1u);
    EXPECT_GT(health->missedSamples(), std::size_t(4 * rate));
    EXPECT_FALSE(health->failed());
}

// Offline the audio thread waits for a held network, so a render stays exact.
TEST(RealtimePath, OfflineRenderWaitsForAHeldNetworkAndStaysBitIdentical)
{
    const std::size_t holdAt = latency + std::size_t(2 * rate);
    const xt::xarray<float> input = makeTestMix(holdAt + std::size_t(8 * rate), rate, 12);

    Rig unheld(true);
    const xt::xarray<float> expected = play(*unheld.processor, input, 0.0);

    Rig held(true);
    std::thread releaser;
    const xt::xarray<float> output = play(*held.processor, input, 0.0, [&](std::size_t position) {
        if (!blockHolds(position, holdAt))
            return;
        held.network->hold();
        releaser = std::thread([network = held.network] {
            // Let a render block reach the held network before releasing it.
            const std::size_t before = network->runsStarted();
            for (int i = 0; i < 200 && network->runsStarted() == before; ++i)
                std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(200ms);
            network->release();
        });
    });
    releaser.join();

    EXPECT_TRUE(identical(sampleOf(output), sampleOf(expected), 0, input.shape(1)));
    EXPECT_EQ(held.processor->separationHealth()->underruns(), 0u);
}

// A network run that fails stops the separation for good: the timeline goes on with the delayed
// input, and the failure is reported for the editor instead of passing off silence as vocals.
TEST(RealtimePath, AFailedNetworkRunPlaysTheDelayedInputAndIsReported)
{
    const xt::xarray<float> input = makeTestMix(latency + std::size_t(6 * rate), rate, 13);
    for (const bool offline : {true, false})
    {
        SCOPED_TRACE(offline ? "offline" : "real time");
        Rig rig(offline);
        rig.network->failing = true;
        const xt::xarray<float> output = play(*rig.processor, input, offline ? 0.0 : 4.0);

        EXPECT_TRUE(identical(sampleOf(output), sampleOf(delayedInput(input)), 0, input.shape(1)));
        const auto health = rig.processor->separationHealth();
        EXPECT_TRUE(health->failed());
        EXPECT_NE(health->failure().find("network run failed"), std::string::npos) << health->failure();
    }
}

// The editor shows why the separation stopped: the first error, not whatever failed after it.
TEST(RealtimePath, TheFirstFailureIsTheOneReported)
{
    EngineHealth stopped;
    stopped.countMissed(512, true);
    stopped.reportFailure("the network run failed");
    stopped.reportFailure("a later error is not the cause");
    EXPECT_TRUE(stopped.failed());
    EXPECT_EQ(stopped.failure(), "the network run failed");
    EXPECT_EQ(stopped.underruns(), 1u);
}

// Hosts that ask for the latency before the first prepare (Ardour does) compensate from the start.
TEST(RealtimePath, LatencyIsKnownBeforeThePrepareAndExactAfterIt)
{
    auto network = std::make_shared<HeldNetwork>(std::make_shared<ContextNetwork>());
    AudioPluginAudioProcessor processor([network](const ModelConfig&) { return network; });
    EXPECT_EQ(processor.getLatencySamples(), static_cast<int>(latency));
    processor.prepareToPlay(48000.0, blockSize);
    EXPECT_EQ(processor.getLatencySamples(), 288670);
    // No engine, no delay: a prepare that fails leaves nothing to compensate.
    AudioPluginAudioProcessor failing([](const ModelConfig&) -> std::shared_ptr<IInference> { throw std::runtime_error("no model"); });
    failing.prepareToPlay(rate, blockSize);
    EXPECT_EQ(failing.getLatencySamples(), 0);
    EXPECT_TRUE(failing.separationHealth()->failed());
    EXPECT_EQ(failing.separationHealth()->failure(), "no model");
}
