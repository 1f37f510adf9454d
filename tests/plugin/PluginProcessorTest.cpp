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
// model. Most tests feed a stream whose first cycle of separation does not depend on thread timing
// (see workerWakeUpSamples) and compare sample for sample with a standalone engine given the same
// first block; one long run across many worker cycles checks alignment, since there the network sees
// segments cut as input happened to arrive and a context-dependent network answers slightly differently.

namespace
{
constexpr double rate = 44100.0;
constexpr std::size_t latencyAt44k = 265216;
constexpr std::size_t firstBlock = latencyAt44k - 2500;       // the latency is crossed 2500 samples later
constexpr std::size_t tailSamples = workerWakeUpSamples - 1;  // what follows the first block
constexpr std::size_t separatedSamples = firstBlock + tailSamples - latencyAt44k;
constexpr float tolerance = 1e-6f;
constexpr std::size_t longRunAfterLatency = 200000; // several worker cycles
constexpr std::size_t margin = 1024;                 // room for the misalignments probed
constexpr double minimumSnrDb = 0.0; // below this it is not the same stem at all

struct Reference
{
    xt::xarray<float> input;
    xt::xarray<float> firstCycle; // {2 stems, 2 channels, separatedSamples}
    xt::xarray<float> stems;      // the whole input through the engine, {2 stems, 2 channels, m}
};

const Reference& reference()
{
    static const Reference shared = [] {
        Reference r;
        r.input = makeTestMix(latencyAt44k + longRunAfterLatency, rate, 7);
        runWithDeadline("reference separation", std::chrono::seconds(300), [&] {
            r.firstCycle = firstCycleStems(r.input, firstBlock, separatedSamples, rate);
            r.stems = separateWithEngine(r.input, rate);
        });
        return r;
    }();
    return shared;
}

std::unique_ptr<AudioPluginAudioProcessor> makeProcessor()
{
    return std::unique_ptr<AudioPluginAudioProcessor>(
        static_cast<AudioPluginAudioProcessor*>(createPluginFilter()));
}

/** Called before each block with the block's index and first sample; lets a test flip the stem. */
using BeforeBlock = std::function<void(std::size_t blockIndex, std::size_t firstSample)>;

/** Runs input through the processor: one block of `first` samples (none if 0), then blocks cycling
    through sizes; returns the output. */
xt::xarray<float> process(AudioPluginAudioProcessor& processor, const xt::xarray<float>& input, std::size_t first,
                          const std::vector<int>& sizes, const BeforeBlock& beforeBlock = {})
{
    const std::size_t n = input.shape(1);
    xt::xarray<float> output = xt::zeros<float>(input.shape());
    juce::MidiBuffer midi;
    runWithDeadline("processing", std::chrono::seconds(300), [&] {
        std::size_t at = 0;
        for (std::size_t block = 0; at < n; ++block)
        {
            const std::size_t wanted = first != 0 ? (block == 0 ? first : static_cast<std::size_t>(sizes[(block - 1) % sizes.size()]))
                                                  : static_cast<std::size_t>(sizes[block % sizes.size()]);
            const std::size_t size = std::min(wanted, n - at);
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

/** The part of the reference input that the timing-independent tests feed. */
xt::xarray<float> firstCycleInput()
{
    return xt::view(reference().input, xt::all(), xt::range(0, firstBlock + tailSamples));
}

bool isPassThrough(const xt::xarray<float>& output, const xt::xarray<float>& input, std::size_t from, std::size_t to)
{
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t t = from; t < to; ++t)
            if (output(c, t) != input(c, t))
                return false;
    return true;
}

/** Largest deviation of output[latency, latency + separatedSamples) from the first-cycle stem that
    stemAt(t) names for each sample (0 vocal, 1 instrumental). */
float deviationFromFirstCycle(const xt::xarray<float>& output, const std::function<std::size_t(std::size_t)>& stemAt)
{
    float worst = 0.0f;
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t j = 0; j < separatedSamples; ++j)
        {
            const float d = std::abs(output(c, latencyAt44k + j) - reference().firstCycle(stemAt(j), c, j));
            worst = std::max(worst, std::isfinite(d) ? d : std::numeric_limits<float>::infinity());
        }
    return worst;
}

std::size_t vocalsOnly(std::size_t)
{
    return 0;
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

// After the first block, blocks cycle through these sizes; the latency falls inside one of them.
class PassThroughThenSeparated : public ::testing::TestWithParam<std::vector<int>>
{
};

TEST_P(PassThroughThenSeparated, InputForExactlyTheLatencyThenTheVocalsSampleForSample)
{
    const xt::xarray<float> input = firstCycleInput();
    auto processor = makeProcessor();
    processor->prepareToPlay(rate, 4096);
    ASSERT_EQ(processor->getLatencySamples(), static_cast<int>(latencyAt44k));

    const xt::xarray<float> output = process(*processor, input, firstBlock, GetParam());

    EXPECT_TRUE(isPassThrough(output, input, 0, latencyAt44k));
    EXPECT_LE(deviationFromFirstCycle(output, vocalsOnly), tolerance);
    // The comparison can tell separated audio from the input.
    EXPECT_FALSE(isPassThrough(output, input, latencyAt44k, latencyAt44k + 1));
}

INSTANTIATE_TEST_SUITE_P(BlockPatterns, PassThroughThenSeparated,
                         ::testing::Values(std::vector<int>{1000}, std::vector<int>{4096},
                                           std::vector<int>{0, 777, 1, 4096, 0, 333, 2048}));

TEST(PluginProcessor, SwitchingTheStemTakesEffectAtTheNextBlockWithoutAGap)
{
    const xt::xarray<float> input = firstCycleInput();
    auto processor = makeProcessor();
    processor->prepareToPlay(rate, 512);

    // Flips at block starts past the crossing (block 5), some in consecutive blocks.
    const std::vector<std::size_t> flipBlocks = {8, 9, 40, 41, 42, 90};
    std::vector<std::pair<std::size_t, bool>> choices = {{0, true}};
    const xt::xarray<float> output =
        process(*processor, input, firstBlock, {512}, [&](std::size_t block, std::size_t first) {
            if (std::find(flipBlocks.begin(), flipBlocks.end(), block) == flipBlocks.end())
                return;
            const bool vocals = !processor->vocalsSelected.load();
            processor->vocalsSelected = vocals;
            choices.emplace_back(first, vocals);
        });
    ASSERT_EQ(choices.size(), flipBlocks.size() + 1);
    ASSERT_GT(choices[1].first, latencyAt44k);

    const auto stemAt = [&](std::size_t j) {
        bool vocals = true;
        for (const auto& [from, choice] : choices)
            if (latencyAt44k + j >= from)
                vocals = choice;
        return vocals ? std::size_t{0} : std::size_t{1};
    };
    EXPECT_LE(deviationFromFirstCycle(output, stemAt), tolerance);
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
        const xt::xarray<float> output = process(*processor, input, 0, {333, 0, 4096});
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
    const xt::xarray<float> input = firstCycleInput();
    const std::size_t split = latencyAt44k + 20000;
    auto processor = makeProcessor();
    processor->prepareToPlay(rate, 1024);

    const xt::xarray<float> first =
        process(*processor, xt::view(input, xt::all(), xt::range(0, split)), firstBlock, {1024});
    EXPECT_NO_THROW(processor->prepareToPlay(0.0, 1024));
    EXPECT_EQ(processor->getLatencySamples(), static_cast<int>(latencyAt44k));
    const xt::xarray<float> second =
        process(*processor, xt::view(input, xt::all(), xt::range(split, input.shape(1))), 0, {1024});

    const xt::xarray<float> output = xt::concatenate(xt::xtuple(first, second), 1);
    EXPECT_TRUE(isPassThrough(output, input, 0, latencyAt44k));
    EXPECT_LE(deviationFromFirstCycle(output, vocalsOnly), tolerance);
}

TEST(PluginProcessor, PrepareAgainStartsAFreshStream)
{
    const xt::xarray<float> input = firstCycleInput();
    auto processor = makeProcessor();
    processor->prepareToPlay(rate, 1024);
    // Leave the first stream past its latency with output cached, then start over.
    process(*processor, makeTestMix(latencyAt44k + 30000, rate, 5), firstBlock, {1024});
    processor->prepareToPlay(rate, 1024);

    const xt::xarray<float> output = process(*processor, input, firstBlock, {1024});
    EXPECT_TRUE(isPassThrough(output, input, 0, latencyAt44k));
    EXPECT_LE(deviationFromFirstCycle(output, vocalsOnly), tolerance);
}

TEST(PluginProcessor, LongRunStaysAlignedAcrossWorkerCycles)
{
    const Reference& ref = reference();
    auto processor = makeProcessor();
    processor->prepareToPlay(rate, 1000);
    const xt::xarray<float> output = process(*processor, ref.input, 0, {1000, 17, 4096, 0, 333});
    const std::size_t n = ref.input.shape(1);

    EXPECT_TRUE(isPassThrough(output, ref.input, 0, latencyAt44k));
    const Alignment a = measureAlignment([&](std::size_t c, std::size_t t) { return output(c, t); }, ref.stems, 0,
                                         latencyAt44k, latencyAt44k + margin, n);
    EXPECT_GT(a.snrDb, minimumSnrDb);
    EXPECT_GT(a.snrDb, a.bestOtherSnrDb) << "fits better " << a.bestOtherLag << " samples off";
    std::printf("long run at 44.1 kHz: SNR against the standalone engine %.2f dB (best misalignment %+ld: %.2f dB)\n",
                a.snrDb, a.bestOtherLag, a.bestOtherSnrDb);
}
