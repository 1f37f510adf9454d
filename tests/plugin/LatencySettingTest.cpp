#include "engine/StreamTiming.h"
#include "plugin/PluginProcessor.h"
#include "tests/support/ContextNetwork.h"
#include "tests/support/Deadline.h"
#include "tests/support/JuceBuffers.h"
#include "tests/support/ReferenceSeparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

// The "Latency" setting: Low plays the Standard stems earlier, shifted by exactly the difference of
// the two latencies; Live plays the separation of its own short segment and fine grid. Rendered
// offline with a network double whose answer depends on the whole segment, so any change of framing
// would show.

namespace
{
using namespace std::chrono_literals;

std::unique_ptr<AudioPluginAudioProcessor> makeProcessor(LatencyMode mode)
{
    auto processor = std::make_unique<AudioPluginAudioProcessor>([](const ModelConfig&) { return std::make_shared<ContextNetwork>(); });
    processor->latencyParameter() = static_cast<int>(mode);
    processor->setNonRealtime(true);
    return processor;
}

/** Renders input through a processor in the given mode, with blocks cycling through sizes. */
xt::xarray<float> render(LatencyMode mode, double rate, const xt::xarray<float>& input, const std::vector<int>& sizes)
{
    auto processor = makeProcessor(mode);
    processor->prepareToPlay(rate, 4096);
    EXPECT_EQ(processor->getLatencySamples(), static_cast<int>(streamTiming(mode, rate, separatorModelConfig).latency));
    const std::size_t n = input.shape(1);
    xt::xarray<float> output = xt::zeros<float>(input.shape());
    juce::MidiBuffer midi;
    runWithDeadline("rendering", 300s, [&] {
        for (std::size_t at = 0, block = 0; at < n; ++block)
        {
            const std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(sizes[block % sizes.size()]), n - at);
            juce::AudioBuffer<float> buffer = toBuffer(input, at, size);
            processor->processBlock(buffer, midi);
            for (int c = 0; c < 2; ++c)
                std::copy_n(buffer.getReadPointer(c), size, &output(static_cast<std::size_t>(c), at));
            at += size;
        }
    });
    return output;
}
} // namespace

TEST(LatencySetting, LowIsTheStandardStemsShiftedByTheLatencyDifference)
{
    const std::vector<std::vector<int>> patterns = {{512}, {333, 4096, 1, 0, 2048}};
    for (const double rate : {44100.0, 48000.0, 96000.0})
    {
        const std::size_t standard = streamTiming(LatencyMode::Standard, rate, separatorModelConfig).latency;
        const std::size_t low = streamTiming(LatencyMode::Low, rate, separatorModelConfig).latency;
        ASSERT_LT(low * 5, standard * 2) << "well under half the standard latency";
        const std::size_t shift = standard - low;
        const xt::xarray<float> input = makeTestMix(standard + std::size_t(3 * rate), rate, 31);
        const std::size_t n = input.shape(1);
        const xt::xarray<float> reference = render(LatencyMode::Standard, rate, input, {1024});
        for (const auto& sizes : patterns)
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz, blocks starting " << sizes[0]);
            const xt::xarray<float> output = render(LatencyMode::Low, rate, input, sizes);
            const SampleAt shiftedReference = [&](std::size_t c, std::size_t t) { return reference(c, t + shift); };
            EXPECT_TRUE(identical(sampleOf(output), shiftedReference, 0, n - shift));
            // The comparison covers separated audio, not only the delayed input both play at first.
            const SampleAt delayedInput = [&](std::size_t c, std::size_t t) { return input(c, t - low); };
            EXPECT_FALSE(identical(sampleOf(output), delayedInput, low, low + 100));
        }
    }
}

/** The stems of input separated directly by the pipeline on a mode's framing and grid, vocal first. */
xt::xarray<float> pipelineStems(LatencyMode mode, double rate, const xt::xarray<float>& input)
{
    const StreamTiming timing = streamTiming(mode, rate, separatorModelConfig);
    return separateWithPipeline(input, rate, std::make_shared<ContextNetwork>(), timing.framing, timing.framesPerRun);
}

// Live answers about a third of a second after the input at every rate, with the stems of the short
// segment's framing sample for sample, whatever the blocks.
TEST(LatencySetting, LiveIsTheShortSegmentSeparationAboutAThirdOfASecondLate)
{
    const std::vector<std::vector<int>> patterns = {{512}, {333, 4096, 1, 0, 2048}};
    for (const double rate : {22050.0, 44100.0, 48000.0, 96000.0, 192000.0})
    {
        const std::size_t live = streamTiming(LatencyMode::Live, rate, separatorModelConfig).latency;
        EXPECT_GE(live, std::size_t(0.3 * rate));
        EXPECT_LE(live, std::size_t((rate == 44100.0 ? 0.4 : 0.5) * rate));
        const xt::xarray<float> input = makeTestMix(live + std::size_t(2 * rate), rate, 37);
        const std::size_t n = input.shape(1);
        const xt::xarray<float> stems = pipelineStems(LatencyMode::Live, rate, input);
        for (const auto& sizes : patterns)
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz, blocks starting " << sizes[0]);
            const xt::xarray<float> output = render(LatencyMode::Live, rate, input, sizes);
            const SampleAt delayedVocals = [&](std::size_t c, std::size_t t) { return stems(0, c, t - live); };
            EXPECT_TRUE(identical(sampleOf(output), delayedVocals, live, n));
            const SampleAt silence = [](std::size_t, std::size_t) { return 0.0f; };
            EXPECT_TRUE(identical(sampleOf(output), silence, 0, live));
        }
    }
}

TEST(LatencySetting, TheChoiceTravelsInTheStateAndOlderStatesMeanStandard)
{
    for (const LatencyMode mode : {LatencyMode::Standard, LatencyMode::Low, LatencyMode::Live})
    {
        SCOPED_TRACE(int(mode));
        auto saved = makeProcessor(mode);
        saved->selectVocals(false);
        juce::MemoryBlock state;
        saved->getStateInformation(state);

        auto restored = makeProcessor(LatencyMode::Standard);
        restored->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        EXPECT_EQ(restored->latencyMode(), mode);
        EXPECT_FALSE(restored->vocalsSelected());
        restored->prepareToPlay(44100.0, 512);
        EXPECT_EQ(restored->getLatencySamples(), static_cast<int>(streamTiming(mode, 44100.0, separatorModelConfig).latency));
    }
    // A state from before the setting existed: the stem is kept, the latency is Standard.
    auto restored = makeProcessor(LatencyMode::Low);
    juce::MemoryBlock old;
    juce::AudioProcessor::copyXmlToBinary(*juce::parseXML(R"(<MarluneState version="1" stem="instrumental"/>)"), old);
    restored->setStateInformation(old.getData(), static_cast<int>(old.getSize()));
    EXPECT_EQ(restored->latencyMode(), LatencyMode::Standard);
    EXPECT_FALSE(restored->vocalsSelected());
}

// A host may deliver a parameter change on its audio thread (VST3 hosts do, inside process), where
// posting a message may block: there the change only leaves a flag, and the message thread rebuilds
// the separation and reports the new latency.
TEST(LatencySetting, AChangeDeliveredOnTheAudioThreadRebuildsFromTheMessageThread)
{
    const juce::ScopedJuceInitialiser_GUI messageThread; // this thread
    auto processor = makeProcessor(LatencyMode::Standard);
    processor->setNonRealtime(false);
    processor->prepareToPlay(44100.0, 512);
    const auto latencyOf = [](LatencyMode mode) {
        return static_cast<int>(streamTiming(mode, 44100.0, separatorModelConfig).latency);
    };
    ASSERT_EQ(processor->getLatencySamples(), latencyOf(LatencyMode::Standard));

    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        processor->processBlock(buffer, midi);
        // As the VST3 client applies a change from the host's parameter queue: the value, then its listeners.
        juce::AudioProcessorParameter& latency = processor->latencyParameter();
        const float low = processor->latencyParameter().convertTo0to1(static_cast<float>(LatencyMode::Low));
        latency.setValue(low);
        latency.sendValueChangedMessageToListeners(low);
        processor->processBlock(buffer, midi);
    });
    audio.join();
    EXPECT_EQ(processor->latencyMode(), LatencyMode::Low);
    EXPECT_EQ(processor->getLatencySamples(), latencyOf(LatencyMode::Standard)) << "nothing is rebuilt on the audio thread";

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (processor->getLatencySamples() != latencyOf(LatencyMode::Low) && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(10ms);
        juce::Timer::callPendingTimersSynchronously();
    }
    EXPECT_EQ(processor->getLatencySamples(), latencyOf(LatencyMode::Low));

    // The audio thread takes the rebuilt stream at its next block and plays on.
    juce::AudioBuffer<float> buffer(2, 512);
    buffer.clear();
    juce::MidiBuffer midi;
    processor->processBlock(buffer, midi);
    processor->releaseResources();
}
