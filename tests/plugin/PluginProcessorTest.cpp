#include "diagnostics/Logging.h"
#include "plugin/PluginProcessor.h"
#include "tests/host/ReferenceSeparation.h"

#include <gtest/gtest.h>

#include <xtensor/xview.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

// The processor driven in-process, the way the plug-in client drives it, with the real embedded
// model. The separated audio is checked against the engine driven directly over the same input:
// the shipped network works on each spectrum bin of each frame on its own, so its output does not
// depend on how the worker happened to cut the stream into segments, and the two must agree.

namespace
{
constexpr double rate = 44100.0;
constexpr std::size_t latencyAt44k = 265216;
constexpr std::size_t checkedAfterLatency = 200000; // several worker cycles of separated output
constexpr float tolerance = 1e-5f;

struct Reference
{
    xt::xarray<float> input;
    xt::xarray<float> stems; // {2 stems, 2 channels, m}
};

const Reference& reference()
{
    static const Reference shared = [] {
        Reference r;
        r.input = makeTestMix(latencyAt44k + checkedAfterLatency, rate, 7);
        runWithDeadline("reference separation", std::chrono::seconds(300),
                        [&] { r.stems = separateWithEngine(r.input, rate); });
        return r;
    }();
    return shared;
}

std::unique_ptr<AudioPluginAudioProcessor> makeProcessor()
{
    return std::unique_ptr<AudioPluginAudioProcessor>(
        static_cast<AudioPluginAudioProcessor*>(createPluginFilter()));
}

/** Called before each block with the block's index; lets a test flip the stem between blocks. */
using BeforeBlock = std::function<void(std::size_t blockIndex, std::size_t firstSample)>;

/** Runs input through the processor in blocks cycling through sizes; returns the output. */
xt::xarray<float> process(AudioPluginAudioProcessor& processor, const xt::xarray<float>& input,
                          const std::vector<int>& sizes, const BeforeBlock& beforeBlock = {})
{
    const std::size_t n = input.shape(1);
    xt::xarray<float> output = xt::zeros<float>(input.shape());
    juce::MidiBuffer midi;
    runWithDeadline("processing", std::chrono::seconds(300), [&] {
        std::size_t at = 0;
        for (std::size_t block = 0; at < n; ++block)
        {
            const auto size = std::min<std::size_t>(static_cast<std::size_t>(sizes[block % sizes.size()]), n - at);
            if (beforeBlock)
                beforeBlock(block, at);
            juce::AudioBuffer<float> buffer(2, static_cast<int>(size));
            for (int c = 0; c < 2; ++c)
                std::copy_n(&input(static_cast<std::size_t>(c), at), size, buffer.getWritePointer(c));
            processor.processBlock(buffer, midi);
            for (int c = 0; c < 2; ++c)
                std::copy_n(buffer.getReadPointer(c), size, &output(static_cast<std::size_t>(c), at));
            at += size;
        }
    });
    return output;
}

/** Largest deviation of output[from, to) from expected(channel, t). */
float maxDeviation(const xt::xarray<float>& output, std::size_t from, std::size_t to,
                   const std::function<float(std::size_t, std::size_t)>& expected)
{
    float worst = 0.0f;
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t t = from; t < to; ++t)
        {
            const float d = std::abs(output(c, t) - expected(c, t));
            worst = std::max(worst, std::isfinite(d) ? d : std::numeric_limits<float>::infinity());
        }
    return worst;
}

bool isPassThrough(const xt::xarray<float>& output, const xt::xarray<float>& input, std::size_t from, std::size_t to)
{
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t t = from; t < to; ++t)
            if (output(c, t) != input(c, t))
                return false;
    return true;
}

float stem(std::size_t which, std::size_t c, std::size_t t)
{
    return reference().stems(which, c, t);
}
} // namespace

TEST(PluginProcessor, SimplePropertiesAsHostsSeeThem)
{
    auto processor = makeProcessor();
    EXPECT_EQ(processor->getName(), "Marlune");
    EXPECT_EQ(processor->getTailLengthSeconds(), 0.0);
    EXPECT_FALSE(processor->acceptsMidi());
    EXPECT_FALSE(processor->producesMidi());
    EXPECT_FALSE(processor->isMidiEffect());
    EXPECT_TRUE(processor->hasEditor());
    EXPECT_EQ(processor->getNumPrograms(), 1);
    EXPECT_EQ(processor->getCurrentProgram(), 0);
    EXPECT_EQ(processor->getProgramName(0), "Default");
    EXPECT_TRUE(processor->vocalsSelected.load());
    EXPECT_EQ(processor->getLatencySamples(), 0);

    juce::MemoryBlock state("abc", 3);
    processor->getStateInformation(state);
    EXPECT_EQ(state.toString(), "abc");
}

TEST(PluginProcessor, AcceptsOnlyStereoInWithStereoOut)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set in, out;
        bool accepted;
    };
    const Case cases[] = {
        {Set::stereo(), Set::stereo(), true},       {Set::mono(), Set::mono(), false},
        {Set::stereo(), Set::mono(), false},        {Set::mono(), Set::stereo(), false},
        {Set::disabled(), Set::stereo(), false},    {Set::create5point1(), Set::create5point1(), false},
    };
    auto processor = makeProcessor();
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        EXPECT_EQ(processor->checkBusesLayoutSupported(layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST(PluginProcessor, ReportsLatencyOfTheEngineAtEveryRate)
{
    struct Case
    {
        double rate;
        int latency;
    };
    const Case cases[] = {{44100.0, 265216}, {48000.0, 288670}, {88200.0, 530432}, {96000.0, 577340}};
    auto processor = makeProcessor();
    // One processor through all rates: each prepare replaces the engine and reports again.
    for (const auto& c : cases)
    {
        processor->prepareToPlay(c.rate, 512);
        EXPECT_EQ(processor->getLatencySamples(), c.latency) << c.rate;
    }
}

// Blocks cycle through these sizes; the latency falls inside a block for each pattern, and the
// last one mixes in empty blocks and a single sample.
class PassThroughThenSeparated : public ::testing::TestWithParam<std::vector<int>>
{
};

TEST_P(PassThroughThenSeparated, InputForExactlyTheLatencyThenAlignedVocals)
{
    const Reference& ref = reference();
    ASSERT_GE(ref.stems.shape(2), checkedAfterLatency);
    auto processor = makeProcessor();
    processor->prepareToPlay(rate, 4096);
    ASSERT_EQ(processor->getLatencySamples(), static_cast<int>(latencyAt44k));

    const xt::xarray<float> output = process(*processor, ref.input, GetParam());
    const std::size_t n = ref.input.shape(1);

    EXPECT_TRUE(isPassThrough(output, ref.input, 0, latencyAt44k));
    const float error = maxDeviation(output, latencyAt44k, n, [](std::size_t c, std::size_t t) {
        return stem(0, c, t - latencyAt44k);
    });
    EXPECT_LE(error, tolerance) << "vocals after the latency differ from the engine's";
    // The check can tell the stem from the input and from the stem one sample off.
    EXPECT_GT(maxDeviation(output, latencyAt44k, n, [&](std::size_t c, std::size_t t) { return ref.input(c, t); }), 0.05f);
    EXPECT_GT(maxDeviation(output, latencyAt44k + 1, n,
                           [](std::size_t c, std::size_t t) { return stem(0, c, t - latencyAt44k - 1); }),
              0.01f);
    std::printf("aligned-output error (44.1 kHz, in-process): %.3g\n", static_cast<double>(error));
}

INSTANTIATE_TEST_SUITE_P(BlockPatterns, PassThroughThenSeparated,
                         ::testing::Values(std::vector<int>{1000}, std::vector<int>{4096},
                                           std::vector<int>{0, 777, 1, 4096, 0, 333, 2048}));

TEST(PluginProcessor, SwitchingTheStemTakesEffectAtTheNextBlockWithoutAGap)
{
    const Reference& ref = reference();
    auto processor = makeProcessor();
    processor->prepareToPlay(rate, 512);

    // Flip at block starts past the latency; remember from which sample each choice holds.
    const std::vector<std::size_t> flipBlocks = {560, 561, 700, 701, 702, 900};
    std::vector<std::pair<std::size_t, bool>> choices = {{0, true}};
    const xt::xarray<float> output = process(*processor, ref.input, {512}, [&](std::size_t block, std::size_t first) {
        if (std::find(flipBlocks.begin(), flipBlocks.end(), block) == flipBlocks.end())
            return;
        const bool vocals = !processor->vocalsSelected.load();
        processor->vocalsSelected = vocals;
        choices.emplace_back(first, vocals);
    });
    ASSERT_GT(choices[1].first, latencyAt44k);

    const auto vocalsAt = [&](std::size_t t) {
        bool vocals = true;
        for (const auto& [from, choice] : choices)
            if (t >= from)
                vocals = choice;
        return vocals;
    };
    const float error = maxDeviation(output, latencyAt44k, ref.input.shape(1), [&](std::size_t c, std::size_t t) {
        return stem(vocalsAt(t) ? 0 : 1, c, t - latencyAt44k);
    });
    EXPECT_LE(error, tolerance);
}

TEST(PluginProcessor, WithoutAnEngineTheInputPassesThrough)
{
    const xt::xarray<float> input = makeTestMix(20000, rate, 3);
    struct Case
    {
        const char* name;
        std::function<void(AudioPluginAudioProcessor&)> setUp;
        int latency; // release keeps what was reported; nothing to compensate without any engine
    };
    const Case cases[] = {
        {"never prepared", [](AudioPluginAudioProcessor&) {}, 0},
        {"released", [](AudioPluginAudioProcessor& p) { p.prepareToPlay(rate, 512); p.releaseResources(); },
         static_cast<int>(latencyAt44k)},
        {"prepare failed at rate 0", [](AudioPluginAudioProcessor& p) { p.prepareToPlay(0.0, 512); }, 0},
        {"prepare failed at NaN rate",
         [](AudioPluginAudioProcessor& p) { p.prepareToPlay(std::numeric_limits<double>::quiet_NaN(), 512); }, 0},
        {"prepare failed at rate -48000", [](AudioPluginAudioProcessor& p) { p.prepareToPlay(-48000.0, 512); }, 0},
        {"prepare failed after release",
         [](AudioPluginAudioProcessor& p) { p.prepareToPlay(rate, 512); p.releaseResources(); p.prepareToPlay(0.0, 512); },
         0},
    };
    for (const auto& c : cases)
    {
        auto processor = makeProcessor();
        EXPECT_NO_THROW(c.setUp(*processor)) << c.name;
        EXPECT_EQ(processor->getLatencySamples(), c.latency) << c.name;
        const xt::xarray<float> output = process(*processor, input, {333, 0, 4096});
        EXPECT_TRUE(isPassThrough(output, input, 0, input.shape(1))) << c.name;
    }
}

TEST(PluginProcessor, FailedPrepareIsLoggedAsAnError)
{
    const std::string logFile = pluginDataFolder + "plugin.log";
    const auto readLog = [&] {
        std::ifstream in(logFile, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto processor = makeProcessor();
    const std::size_t before = readLog().size();
    processor->prepareToPlay(-1.0, 512);
    const std::string added = readLog().substr(before);
    EXPECT_NE(added.find("ERROR"), std::string::npos) << added;
    EXPECT_NE(added.find("[PROCESSOR] Failed to prepare: "), std::string::npos) << added;
    EXPECT_NE(added.find("sample rate"), std::string::npos) << "the reason is part of the line: " << added;
}

TEST(PluginProcessor, FailedPrepareKeepsTheRunningEngineAndItsStream)
{
    const Reference& ref = reference();
    const std::size_t n = ref.input.shape(1);
    const std::size_t half = latencyAt44k + 50000;
    auto processor = makeProcessor();
    processor->prepareToPlay(rate, 1024);

    const xt::xarray<float> first = process(*processor, xt::view(ref.input, xt::all(), xt::range(0, half)), {1024});
    EXPECT_NO_THROW(processor->prepareToPlay(0.0, 1024));
    EXPECT_EQ(processor->getLatencySamples(), static_cast<int>(latencyAt44k));
    const xt::xarray<float> second = process(*processor, xt::view(ref.input, xt::all(), xt::range(half, n)), {1024});

    const xt::xarray<float> output = xt::concatenate(xt::xtuple(first, second), 1);
    EXPECT_TRUE(isPassThrough(output, ref.input, 0, latencyAt44k));
    EXPECT_LE(maxDeviation(output, latencyAt44k, n,
                           [](std::size_t c, std::size_t t) { return stem(0, c, t - latencyAt44k); }),
              tolerance);
}

TEST(PluginProcessor, PrepareAgainStartsAFreshStream)
{
    const Reference& ref = reference();
    auto processor = makeProcessor();
    processor->prepareToPlay(rate, 1024);
    // Leave the first stream past its latency with output cached, then start over.
    process(*processor, xt::view(ref.input, xt::all(), xt::range(0, latencyAt44k + 30000)), {1024});
    processor->prepareToPlay(rate, 1024);

    const xt::xarray<float> output = process(*processor, ref.input, {1024});
    EXPECT_TRUE(isPassThrough(output, ref.input, 0, latencyAt44k));
    EXPECT_LE(maxDeviation(output, latencyAt44k, ref.input.shape(1),
                           [](std::size_t c, std::size_t t) { return stem(0, c, t - latencyAt44k); }),
              tolerance);
}
