#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "dsp/DelayLine.h"
#include "engine/EngineHealth.h"
#include "dsp/StemOutputs.h"

#include <xtensor/xtensor.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class InferenceFlow;
class IInference;

/**
 * The plug-in's audio processor: stereo in, stereo out, and an optional second stereo output with
 * the stem not chosen. Every prepare builds a fresh separation engine; every block goes into the
 * engine and, once the reported latency has passed, the stem chosen by the "Stem" parameter comes
 * out (and the other one on the second output, which is silent whenever the first plays the input). Whatever is heard instead of a stem (the host's bypass,
 * the start before the first separated sample) is the input delayed by the same latency, so every
 * output keeps one timeline; stem and bypass changes crossfade. Without an engine the input passes
 * through unchanged with no latency.
 */
class AudioPluginAudioProcessor : public juce::AudioProcessor
{
public:
    /** Loads a network for every prepare; throws when it cannot. */
    using NetworkFactory = std::function<std::shared_ptr<IInference>()>;

    /** Separates with the embedded model. */
    AudioPluginAudioProcessor();

    /** Separates with the networks makeNetwork builds (another model, or a test double). */
    explicit AudioPluginAudioProcessor(NetworkFactory makeNetwork);

    ~AudioPluginAudioProcessor() override;

    const juce::String getName() const override;

    /** Builds a new engine for sampleRate and reports its latency. Never throws: on failure the
        previous engine (if any) keeps running unchanged, and without one the input passes through. */
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;

    /** Drops the engine; blocks then pass through until the next prepare. */
    void releaseResources() override;

    /** Sends the block to the engine and replaces it with the selected stem once the latency has passed. */
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using AudioProcessor::processBlock;

    /** The host's bypass: the engine keeps running and the output is the input, delayed by the latency. */
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using AudioProcessor::processBlockBypassed;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;

    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

    /** Accepts exactly stereo in with stereo out, plus the second output disabled or stereo. */
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    /** (Re)creates the plug-in's log in the per-user data folder. Never throws. */
    static void initLogger();

    /** The host parameter "Stem": "Vocals" (index 0, the default) or "Instrumental" (index 1). */
    juce::AudioParameterChoice& stemParameter() const { return *stem; }

    /** True when the vocal stem is chosen. Safe on any thread. */
    bool vocalsSelected() const;

    /** Chooses the stem as a complete parameter change that the host records. Message thread. */
    void selectVocals(bool vocals);

    /** Length of the crossfade between stems, or between a stem and the bypassed signal. */
    static constexpr double crossfadeSeconds = 0.01;

    /** The running separation's report (late stems, the error that stopped it, or why none could
        start). Never null. For the editor; not for the audio thread. */
    std::shared_ptr<const EngineHealth> separationHealth() const;

private:
    void process(juce::AudioBuffer<float>& buffer, bool bypassed);
    void processChunk(juce::AudioBuffer<float>& buffer, std::size_t offset, std::size_t n, OutputSource source);
    std::size_t separatedSamplesIn(std::size_t blockSamples);
    static std::size_t leadingSilence(const float* const* rows, std::size_t n);
    void chooseSource(OutputSource wanted, std::size_t needed, bool immediate, bool offline);
    void writeSeparated(const float* const* dry, float* const* out, float* const* other, std::size_t toOutput);
    float* const* otherStemOutput(juce::AudioBuffer<float>& buffer, int start, float** rows);
    void installHealth(std::shared_ptr<EngineHealth> health);

    NetworkFactory makeNetwork;
    juce::AudioParameterChoice* stem; // owned by the base class
    std::size_t reportedLatency = 0;
    std::size_t samplesReceived = 0; // sent to the engine since the stream started
    bool streamStarted = false;      // the first sample that is not silence has arrived
    bool underrunning = false;       // stems were late: the delayed input plays until they are ahead again
    std::size_t fadeSamples = 0;
    // The input delayed by the latency, and scratch rows of one processing chunk: the delayed input,
    // silence for a missing input channel, a sink for a missing output channel and both stems.
    std::unique_ptr<DelayLine> dryDelay;
    xt::xtensor<float, 2> chunkScratch;
    StemOutputs outputs;
    std::unique_ptr<InferenceFlow> flow;
    // Swapped at prepare (control thread) and read by the editor (message thread), never by the audio thread.
    mutable std::mutex healthMutex;
    std::shared_ptr<EngineHealth> health;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AudioPluginAudioProcessor)
};
