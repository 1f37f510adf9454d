#include "engine/StreamTiming.h"
#include "tests/support/BusLayouts.h"
#include "tests/support/JuceBuffers.h"
#include "tests/support/ReferenceSeparation.h"
#include "tests/support/SharedHostTest.h"

#include <gtest/gtest.h>
#include <xtensor/xview.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

// The built bundle, loaded from a copy in a temporary folder through JUCE's VST3 hosting, the way
// a DAW scans, creates and runs it. Separated audio is compared sample for sample with the separation
// pipeline run over the same input: the engine runs the network on a fixed grid, so random block
// sizes and thread timing must not change a single sample.

namespace
{
constexpr float tolerance = 1e-6f;
constexpr auto processingDeadline = std::chrono::seconds(600);

class Vst3Host : public SharedHostTest
{
protected:
    static void SetUpTestSuite() { startHost(processingDeadline); }
};

/** Sizes a host may hand over after announcing maxBlock at prepare: any from 1 up, now and then none. */
std::vector<int> hostBlockSizes(unsigned seed, int maxBlock)
{
    return randomBlockSizes(seed, 1, maxBlock, 997, 10, 490);
}

/** The "Latency" parameter's normalised value for a mode: three choices, in the modes' order. */
float latencyValue(LatencyMode mode)
{
    return static_cast<float>(static_cast<int>(mode)) / 2.0f;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}
} // namespace

TEST_F(Vst3Host, ScanListsOneAudioEffect)
{
    const juce::PluginDescription& d = host->vst3().description();
    EXPECT_EQ(d.name, "Marlune");
    EXPECT_EQ(d.manufacturerName, "Tarvex");
    EXPECT_EQ(d.version, "1.0.0");
    EXPECT_EQ(d.category, "Fx");
    EXPECT_EQ(d.pluginFormatName, "VST3");
    EXPECT_FALSE(d.isInstrument);
}

TEST_F(Vst3Host, InstanceHasStereoBusesOnlyAndNoMidi)
{
    using Set = juce::AudioChannelSet;
    auto instance = host->create(44100.0, 512);
    EXPECT_EQ(instance->getName(), "Marlune");
    EXPECT_EQ(instance->getMainBusNumInputChannels(), 2);
    EXPECT_EQ(instance->getMainBusNumOutputChannels(), 2);
    EXPECT_FALSE(instance->acceptsMidi());
    EXPECT_FALSE(instance->producesMidi());
    EXPECT_EQ(instance->getTailLengthSeconds(), 0.0);

    expectLayoutSupport(*instance, {{Set::stereo(), Set::stereo(), true},
                                    {Set::mono(), Set::mono(), false},
                                    {Set::stereo(), Set::mono(), false},
                                    {Set::stereo(), Set::stereo(), true, Set::stereo()},
                                    {Set::stereo(), Set::stereo(), false, Set::mono()}});
    // The second output is there for hosts that want both stems, off until a host enables it.
    ASSERT_EQ(instance->getBusCount(false), 2);
    EXPECT_EQ(instance->getBus(false, 0)->getName(), "Chosen stem");
    EXPECT_EQ(instance->getBus(false, 1)->getName(), "Other stem");
    EXPECT_FALSE(instance->getBus(false, 1)->isEnabled());
    host->destroy(instance);
}

// With the second output enabled one instance gives both stems on one timeline: the chosen stem on
// the main output, the other on the second, adding up to the input a latency earlier. While the main
// output plays the input (warm-up, bypass) the second is silent, so the sum is still the input.
TEST_F(Vst3Host, SecondOutputCarriesTheOtherStemOnTheSameTimeline)
{
    constexpr double rate = 44100.0;
    constexpr int latency = 265216;
    const xt::xarray<float> input = makeTestMix(latency + 60000, rate, 23);
    const std::size_t n = input.shape(1);
    const xt::xarray<float> stems = separateWithEngine(input, rate);
    juce::AudioBuffer<float> fourChannels(4, static_cast<int>(n));
    fourChannels.clear();
    for (int c = 0; c < 2; ++c)
        fourChannels.copyFrom(c, 0, toBuffer(input), c, 0, static_cast<int>(n));

    for (const bool bypassed : {false, true})
    {
        SCOPED_TRACE(bypassed ? "bypassed" : "separating");
        auto instance = host->create(rate, 4096);
        ASSERT_TRUE(instance->enableAllBuses());
        ASSERT_EQ(instance->getTotalNumOutputChannels(), 4);
        instance->getBypassParameter()->setValueNotifyingHost(bypassed ? 1.0f : 0.0f);
        ASSERT_EQ(host->prepare(*instance, rate, 4096, latency), latency);
        const juce::AudioBuffer<float> output = host->run(*instance, fourChannels, {512, 77, 4096});
        host->release(*instance);
        host->destroy(instance);

        const SampleAt main = sampleOf(output);
        const SampleAt other = [&](std::size_t c, std::size_t t) { return output.getSample(int(c) + 2, int(t)); };
        const SampleAt sum = [&](std::size_t c, std::size_t t) { return main(c, t) + other(c, t); };
        const SampleAt inputALatencyEarlier = [&](std::size_t c, std::size_t t) {
            return t < std::size_t(latency) ? 0.0f : input(c, t - latency);
        };
        EXPECT_TRUE(isSilent(other, 0, latency)) << "the second output is silent while the first warms up";
        EXPECT_LE(largestDifference(sum, inputALatencyEarlier, 0, n), 1e-5f);
        if (bypassed)
        {
            EXPECT_TRUE(isSilent(other, 0, n));
            EXPECT_EQ(largestDifference(main, inputALatencyEarlier, 0, n), 0.0f);
            continue;
        }
        const auto instrumentalEverywhere = [](std::size_t) { return std::size_t(1); };
        EXPECT_LE(deviationFromStems(main, stems, vocalsEverywhere, latency, latency, n), tolerance);
        EXPECT_LE(deviationFromStems(other, stems, instrumentalEverywhere, latency, latency, n), tolerance);
    }
}

TEST_F(Vst3Host, FactoryListsTheThreeClassesUnderOurIdentifiers)
{
    const Vst3FactoryTable table = readFactoryTable(copy->bundle());
    EXPECT_EQ(table.vendor, "Tarvex");
    EXPECT_EQ(table.url, "");
    EXPECT_EQ(table.email, "");
    EXPECT_EQ(table.flags, 0x10); // Unicode class information

    struct Expected
    {
        const char* category;
        std::array<std::uint8_t, 8> prefix;
    };
    const Expected expected[] = {
        {"Audio Module Class", {0xAB, 0xCD, 0xEF, 0x01, 0x91, 0x82, 0xFA, 0xEB}},
        {"Component Controller Class", {0xAB, 0xCD, 0xEF, 0x01, 0x12, 0x34, 0xAB, 0xCD}},
        {"Plugin Compatibility Class", {0xAB, 0xCD, 0xEF, 0x01, 0xC0, 0xDE, 0xF0, 0x0D}},
    };
    ASSERT_EQ(table.classes.size(), std::size(expected));
    for (const auto& e : expected)
    {
        const auto found = std::find_if(table.classes.begin(), table.classes.end(),
                                        [&](const Vst3ClassEntry& c) { return c.category == e.category; });
        ASSERT_NE(found, table.classes.end()) << e.category;
        EXPECT_EQ(found->name, "Marlune") << e.category;
        EXPECT_EQ(found->cardinality, 0x7FFFFFFF) << e.category;
        EXPECT_TRUE(std::equal(e.prefix.begin(), e.prefix.end(), found->cid.begin())) << e.category;
        EXPECT_EQ(std::string(found->cid.begin() + 8, found->cid.end()), "BrimTvx0") << e.category;
    }
}

struct RateCase
{
    double rate;
    int latency;
    std::size_t checked; // separated samples checked after the latency
};

void PrintTo(const RateCase& c, std::ostream* os)
{
    *os << c.rate << " Hz";
}

class Vst3HostAtRate : public Vst3Host, public ::testing::WithParamInterface<RateCase>
{
};

TEST_P(Vst3HostAtRate, RandomBlocksGiveSilenceForTheLatencyThenTheVocalsSampleForSample)
{
    const RateCase rc = GetParam();
    const auto latency = static_cast<std::size_t>(rc.latency);
    xt::xarray<float> input = makeTestMix(latency + rc.checked, rc.rate, static_cast<unsigned>(rc.rate) + 1);
    // Non-finite input: the engine takes it as silence, so the separated output stays finite.
    for (std::size_t t = 1000; t < 1100; ++t)
        input(t % 2, t) = (t % 3 == 0) ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();

    const xt::xarray<float> stems = separateWithEngine(input, rc.rate);

    // A host may hand over any block up to the size it announced.
    auto instance = host->create(rc.rate, 4096);
    ASSERT_EQ(host->prepare(*instance, rc.rate, 4096, rc.latency), rc.latency);
    std::vector<double> blockSeconds;
    const juce::AudioBuffer<float> output =
        host->run(*instance, toBuffer(input), hostBlockSizes(static_cast<unsigned>(rc.rate), 4096), &blockSeconds);
    host->release(*instance);
    host->destroy(instance);

    EXPECT_TRUE(isSilent(sampleOf(output), 0, latency));
    EXPECT_EQ(firstNonFinite(sampleOf(output), latency, input.shape(1)), input.shape(1));
    EXPECT_LE(deviationFromStems(sampleOf(output), stems, vocalsEverywhere, latency, latency, input.shape(1)), tolerance);
    std::printf("rate %.0f Hz: processBlock over %zu blocks: median %.1f us, 99th percentile %.1f us, max %.1f ms\n",
                rc.rate, blockSeconds.size(), percentile(blockSeconds, 0.5) * 1e6, percentile(blockSeconds, 0.99) * 1e6,
                percentile(blockSeconds, 1.0) * 1e3);
}

INSTANTIATE_TEST_SUITE_P(Rates, Vst3HostAtRate,
                         ::testing::Values(RateCase{44100.0, 265216, 150000}, RateCase{48000.0, 288670, 150000},
                                           RateCase{96000.0, 577340, 300000}),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param.rate)); });

TEST_F(Vst3Host, PrepareReleasePrepareStartsAFreshStream)
{
    constexpr double rate = 48000.0;
    constexpr int latency = 288670;
    const xt::xarray<float> input = makeTestMix(latency + 70000, rate, 11);
    const xt::xarray<float> stems = separateWithEngine(input, rate);

    auto instance = host->create(44100.0, 1024);
    // A first stream at another rate and block size, past its latency, then released.
    ASSERT_EQ(host->prepare(*instance, 44100.0, 1024, 265216), 265216);
    host->run(*instance, toBuffer(makeTestMix(300000, 44100.0, 5)), {1024});
    host->release(*instance);

    ASSERT_EQ(host->prepare(*instance, rate, 8192, latency), latency);
    const juce::AudioBuffer<float> output = host->run(*instance, toBuffer(input), {8192, 512, 100, 7});
    host->release(*instance);
    host->destroy(instance);

    EXPECT_TRUE(isSilent(sampleOf(output), 0, latency));
    EXPECT_LE(deviationFromStems(sampleOf(output), stems, vocalsEverywhere, latency, latency, input.shape(1)), tolerance);
}

TEST_F(Vst3Host, StemParameterDrivesTheOutputAndTravelsInTheState)
{
    constexpr double rate = 44100.0;
    constexpr int latency = 265216;
    const xt::xarray<float> input = makeTestMix(latency + 20000, rate, 13);
    const xt::xarray<float> stems = separateWithEngine(input, rate);

    auto instance = host->create(rate, 1024);
    auto* stem = findParameter(*instance, "Stem");
    ASSERT_NE(stem, nullptr);
    EXPECT_EQ(stem->getNumSteps(), 2);
    EXPECT_TRUE(stem->isAutomatable());
    stem->setValueNotifyingHost(1.0f);
    ASSERT_EQ(host->prepare(*instance, rate, 1024, latency), latency);
    const juce::AudioBuffer<float> output = host->run(*instance, toBuffer(input), {1024});
    host->release(*instance);
    const auto instrumentalEverywhere = [](std::size_t) { return std::size_t{1}; };
    EXPECT_LE(deviationFromStems(sampleOf(output), stems, instrumentalEverywhere, latency, latency, input.shape(1)),
              tolerance);

    juce::MemoryBlock state;
    instance->getStateInformation(state);
    host->destroy(instance);
    auto restored = host->create(rate, 1024);
    restored->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    app->pumpUntil([&] { return findParameter(*restored, "Stem")->getValue() > 0.5f; }, BoundedHost::latencyWait);
    EXPECT_EQ(findParameter(*restored, "Stem")->getValue(), 1.0f);
    host->destroy(restored);
}

TEST_F(Vst3Host, HostBypassPlaysTheInputDelayedByTheLatency)
{
    constexpr double rate = 48000.0;
    constexpr int latency = 288670;
    const xt::xarray<float> input = makeTestMix(latency + 20000, rate, 17);
    auto instance = host->create(rate, 4096);
    auto* bypass = instance->getBypassParameter();
    ASSERT_NE(bypass, nullptr);
    bypass->setValueNotifyingHost(1.0f);
    ASSERT_EQ(host->prepare(*instance, rate, 4096, latency), latency);
    const juce::AudioBuffer<float> output = host->run(*instance, toBuffer(input), {512, 77, 4096});
    host->release(*instance);
    host->destroy(instance);

    EXPECT_TRUE(isSilent(sampleOf(output), 0, latency));
    const SampleAt inputALatencyEarlier = [&](std::size_t c, std::size_t t) { return input(c, t - latency); };
    EXPECT_EQ(largestDifference(sampleOf(output), inputALatencyEarlier, latency, input.shape(1)), 0.0f);
}

// The "Latency" setting changed while audio runs: the host hears of the new latency, the output
// crossfades into the new stream, which plays the input delayed by its own latency (continuing the
// input's timeline) and then the stems of everything from the change on, on the new mode's framing.
TEST_F(Vst3Host, LatencySettingChangedDuringPlaybackReachesTheHostAndTheNewStreamTakesOver)
{
    constexpr double rate = 44100.0;
    constexpr std::size_t fade = 441;
    const struct
    {
        LatencyMode from;
        LatencyMode to;
    } cases[] = {{LatencyMode::Standard, LatencyMode::Low}, {LatencyMode::Low, LatencyMode::Live},
                 {LatencyMode::Live, LatencyMode::Standard}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "from " << int(c.from) << " to " << int(c.to));
        const StreamTiming before = streamTiming(c.from, rate, separatorModelConfig);
        const StreamTiming after = streamTiming(c.to, rate, separatorModelConfig);
        const std::size_t changeAt = before.latency + 30000;
        const xt::xarray<float> input = makeTestMix(changeAt + after.latency + 60000, rate, 41);
        const xt::xarray<float> rest = xt::view(input, xt::all(), xt::range(changeAt, input.shape(1)));
        const xt::xarray<float> stemsAfter = separateWithEngine(rest, rate, after.framing, after.framesPerRun);

        auto instance = host->create(rate, 512);
        auto* latency = findParameter(*instance, "Latency");
        ASSERT_NE(latency, nullptr);
        EXPECT_FALSE(latency->isAutomatable());
        latency->setValueNotifyingHost(latencyValue(c.from));
        ASSERT_EQ(host->prepare(*instance, rate, 512, int(before.latency)), int(before.latency));
        host->run(*instance, toBuffer(input, 0, changeAt), {512});
        latency->setValueNotifyingHost(latencyValue(c.to));
        ASSERT_TRUE(app->pumpUntil([&] { return instance->getLatencySamples() == int(after.latency); },
                                   BoundedHost::latencyWait))
            << "the host still knows " << instance->getLatencySamples();
        const juce::AudioBuffer<float> output = host->run(*instance, toBuffer(rest), {512, 77});
        host->release(*instance);
        host->destroy(instance);

        const std::size_t n = rest.shape(1);
        EXPECT_EQ(firstNonFinite(sampleOf(output), 0, n), n);
        // The new stream's delay continues from the input the old one held (its own latency's worth);
        // a longer latency reaches back beyond that, into silence.
        const SampleAt delayedInput = [&](std::size_t ch, std::size_t t) {
            return changeAt + t < after.latency + (changeAt - before.latency) ? 0.0f
                                                                              : input(ch, changeAt + t - after.latency);
        };
        EXPECT_EQ(largestDifference(sampleOf(output), delayedInput, fade, after.latency), 0.0f);
        EXPECT_LE(deviationFromStems(sampleOf(output), stemsAfter, vocalsEverywhere, after.latency, after.latency, n),
                  tolerance);
    }
}

// Live runs the same network on a short segment and a fine grid, a third of a second behind the
// input: its stems are that framing's separation sample for sample, whatever the host's blocks.
TEST_F(Vst3Host, LivePlaysTheShortSegmentSeparationAtItsLatency)
{
    constexpr double rate = 44100.0;
    const StreamTiming live = streamTiming(LatencyMode::Live, rate, separatorModelConfig);
    ASSERT_LE(live.latency, std::size_t(0.4 * rate));
    const xt::xarray<float> input = makeTestMix(live.latency + 120000, rate, 43);
    const xt::xarray<float> stems = separateWithEngine(input, rate, live.framing, live.framesPerRun);
    const std::size_t n = input.shape(1);
    for (const auto& sizes : {std::vector<int>{512}, hostBlockSizes(43, 4096)})
    {
        SCOPED_TRACE(testing::Message() << "blocks starting " << sizes[0]);
        auto instance = host->create(rate, 4096);
        findParameter(*instance, "Latency")->setValueNotifyingHost(latencyValue(LatencyMode::Live));
        ASSERT_EQ(host->prepare(*instance, rate, 4096, int(live.latency)), int(live.latency));
        const juce::AudioBuffer<float> output = host->run(*instance, toBuffer(input), sizes);
        juce::MemoryBlock state;
        instance->getStateInformation(state);
        host->release(*instance);
        host->destroy(instance);

        EXPECT_TRUE(isSilent(sampleOf(output), 0, live.latency));
        EXPECT_LE(deviationFromStems(sampleOf(output), stems, vocalsEverywhere, live.latency, live.latency, n), tolerance);

        // The choice travels in the state: a restored instance reports Live's latency.
        auto restored = host->create(rate, 4096);
        restored->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        EXPECT_EQ(host->prepare(*restored, rate, 4096, int(live.latency)), int(live.latency));
        host->release(*restored);
        host->destroy(restored);
    }
}
