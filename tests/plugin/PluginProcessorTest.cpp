#include "diagnostics/Logging.h"
#include "plugin/PluginProcessor.h"
#include "tests/support/BusLayouts.h"
#include "tests/support/Deadline.h"
#include "tests/support/Files.h"
#include "tests/support/JuceBuffers.h"
#include "tests/support/ReferenceSeparation.h"

#include <gtest/gtest.h>

#include <xtensor/xview.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

// The processor driven in-process, the way the plug-in client drives it, with the real embedded
// model. The engine runs the network on a fixed grid, so whatever the blocks and thread timing, the
// output must equal the separation pipeline run over the same input, sample for sample. What is heard
// instead of a stem (warm-up, bypass) is the input delayed by the same latency.

namespace
{
constexpr double rate = 44100.0;
constexpr std::size_t latencyAt44k = 265216;
constexpr std::size_t checkedAfterLatency = 130000; // two network runs and more
constexpr float tolerance = 1e-6f;

struct Reference
{
    xt::xarray<float> input;
    xt::xarray<float> stems; // {2 stems, 2 channels, n}
};

const Reference& reference()
{
    static const Reference shared = [] {
        Reference r;
        r.input = makeTestMix(latencyAt44k + checkedAfterLatency, rate, 7);
        r.stems = separateWithEngine(r.input, rate);
        return r;
    }();
    return shared;
}

/** A processor as the plug-in client creates it, told that it renders offline: these tests feed
    blocks far faster than real time, which only an offline render does (RealtimePathTest covers
    real time). */
std::unique_ptr<AudioPluginAudioProcessor> makeProcessor()
{
    std::unique_ptr<AudioPluginAudioProcessor> processor(static_cast<AudioPluginAudioProcessor*>(createPluginFilter()));
    processor->setNonRealtime(true);
    return processor;
}

/** What a block is processed as: a stem, or bypassed by the host. */
struct BlockMode
{
    bool bypassed = false;
};

/** Called before each block with the block's index and first sample; may switch stem or bypass. */
using BeforeBlock = std::function<void(std::size_t blockIndex, std::size_t firstSample, BlockMode& mode)>;

/** Runs input through the processor in blocks cycling through sizes (a block of `first` samples
    first, if not 0); returns the output. */
xt::xarray<float> process(AudioPluginAudioProcessor& processor, const xt::xarray<float>& input, std::size_t first,
                          const std::vector<int>& sizes, const BeforeBlock& beforeBlock = {})
{
    const std::size_t n = input.shape(1);
    xt::xarray<float> output = xt::zeros<float>(input.shape());
    juce::MidiBuffer midi;
    runWithDeadline("processing", std::chrono::seconds(300), [&] {
        std::size_t at = 0;
        BlockMode mode;
        for (std::size_t block = 0; at < n; ++block)
        {
            const std::size_t wanted = first != 0 ? (block == 0 ? first : static_cast<std::size_t>(sizes[(block - 1) % sizes.size()]))
                                                  : static_cast<std::size_t>(sizes[block % sizes.size()]);
            const std::size_t size = std::min(wanted, n - at);
            if (beforeBlock)
                beforeBlock(block, at, mode);
            juce::AudioBuffer<float> buffer = toBuffer(input, at, size);
            if (mode.bypassed)
                processor.processBlockBypassed(buffer, midi);
            else
                processor.processBlock(buffer, midi);
            for (int c = 0; c < 2; ++c)
                std::copy_n(buffer.getReadPointer(c), size, &output(static_cast<std::size_t>(c), at));
            at += size;
        }
    });
    return output;
}

/** A source change at the first sample of a block. */
struct SourceChange
{
    std::size_t at;
    OutputSource source;
};

/**
 * What the processor should play for the reference input when the source changes at block starts:
 * the delayed input (silence first) until the latency, then the reference stems and the delayed
 * input mixed by a crossfader that sees the same changes. `blockStarts` are the first samples of all blocks.
 */
xt::xarray<float> expectedOutput(const std::vector<std::size_t>& blockStarts, const std::vector<SourceChange>& changes)
{
    const Reference& ref = reference();
    const std::size_t n = ref.input.shape(1);
    xt::xarray<float> expected = xt::zeros<float>({std::size_t(2), n});
    StemCrossfader fader(static_cast<std::size_t>(std::lround(AudioPluginAudioProcessor::crossfadeSeconds * rate)),
                         OutputSource::Vocals);
    OutputSource source = OutputSource::Vocals;
    std::size_t nextChange = 0;
    for (std::size_t b = 0; b < blockStarts.size(); ++b)
    {
        const std::size_t start = blockStarts[b];
        const std::size_t end = b + 1 < blockStarts.size() ? blockStarts[b + 1] : n;
        while (nextChange < changes.size() && changes[nextChange].at <= start)
            source = changes[nextChange++].source;
        const std::size_t separatedFrom = std::max(start, latencyAt44k);
        fader.setSource(source, separatedFrom > start || end <= latencyAt44k);
        for (std::size_t t = separatedFrom; t < end; ++t)
        {
            const std::size_t s = t - latencyAt44k;
            float vocal[2], instrumental[2], dry[2], out[2];
            for (std::size_t c = 0; c < 2; ++c)
            {
                vocal[c] = ref.stems(0, c, s);
                instrumental[c] = ref.stems(1, c, s);
                dry[c] = ref.input(c, s);
            }
            const float* v[2] = {&vocal[0], &vocal[1]};
            const float* i[2] = {&instrumental[0], &instrumental[1]};
            const float* d[2] = {&dry[0], &dry[1]};
            float* o[2] = {&out[0], &out[1]};
            fader.process(v, i, d, o, 2, 1);
            for (std::size_t c = 0; c < 2; ++c)
                expected(c, t) = out[c];
        }
    }
    return expected;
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
    EXPECT_TRUE(processor->vocalsSelected());
    // Before any prepare: the latency at 44.1 kHz, for hosts that ask this early.
    EXPECT_EQ(processor->getLatencySamples(), static_cast<int>(latencyAt44k));
}

// Two host parameters: "Stem", automatable, and "Latency", which is not (a change moves every track).
TEST(PluginProcessor, StemIsAnAutomatableHostParameterAndLatencyIsNot)
{
    auto processor = makeProcessor();
    const auto& parameters = processor->getParameters();
    ASSERT_EQ(parameters.size(), 2);
    auto* latency = dynamic_cast<juce::AudioParameterChoice*>(parameters[1]);
    ASSERT_NE(latency, nullptr);
    EXPECT_EQ(latency->getName(100), "Latency");
    EXPECT_EQ(latency->choices, juce::StringArray({"Standard", "Low", "Live"}));
    EXPECT_FALSE(latency->isAutomatable());
    EXPECT_EQ(latency->getIndex(), 0);
    auto* stem = dynamic_cast<juce::AudioParameterChoice*>(parameters[0]);
    ASSERT_NE(stem, nullptr);
    EXPECT_EQ(stem->getName(100), "Stem");
    EXPECT_EQ(stem->choices, juce::StringArray({"Vocals", "Instrumental"}));
    EXPECT_TRUE(stem->isAutomatable());
    EXPECT_EQ(stem->getIndex(), 0);

    // The host writes normalised values; the processor and its choice follow.
    stem->setValueNotifyingHost(1.0f);
    EXPECT_FALSE(processor->vocalsSelected());
    EXPECT_EQ(stem->getCurrentValueAsText(), "Instrumental");
    processor->selectVocals(true);
    EXPECT_EQ(static_cast<juce::AudioProcessorParameter*>(stem)->getValue(), 0.0f);
}

TEST(PluginProcessor, TheStemChoiceSurvivesSaveAndRestore)
{
    for (const bool vocals : {false, true})
    {
        auto saved = makeProcessor();
        saved->selectVocals(vocals);
        juce::MemoryBlock state;
        saved->getStateInformation(state);
        EXPECT_GT(state.getSize(), 0u);
        EXPECT_LT(state.getSize(), 256u) << "the state is a small block";

        auto restored = makeProcessor();
        restored->selectVocals(!vocals);
        restored->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        EXPECT_EQ(restored->vocalsSelected(), vocals);
    }
}

TEST(PluginProcessor, AnyOtherStateRestoresVocals)
{
    juce::MemoryBlock otherPlugin;
    juce::AudioProcessor::copyXmlToBinary(juce::XmlElement("SomeoneElsesState"), otherPlugin);
    juce::MemoryBlock noStem;
    juce::AudioProcessor::copyXmlToBinary(juce::XmlElement("MarluneState"), noStem);
    juce::MemoryBlock truncated;
    {
        auto p = makeProcessor();
        p->selectVocals(false);
        p->getStateInformation(truncated);
        truncated.setSize(truncated.getSize() / 2);
    }
    const std::string garbage(1000, '\xff');
    struct Case
    {
        const char* name;
        const void* data;
        int size;
    };
    const Case cases[] = {
        {"empty", nullptr, 0},
        {"null with a size", nullptr, 100},
        {"negative size", "x", -5},
        {"another plug-in's XML", otherPlugin.getData(), static_cast<int>(otherPlugin.getSize())},
        {"ours without a stem", noStem.getData(), static_cast<int>(noStem.getSize())},
        {"truncated", truncated.getData(), static_cast<int>(truncated.getSize())},
        {"garbage", garbage.data(), static_cast<int>(garbage.size())},
    };
    for (const auto& c : cases)
    {
        auto processor = makeProcessor();
        processor->selectVocals(false);
        EXPECT_NO_THROW(processor->setStateInformation(c.data, c.size)) << c.name;
        EXPECT_TRUE(processor->vocalsSelected()) << c.name;
    }
}

TEST(PluginProcessor, AcceptsOnlyStereoInWithStereoOut)
{
    using Set = juce::AudioChannelSet;
    auto processor = makeProcessor();
    expectLayoutSupport(*processor, {
        {Set::stereo(), Set::stereo(), true},       {Set::mono(), Set::mono(), false},
        {Set::stereo(), Set::mono(), false},        {Set::mono(), Set::stereo(), false},
        {Set::disabled(), Set::stereo(), false},    {Set::create5point1(), Set::create5point1(), false},
        {Set::stereo(), Set::stereo(), true, Set::stereo()}, {Set::stereo(), Set::stereo(), false, Set::mono()},
        {Set::stereo(), Set::stereo(), false, Set::create5point1()},
    });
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

// Blocks cycle through these sizes, after a first block that ends 2500 samples before the latency.
class SilenceThenSeparated : public ::testing::TestWithParam<std::vector<int>>
{
};

TEST_P(SilenceThenSeparated, SilenceForExactlyTheLatencyThenTheVocalsSampleForSample)
{
    const Reference& ref = reference();
    auto processor = makeProcessor();
    processor->prepareToPlay(rate, 4096);
    ASSERT_EQ(processor->getLatencySamples(), static_cast<int>(latencyAt44k));

    const xt::xarray<float> output = process(*processor, ref.input, latencyAt44k - 2500, GetParam());

    // The delayed input: nothing has come in a latency before the first samples.
    EXPECT_TRUE(isSilent(sampleOf(output), 0, latencyAt44k));
    EXPECT_LE(deviationFromStems(sampleOf(output), ref.stems, vocalsEverywhere, latencyAt44k, latencyAt44k,
                                 ref.input.shape(1)),
              tolerance);
    // The comparison can tell separated audio from silence and from the input.
    EXPECT_FALSE(isSilent(sampleOf(output), latencyAt44k, latencyAt44k + 100));
    EXPECT_FALSE(identical(sampleOf(output), sampleOf(ref.input), latencyAt44k, latencyAt44k + 1));
}

// Large blocks make the worker run several network segments per cycle; 8192 exceeds the block size
// announced at prepare, so the processor splits it.
INSTANTIATE_TEST_SUITE_P(BlockPatterns, SilenceThenSeparated,
                         ::testing::Values(std::vector<int>{1000}, std::vector<int>{4096},
                                           std::vector<int>{0, 777, 1, 4096, 0, 333, 2048, 8192},
                                           std::vector<int>{200000}));

TEST(PluginProcessor, StemAndBypassChangesCrossfadeOnOneTimeline)
{
    auto processor = makeProcessor();
    processor->prepareToPlay(rate, 512);
    auto& stem = processor->stemParameter();

    // Changes at block starts: before the latency is crossed (heard from the start), then stem
    // switches by the editor and by host automation, bypass on and off, some in consecutive blocks
    // (a fade interrupted by the next one), one change during a bypass.
    std::vector<std::size_t> blockStarts;
    std::vector<SourceChange> changes;
    BlockMode current;
    const auto sourceNow = [&] {
        return current.bypassed ? OutputSource::Dry
               : processor->vocalsSelected() ? OutputSource::Vocals : OutputSource::Instrumental;
    };
    const xt::xarray<float> output =
        process(*processor, reference().input, 0, {512}, [&](std::size_t block, std::size_t first, BlockMode& mode) {
            blockStarts.push_back(first);
            switch (block)
            {
            case 100: processor->selectVocals(false); break;                // before the latency: instrumental from the start
            case 530: processor->selectVocals(true); break;                 // editor
            case 531: stem.setValueNotifyingHost(1.0f); break;              // automation, mid-fade
            case 560: mode.bypassed = true; break;                          // host bypass
            case 580: stem.setValueNotifyingHost(0.0f); break;              // while bypassed
            case 600: mode.bypassed = false; break;                         // back to the (now vocal) stem
            case 601: mode.bypassed = true; break;                          // and straight back to bypass
            case 640: mode.bypassed = false; break;
            case 700: processor->selectVocals(false); break;
            default: return;
            }
            current = mode;
            changes.push_back({first, sourceNow()});
        });
    ASSERT_EQ(changes.size(), 9u);
    ASSERT_LT(changes[0].at, latencyAt44k);
    ASSERT_GT(changes[1].at, latencyAt44k);

    EXPECT_TRUE(isSilent(sampleOf(output), 0, latencyAt44k));
    const xt::xarray<float> expected = expectedOutput(blockStarts, changes);
    EXPECT_LE(largestDifference(sampleOf(output), sampleOf(expected), 0, output.shape(1)), tolerance);
    // The bypassed stretch is the input a latency earlier, and differs from the stems.
    const std::size_t bypassed = 570 * 512;
    for (std::size_t c = 0; c < 2; ++c)
        EXPECT_EQ(output(c, bypassed), reference().input(c, bypassed - latencyAt44k));
    EXPECT_NE(output(0, bypassed), reference().stems(0, 0, bypassed - latencyAt44k));
}

TEST(PluginProcessor, WithoutAnEngineTheInputPassesThroughBypassedOrNot)
{
    const xt::xarray<float> input = makeTestMix(20000, rate, 3);
    struct Case
    {
        const char* name;
        std::function<void(AudioPluginAudioProcessor&)> setUp;
        int latency; // release keeps what was reported; nothing to compensate after a failed prepare
    };
    const Case cases[] = {
        // Reported from construction on, for hosts that ask before the first prepare.
        {"never prepared", [](AudioPluginAudioProcessor&) {}, static_cast<int>(latencyAt44k)},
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
        const xt::xarray<float> output =
            process(*processor, input, 0, {333, 0, 4096}, [](std::size_t block, std::size_t, BlockMode& mode) {
                mode.bypassed = block % 2 == 1;
            });
        EXPECT_TRUE(identical(sampleOf(output), sampleOf(input), 0, input.shape(1))) << c.name;
    }
}

TEST(PluginProcessor, FailedPrepareIsLoggedAsAnError)
{
    const std::string logFile = pluginDataFolder + "plugin.log";
    const auto readLog = [&] { return readFile(logFile); };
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
    const std::size_t split = latencyAt44k + 20000;
    auto processor = makeProcessor();
    processor->prepareToPlay(rate, 1024);

    const xt::xarray<float> first = process(*processor, xt::view(ref.input, xt::all(), xt::range(0, split)), 0, {1024});
    EXPECT_NO_THROW(processor->prepareToPlay(0.0, 1024));
    EXPECT_EQ(processor->getLatencySamples(), static_cast<int>(latencyAt44k));
    const xt::xarray<float> second =
        process(*processor, xt::view(ref.input, xt::all(), xt::range(split, ref.input.shape(1))), 0, {1024});

    const xt::xarray<float> output = xt::concatenate(xt::xtuple(first, second), 1);
    EXPECT_TRUE(isSilent(sampleOf(output), 0, latencyAt44k));
    EXPECT_LE(deviationFromStems(sampleOf(output), ref.stems, vocalsEverywhere, latencyAt44k, latencyAt44k,
                                 ref.input.shape(1)),
              tolerance);
}

TEST(PluginProcessor, PrepareAgainStartsAFreshStream)
{
    const Reference& ref = reference();
    auto processor = makeProcessor();
    processor->prepareToPlay(rate, 1024);
    // Leave the first stream past its latency with output cached, then start over.
    process(*processor, makeTestMix(latencyAt44k + 30000, rate, 5), 0, {1024});
    processor->prepareToPlay(rate, 1024);

    const xt::xarray<float> output = process(*processor, ref.input, 0, {1024});
    EXPECT_TRUE(isSilent(sampleOf(output), 0, latencyAt44k));
    EXPECT_LE(deviationFromStems(sampleOf(output), ref.stems, vocalsEverywhere, latencyAt44k, latencyAt44k,
                                 ref.input.shape(1)),
              tolerance);
}

// A host may run silence through the plug-in for any time before the music (a stopped transport, a
// pre-roll): the separation starts with the music, so the stems do not depend on how long that was.
TEST(PluginProcessor, SilenceBeforeTheMusicDoesNotChangeTheStems)
{
    const Reference& ref = reference();
    for (const std::size_t silence : {std::size_t(1), std::size_t(777), std::size_t(100000)})
    {
        SCOPED_TRACE(silence);
        const std::size_t n = ref.input.shape(1);
        xt::xarray<float> input = xt::zeros<float>({std::size_t(2), silence + n});
        xt::view(input, xt::all(), xt::range(silence, silence + n)) = ref.input;
        auto processor = makeProcessor();
        processor->prepareToPlay(rate, 1024);
        const xt::xarray<float> output = process(*processor, input, 0, {1024, 333});

        EXPECT_TRUE(isSilent(sampleOf(output), 0, silence + latencyAt44k));
        const auto shifted = [&](std::size_t c, std::size_t t) { return output(c, t + silence); };
        EXPECT_LE(deviationFromStems(shifted, ref.stems, vocalsEverywhere, latencyAt44k, latencyAt44k, n), tolerance);
    }
}
