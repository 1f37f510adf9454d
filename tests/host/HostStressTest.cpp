#include "tests/support/Deadline.h"
#include "tests/support/JuceBuffers.h"
#include "tests/support/ReferenceSeparation.h"
#include "tests/support/SharedHostTest.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>

// The built bundle under the abuse a DAW session can deal out: any block size from 0 to 8192 at
// every common rate, hostile signals, rate and block-size changes with and without a release in
// between, many prepare/release cycles, destruction while the worker is busy and the editor coming
// and going while audio runs. Every control call and every processing run has a bounded wait, so a
// deadlock fails the run instead of hanging it.
//
// MARLUNE_STRESS_SECONDS sets the audio per rate of the random-block run (default 60 s; at least 20 s,
// the least that holds every section below).

namespace
{
constexpr auto processingDeadline = std::chrono::seconds(900);
constexpr int maxBlock = 8192;
// The engine runs the network on a fixed grid, so a plug-in run and a reference run over the same
// input agree to float precision whatever the blocks and the thread timing.
constexpr float tolerance = 1e-6f;

/** The latency the plug-in has to report at a host rate: about six seconds of model-rate input. */
int expectedLatency(double rate)
{
    return static_cast<int>(265216LL * static_cast<long long>(rate) / 44100LL);
}

class HostStress : public SharedHostTest
{
protected:
    static void SetUpTestSuite() { startHost(processingDeadline); }

    static std::unique_ptr<juce::AudioPluginInstance> create() { return host->create(44100.0, 512); }

    /** Prepares and waits (bounded) until the host has heard of the new latency; returns it. */
    static int prepare(juce::AudioPluginInstance& instance, double rate, int blockSize)
    {
        return host->prepare(instance, rate, blockSize, expectedLatency(rate));
    }
};

/** Block sizes drawn from 0..maxSize, every value equally likely, with extra empty blocks. */
std::vector<int> anyBlockSizes(unsigned seed, int maxSize)
{
    return randomBlockSizes(seed, 0, maxSize, 4099, 5, 97);
}

std::size_t stressSecondsPerRate()
{
    const char* configured = std::getenv("MARLUNE_STRESS_SECONDS");
    const long seconds = configured ? std::atol(configured) : 60;
    return static_cast<std::size_t>(std::max(seconds, 20L));
}

/** One hostile stretch of the stress input, placed right after the first latency of input. */
struct Section
{
    const char* what;
    double seconds;
    std::function<float(std::mt19937&)> sample;
};

std::vector<Section> hostileSections()
{
    std::uniform_real_distribution<float> full(-1.0f, 1.0f);
    std::uniform_real_distribution<float> tiny(-1e-38f, 1e-38f); // denormal range once filtered
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    return {
        {"silence", 1.0, [](std::mt19937&) { return 0.0f; }},
        {"full-scale noise", 1.5, [full](std::mt19937& r) mutable { return full(r); }},
        {"denormal-range noise", 1.0, [tiny](std::mt19937& r) mutable { return tiny(r); }},
        {"NaN", 0.1, [nan](std::mt19937&) { return nan; }},
        {"music between NaN and Inf", 1.0, {}},
        {"+-Inf", 0.1, [inf](std::mt19937& r) { return (r() & 1) ? inf : -inf; }},
    };
}

// ------------------------------------------------------------------ random blocks at every rate ----

class HostStressAtRate : public HostStress, public ::testing::WithParamInterface<double>
{
};

// The stream: the test mix for one latency, then every hostile section, then music long enough that
// the last stretch of output is separated music again. Block sizes are random from 0 to 8192. The
// span before the latency must be silent (the input delayed by the latency); from the latency on every output
// sample must be finite, and the separation must still work after the hostile input.
TEST_P(HostStressAtRate, RandomBlockSizesAndHostileInputKeepTheOutputFinite)
{
    const double rate = GetParam();
    const auto latency = static_cast<std::size_t>(expectedLatency(rate));
    const auto total = static_cast<std::size_t>(static_cast<double>(stressSecondsPerRate()) * rate);

    xt::xarray<float> input = makeTestMix(total, rate, static_cast<unsigned>(rate) + 3);
    std::mt19937 random(static_cast<unsigned>(rate));
    std::size_t at = latency;
    for (const Section& section : hostileSections())
    {
        const auto length = static_cast<std::size_t>(section.seconds * rate);
        if (section.sample)
            for (std::size_t t = at; t < at + length; ++t)
                for (std::size_t c = 0; c < 2; ++c)
                    input(c, t) = section.sample(random);
        at += length;
    }
    const std::size_t musicStart = at;
    // Output at t belongs to input t - latency: the last second of output must come from music.
    ASSERT_LE(musicStart + latency + static_cast<std::size_t>(rate), total) << "stream too short for its sections";

    auto instance = create();
    ASSERT_EQ(prepare(*instance, rate, maxBlock), static_cast<int>(latency));
    const juce::AudioBuffer<float> output = host->run(*instance, toBuffer(input), anyBlockSizes(static_cast<unsigned>(rate), maxBlock));
    host->release(*instance);
    host->destroy(instance);

    EXPECT_TRUE(isSilent(sampleOf(output), 0, latency));
    const std::size_t bad = firstNonFinite(sampleOf(output), latency, total);
    EXPECT_EQ(bad, total) << "non-finite output " << static_cast<double>(bad - latency) / rate
                          << " s after the latency";
    const std::size_t lastSecond = total - static_cast<std::size_t>(rate);
    const double outputLevel = rms(sampleOf(output), lastSecond, total);
    const double inputLevel = rms(sampleOf(input), lastSecond, total);
    // Relative to the input: how loud the vocal stem of the test mix comes out is the network's
    // business; a stuck or silenced engine is what this catches (its output would be near zero).
    EXPECT_GT(outputLevel, 0.01 * inputLevel) << "no separated music after the hostile input";
    EXPECT_GT(rmsDifference(sampleOf(output), sampleOf(input), lastSecond, total), 0.1 * inputLevel)
        << "the end of the stream was not separated";
    std::printf("%.0f Hz: %.0f s of audio in random blocks, output level at the end %.3f\n", rate,
                static_cast<double>(total) / rate, outputLevel);
}

INSTANTIATE_TEST_SUITE_P(Rates, HostStressAtRate, ::testing::Values(22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

// ------------------------------------------------------------------ re-prepare --------------------

struct PrepareStep
{
    double rate;
    int blockSize;
    bool releaseFirst;
};

// One instance through changes of rate and block size, with and without releaseResources in
// between, at 8 and 384 kHz too. (Blocks larger than announced at prepare are outside the VST3
// contract, and JUCE's plug-in wrapper copies them into scratch buffers sized at prepare.) After
// every prepare the reported latency is the new rate's, the span before it is silent, and the
// separated output equals a reference run of the separation, a latency later.
TEST_F(HostStress, RateAndBlockSizeChangesKeepTheStemsAligned)
{
    const PrepareStep steps[] = {
        {44100.0, 512, false},  {96000.0, 8192, false}, {96000.0, 64, true},  {22050.0, 4096, false},
        {192000.0, 2048, true}, {48000.0, 8192, false}, {88200.0, 1000, true}, {44100.0, 333, false},
        {384000.0, 4096, true}, {8000.0, 512, false},
    };
    struct Reference
    {
        xt::xarray<float> input;
        xt::xarray<float> stems;
    };
    std::map<double, Reference> references;

    auto instance = create();
    unsigned seed = 1;
    for (const PrepareStep& step : steps)
    {
        SCOPED_TRACE(testing::Message() << step.rate << " Hz, blocks up to " << step.blockSize
                                        << (step.releaseFirst ? ", released first" : ", not released"));
        const auto latency = static_cast<std::size_t>(expectedLatency(step.rate));
        Reference& reference = references[step.rate];
        if (reference.input.size() <= 1)
        {
            reference.input = makeTestMix(latency + static_cast<std::size_t>(3.0 * step.rate), step.rate, 40 + seed);
            reference.stems = separateWithEngine(reference.input, step.rate);
        }
        const std::size_t n = reference.input.shape(1);

        if (step.releaseFirst)
            host->release(*instance);
        ASSERT_EQ(prepare(*instance, step.rate, step.blockSize), static_cast<int>(latency));
        const juce::AudioBuffer<float> output =
            host->run(*instance, toBuffer(reference.input), anyBlockSizes(seed++, step.blockSize));

        EXPECT_TRUE(isSilent(sampleOf(output), 0, latency));
        EXPECT_EQ(firstNonFinite(sampleOf(output), latency, n), n);
        EXPECT_LE(deviationFromStems(sampleOf(output), reference.stems, vocalsEverywhere, latency, latency, n), tolerance);
    }
    host->destroy(instance);
}

// ------------------------------------------------------------------ prepare/release cycles -------

std::size_t threadCount()
{
    std::size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task"))
    {
        while (const dirent* entry = readdir(tasks))
            count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// 100 prepare/release cycles across every rate and block size, each with a few blocks in between
// (the span before the latency, so the output must be silent). No thread may be left behind, and the
// instance separates correctly afterwards.
TEST_F(HostStress, HundredPrepareReleaseCyclesLeaveAWorkingInstance)
{
    const double rates[] = {22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0};
    const int blockSizes[] = {1, 64, 512, 4096, 8192, 333}; // announced maxima; a host never announces 0
    const xt::xarray<float> blocks = makeTestMix(20000, 44100.0, 9);

    auto instance = create();
    std::size_t threadsAfterFirst = 0;
    for (int cycle = 0; cycle < 100; ++cycle)
    {
        const double rate = rates[cycle % 6];
        const int blockSize = blockSizes[(cycle / 6) % 6];
        ASSERT_EQ(prepare(*instance, rate, blockSize), expectedLatency(rate)) << "cycle " << cycle;
        const auto output = host->run(*instance, toBuffer(blocks), {blockSize, 0, std::min(blockSize, 3)});
        ASSERT_TRUE(isSilent(sampleOf(output), 0, blocks.shape(1))) << "cycle " << cycle;
        host->release(*instance);
        if (cycle == 0)
            threadsAfterFirst = threadCount();
    }
    EXPECT_LE(threadCount(), threadsAfterFirst + 2) << "threads were left behind by released engines";

    const double rate = 48000.0;
    const auto latency = static_cast<std::size_t>(expectedLatency(rate));
    const xt::xarray<float> input = makeTestMix(latency + 72000, rate, 10);
    const xt::xarray<float> stems = separateWithEngine(input, rate);
    ASSERT_EQ(prepare(*instance, rate, 1024), static_cast<int>(latency));
    const auto output = host->run(*instance, toBuffer(input), {1024, 17, 0, 999});
    host->release(*instance);
    host->destroy(instance);

    EXPECT_TRUE(isSilent(sampleOf(output), 0, latency));
    EXPECT_LE(deviationFromStems(sampleOf(output), stems, vocalsEverywhere, latency, latency, input.shape(1)), tolerance);
}

// ------------------------------------------------------------------ destruction mid-work ---------

struct DestroyCase
{
    const char* name;
    std::size_t samples; // sent before the host tears the instance down
    bool releaseFirst;
};

class HostStressDestroy : public HostStress, public ::testing::WithParamInterface<DestroyCase>
{
};

// The worker wakes once a network run's worth of input is queued and then resamples and runs the
// network for a good part of a second, so tearing down right after the last block catches it mid-cycle: after its first
// chunk, deep into the stream with a backlog, and past the latency while the output is drained.
TEST_P(HostStressDestroy, TearingDownWhileTheWorkerRunsNeitherHangsNorCrashes)
{
    const DestroyCase& c = GetParam();
    const xt::xarray<float> input = makeTestMix(c.samples, 44100.0, 12);
    for (int repeat = 0; repeat < 3; ++repeat)
    {
        auto instance = create();
        ASSERT_EQ(prepare(*instance, 44100.0, 8192), expectedLatency(44100.0));
        const auto output = host->run(*instance, toBuffer(input), {8192, 4096});
        EXPECT_EQ(firstNonFinite(sampleOf(output), 0, c.samples), c.samples);
        if (c.releaseFirst)
            host->release(*instance);
        host->destroy(instance);
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, HostStressDestroy,
                         ::testing::Values(DestroyCase{"afterTheFirstChunk", 61441, false},
                                           DestroyCase{"withABacklog", 250000, false},
                                           DestroyCase{"pastTheLatency", 300000, false},
                                           DestroyCase{"releasedMidCycle", 250000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ editor while audio runs ------

// The audio thread streams music in random blocks (the first latency passes through, then the
// separation) while the message thread opens and closes the plug-in's editor again and again.
TEST_F(HostStress, EditorOpenedAndClosedWhileAudioRuns)
{
    constexpr double rate = 44100.0;
    constexpr int editorCycles = 12;
    const auto latency = static_cast<std::size_t>(expectedLatency(rate));
    const xt::xarray<float> music = makeTestMix(latency + 200000, rate, 13);
    const juce::AudioBuffer<float> musicBuffer = toBuffer(music);

    auto instance = create();
    ASSERT_EQ(prepare(*instance, rate, 2048), static_cast<int>(latency));

    std::atomic<bool> editorDone{false};
    std::size_t streamed = 0;
    bool silentBeforeTheLatency = true;
    std::size_t nonFinite = 0;
    const auto audio = [&] {
        // Loops over the music until the editor cycles are done (and at least once through it).
        const auto sizes = anyBlockSizes(77, 2048);
        juce::AudioBuffer<float> block(2, 2048);
        juce::MidiBuffer midi;
        for (std::size_t i = 0; !editorDone || streamed < music.shape(1); ++i)
        {
            const auto offset = streamed % music.shape(1);
            const int size = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(sizes[i % sizes.size()]),
                                                                    music.shape(1) - offset));
            block.setSize(2, size, false, false, true);
            for (int ch = 0; ch < 2; ++ch)
                block.copyFrom(ch, 0, musicBuffer, ch, static_cast<int>(offset), size);
            instance->processBlock(block, midi);
            for (int ch = 0; ch < 2; ++ch)
                for (int t = 0; t < size; ++t)
                {
                    const float value = block.getSample(ch, t);
                    if (streamed + static_cast<std::size_t>(t) < latency)
                        silentBeforeTheLatency = silentBeforeTheLatency && value == 0.0f;
                    else
                        nonFinite += !std::isfinite(value);
                }
            streamed += static_cast<std::size_t>(size);
        }
    };

    int opened = 0;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    int pumps = 0;
    runWithDeadline("audio while the editor opens and closes", processingDeadline, audio, [&] {
        app->pump();
        if (editorDone || ++pumps % 5 != 0)
            return;
        Watchdog watchdog("opening or closing the editor", BoundedHost::controlDeadline);
        if (editor == nullptr)
        {
            editor.reset(instance->createEditorIfNeeded());
            ASSERT_NE(editor, nullptr);
            editor->setVisible(true);
            editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
            ++opened;
        }
        else
        {
            editor.reset();
            editorDone = opened >= editorCycles;
        }
    });
    editor.reset();
    host->release(*instance);
    host->destroy(instance);

    EXPECT_EQ(opened, editorCycles);
    EXPECT_GE(streamed, music.shape(1));
    EXPECT_TRUE(silentBeforeTheLatency);
    EXPECT_EQ(nonFinite, 0u);
}
} // namespace
