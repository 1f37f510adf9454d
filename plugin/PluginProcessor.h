#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <xtensor/xtensor.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

class InferenceFlow;

/**
 * The plug-in's audio processor: stereo in, stereo out. Every prepare builds a fresh separation
 * engine; every block goes into the engine and, once the reported latency has passed, the chosen
 * stem comes out. Until then (and whenever no engine exists) the input passes through unchanged.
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

    /** The stem written to the output: true = vocals, false = instrumental. Set by the editor. */
    std::atomic<bool> vocalsSelected{true};

private:
    std::size_t separatedSamplesIn(std::size_t blockSamples);
    void writeSeparated(juce::AudioBuffer<float>& buffer, std::size_t toOutput, bool vocals);
    void copyFromCache(juce::AudioBuffer<float>& buffer, std::size_t destStart, std::size_t count, bool vocals);

    double hostSampleRate = 44100.0;
    std::size_t reportedLatency = 0;
    std::size_t samplesReceived = 0;
    // Both stems as last fetched from the engine, {2, engine output capacity}, allocated at prepare so
    // that a refill on the audio thread only copies. blockLength columns are valid.
    xt::xtensor<float, 2> vocalBlock;
    xt::xtensor<float, 2> instrumentalBlock;
    std::vector<float> silence; // stands in for a missing input channel
    std::size_t readPosition = 0;
    std::size_t blockLength = 0;
    std::unique_ptr<InferenceFlow> flow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AudioPluginAudioProcessor)
};
