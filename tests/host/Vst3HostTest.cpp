#include "tests/host/ReferenceSeparation.h"
#include "tests/host/Vst3TestHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

// The built bundle, loaded from a copy in a temporary folder through JUCE's VST3 hosting, the way
// a DAW scans, creates and runs it. Separated audio is compared sample for sample with the separation
// pipeline run over the same input: the engine runs the network on a fixed grid, so random block
// sizes and thread timing must not change a single sample.

namespace
{
constexpr float tolerance = 1e-6f;
constexpr auto processingDeadline = std::chrono::seconds(600);
constexpr auto latencyDeadline = std::chrono::milliseconds(10000);
constexpr auto controlDeadline = std::chrono::seconds(120); // create, prepare, release, destroy

class Vst3Host : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        app = std::make_unique<JuceTestApp>();
        copy = std::make_unique<TemporaryBundleCopy>(juce::File(MARLUNE_VST3_BUNDLE));
        Watchdog watchdog("scanning the bundle", controlDeadline);
        host = std::make_unique<Vst3TestHost>(copy->bundle());
    }

    static void TearDownTestSuite()
    {
        host.reset();
        copy.reset();
        app.reset();
    }

    // Control calls run on this (message) thread; a watchdog bounds each of them.
    static std::unique_ptr<juce::AudioPluginInstance> create(double rate, int blockSize)
    {
        Watchdog watchdog("creating the plug-in", controlDeadline);
        return host->createInstance(rate, blockSize);
    }

    static void release(juce::AudioPluginInstance& instance)
    {
        Watchdog watchdog("releasing the plug-in", controlDeadline);
        instance.releaseResources();
    }

    static void destroy(std::unique_ptr<juce::AudioPluginInstance>& instance)
    {
        Watchdog watchdog("destroying the plug-in", controlDeadline);
        instance.reset();
    }

    /** Prepares instance and waits (bounded) until the host has heard of the plug-in's latency. */
    static int prepare(juce::AudioPluginInstance& instance, double rate, int blockSize, int expectedLatency)
    {
        {
            Watchdog watchdog("preparing the plug-in", controlDeadline);
            instance.prepareToPlay(rate, blockSize);
        }
        app->pumpUntil([&] { return instance.getLatencySamples() == expectedLatency; }, latencyDeadline);
        return instance.getLatencySamples();
    }

    /** Processes input on a separate (audio) thread with a bounded wait, pumping messages meanwhile. */
    static juce::AudioBuffer<float> run(juce::AudioPluginInstance& instance, const juce::AudioBuffer<float>& input,
                                        const std::vector<int>& blockSizes, std::vector<double>* blockSeconds = nullptr)
    {
        juce::AudioBuffer<float> output;
        runWithDeadline("the plug-in's processing", processingDeadline,
                        [&] { output = processInBlocks(instance, input, blockSizes, blockSeconds); },
                        [] { app->pump(); });
        return output;
    }

    static inline std::unique_ptr<JuceTestApp> app;
    static inline std::unique_ptr<TemporaryBundleCopy> copy;
    static inline std::unique_ptr<Vst3TestHost> host;
};

juce::AudioBuffer<float> toBuffer(const xt::xarray<float>& signal)
{
    juce::AudioBuffer<float> buffer(2, static_cast<int>(signal.shape(1)));
    for (int c = 0; c < 2; ++c)
        std::copy_n(&signal(static_cast<std::size_t>(c), 0), signal.shape(1), buffer.getWritePointer(c));
    return buffer;
}

std::vector<int> randomBlockSizes(unsigned seed, int maxBlock)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> size(1, maxBlock);
    std::vector<int> sizes(997);
    for (auto& s : sizes)
        s = size(random);
    sizes[10] = 0;
    sizes[500] = 0;
    return sizes;
}

bool isSilent(const juce::AudioBuffer<float>& output, std::size_t to)
{
    for (int c = 0; c < 2; ++c)
        for (std::size_t t = 0; t < to; ++t)
            if (output.getSample(c, static_cast<int>(t)) != 0.0f)
                return false;
    return true;
}

bool isFinite(const juce::AudioBuffer<float>& output, std::size_t from)
{
    for (int c = 0; c < output.getNumChannels(); ++c)
        for (int t = static_cast<int>(from); t < output.getNumSamples(); ++t)
            if (!std::isfinite(output.getSample(c, t)))
                return false;
    return true;
}

SampleAt sampleOf(const juce::AudioBuffer<float>& output)
{
    return [&output](std::size_t c, std::size_t t) { return output.getSample(static_cast<int>(c), static_cast<int>(t)); };
}

juce::AudioProcessorParameter* findParameter(juce::AudioPluginInstance& instance, const juce::String& name)
{
    for (auto* parameter : instance.getParameters())
        if (parameter->getName(100) == name)
            return parameter;
    return nullptr;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}
} // namespace

TEST_F(Vst3Host, ScanListsOneAudioEffect)
{
    const juce::PluginDescription& d = host->description();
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
    auto instance = create(44100.0, 512);
    EXPECT_EQ(instance->getName(), "Marlune");
    EXPECT_EQ(instance->getMainBusNumInputChannels(), 2);
    EXPECT_EQ(instance->getMainBusNumOutputChannels(), 2);
    EXPECT_FALSE(instance->acceptsMidi());
    EXPECT_FALSE(instance->producesMidi());
    EXPECT_EQ(instance->getTailLengthSeconds(), 0.0);

    struct Case
    {
        Set in, out;
        bool accepted;
    };
    const Case cases[] = {{Set::stereo(), Set::stereo(), true},
                          {Set::mono(), Set::mono(), false},
                          {Set::stereo(), Set::mono(), false}};
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        EXPECT_EQ(instance->checkBusesLayoutSupported(layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
    destroy(instance);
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

    xt::xarray<float> stems;
    runWithDeadline("the reference separation", processingDeadline, [&] { stems = separateWithEngine(input, rc.rate); });

    // A host may hand over any block up to the size it announced.
    auto instance = create(rc.rate, 4096);
    ASSERT_EQ(prepare(*instance, rc.rate, 4096, rc.latency), rc.latency);
    std::vector<double> blockSeconds;
    const juce::AudioBuffer<float> output =
        run(*instance, toBuffer(input), randomBlockSizes(static_cast<unsigned>(rc.rate), 4096), &blockSeconds);
    release(*instance);
    destroy(instance);

    EXPECT_TRUE(isSilent(output, latency));
    EXPECT_TRUE(isFinite(output, latency));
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
    xt::xarray<float> stems;
    runWithDeadline("the reference separation", processingDeadline, [&] { stems = separateWithEngine(input, rate); });

    auto instance = create(44100.0, 1024);
    // A first stream at another rate and block size, past its latency, then released.
    ASSERT_EQ(prepare(*instance, 44100.0, 1024, 265216), 265216);
    run(*instance, toBuffer(makeTestMix(300000, 44100.0, 5)), {1024});
    release(*instance);

    ASSERT_EQ(prepare(*instance, rate, 8192, latency), latency);
    const juce::AudioBuffer<float> output = run(*instance, toBuffer(input), {8192, 512, 100, 7});
    release(*instance);
    destroy(instance);

    EXPECT_TRUE(isSilent(output, latency));
    EXPECT_LE(deviationFromStems(sampleOf(output), stems, vocalsEverywhere, latency, latency, input.shape(1)), tolerance);
}

TEST_F(Vst3Host, StemParameterDrivesTheOutputAndTravelsInTheState)
{
    constexpr double rate = 44100.0;
    constexpr int latency = 265216;
    const xt::xarray<float> input = makeTestMix(latency + 20000, rate, 13);
    xt::xarray<float> stems;
    runWithDeadline("the reference separation", processingDeadline, [&] { stems = separateWithEngine(input, rate); });

    auto instance = create(rate, 1024);
    auto* stem = findParameter(*instance, "Stem");
    ASSERT_NE(stem, nullptr);
    EXPECT_EQ(stem->getNumSteps(), 2);
    EXPECT_TRUE(stem->isAutomatable());
    stem->setValueNotifyingHost(1.0f);
    ASSERT_EQ(prepare(*instance, rate, 1024, latency), latency);
    const juce::AudioBuffer<float> output = run(*instance, toBuffer(input), {1024});
    release(*instance);
    const auto instrumentalEverywhere = [](std::size_t) { return std::size_t{1}; };
    EXPECT_LE(deviationFromStems(sampleOf(output), stems, instrumentalEverywhere, latency, latency, input.shape(1)),
              tolerance);

    juce::MemoryBlock state;
    instance->getStateInformation(state);
    destroy(instance);
    auto restored = create(rate, 1024);
    restored->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    app->pumpUntil([&] { return findParameter(*restored, "Stem")->getValue() > 0.5f; }, latencyDeadline);
    EXPECT_EQ(findParameter(*restored, "Stem")->getValue(), 1.0f);
    destroy(restored);
}

TEST_F(Vst3Host, HostBypassPlaysTheInputDelayedByTheLatency)
{
    constexpr double rate = 48000.0;
    constexpr int latency = 288670;
    const xt::xarray<float> input = makeTestMix(latency + 20000, rate, 17);
    auto instance = create(rate, 4096);
    auto* bypass = instance->getBypassParameter();
    ASSERT_NE(bypass, nullptr);
    bypass->setValueNotifyingHost(1.0f);
    ASSERT_EQ(prepare(*instance, rate, 4096, latency), latency);
    const juce::AudioBuffer<float> output = run(*instance, toBuffer(input), {512, 77, 4096});
    release(*instance);
    destroy(instance);

    EXPECT_TRUE(isSilent(output, latency));
    float worst = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (std::size_t t = latency; t < input.shape(1); ++t)
            worst = std::max(worst, std::abs(output.getSample(c, static_cast<int>(t)) - input(c, t - latency)));
    EXPECT_EQ(worst, 0.0f);
}
