#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "dsp/DelayLine.h"
#include "dsp/StemCrossfader.h"

#include <xtensor/xtensor.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

class InferenceFlow;

/**
 * The plug-in's audio processor: stereo in, stereo out. Every prepare builds a fresh separation
 * engine; every block goes into the engine and, once the reported latency has passed, the stem
 * chosen by the "Stem" parameter comes out. Whatever is heard instead of a stem (the host's bypass,
 * the start before the first separated sample) is the input delayed by the same latency, so every
 * output keeps one timeline; stem and bypass changes crossfade. Without an engine the input passes
 * through unchanged with no latency.
 */
class AudioPluginAudioProcessor : public juce::AudioProcessor
{
public:
    AudioPluginAudioProcessor();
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

    /** Accepts exactly stereo in with stereo out. */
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

private:
    void process(juce::AudioBuffer<float>& buffer, bool bypassed);
    void processChunk(juce::AudioBuffer<float>& buffer, std::size_t offset, std::size_t n, OutputSource source);
    std::size_t separatedSamplesIn(std::size_t blockSamples);
    static std::size_t leadingSilence(const float* const* rows, std::size_t n);
    void writeSeparated(const float* const* dry, float* const* out, std::size_t toOutput);

    juce::AudioParameterChoice* stem; // owned by the base class
    std::size_t reportedLatency = 0;
    std::size_t samplesReceived = 0; // sent to the engine since the stream started
    bool streamStarted = false;      // the first sample that is not silence has arrived
    // Both stems as last fetched from the engine, {2, engine output capacity}, allocated at prepare so
    // that a refill on the audio thread only copies. blockLength columns are valid.
    xt::xtensor<float, 2> vocalBlock;
    xt::xtensor<float, 2> instrumentalBlock;
    std::size_t readPosition = 0;
    std::size_t blockLength = 0;
    // The input delayed by the latency, and scratch rows of one processing chunk: the delayed input,
    // silence for a missing input channel and a sink for a missing output channel.
    std::unique_ptr<DelayLine> dryDelay;
    xt::xtensor<float, 2> chunkScratch;
    StemCrossfader crossfader;
    std::unique_ptr<InferenceFlow> flow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AudioPluginAudioProcessor)
};
