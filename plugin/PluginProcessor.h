#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "dsp/StemOutputs.h"
#include "engine/EngineHealth.h"
#include "engine/StreamTiming.h"
#include "plugin/SeparationStatus.h"
#include "plugin/SeparationStream.h"
#include "plugin/UserModel.h"

#include <xtensor/xtensor.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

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
class AudioPluginAudioProcessor : public juce::AudioProcessor,
                                  private juce::AudioProcessorParameter::Listener,
                                  private juce::AsyncUpdater,
                                  private juce::Timer
{
public:
    /** Loads a network for every stream, for the framing it runs (Live's is a shorter segment);
        throws when it cannot. */
    using NetworkFactory = std::function<std::shared_ptr<IInference>(const ModelConfig& framing)>;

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

    /** The host parameter "Latency": "Standard" (the default), "Low" or "Live"; not automatable.
        A change rebuilds the separation off the audio thread and reports the new latency. */
    juce::AudioParameterChoice& latencyParameter() const { return *latencyChoice; }

    /** The latency mode the "Latency" parameter chooses. Safe on any thread. */
    LatencyMode latencyMode() const;

    /** The mode the separation runs in: the chosen one, or Low when Live is chosen with a model file
        that cannot run Live's short segment (modelNotice() then says so). */
    LatencyMode playingMode() const;

    /** Separates with the model in `file` from now on (and saves it with the project by path and
        SHA-256), when the engine can run it; otherwise keeps the model it has and says why in
        modelNotice(). The grid and latency stay as they are. Message thread. */
    void useModelFile(const juce::File& file);

    /** Goes back to the model built into the plug-in. Message thread. */
    void useBuiltInModel();

    /** The chosen model file's name, or empty for the built-in model. */
    juce::String modelFileName() const;

    /** Why the last model choice or restored project does not use the file it named, or empty. */
    juce::String modelNotice() const;

    /** True when the vocal stem is chosen. Safe on any thread. */
    bool vocalsSelected() const;

    /** Chooses the stem as a complete parameter change that the host records. Message thread. */
    void selectVocals(bool vocals);

    /** Length of the crossfade between stems, between a stem and the bypassed signal, and between
        the streams of two latency settings. */
    static constexpr double crossfadeSeconds = streamCrossfadeSeconds;

    /** The running separation's report (late stems, the error that stopped it, or why none could
        start). Never null. Not for the audio thread. */
    std::shared_ptr<const EngineHealth> separationHealth() const;

    /** What the editor shows: the running separation's report and the model choice, as plain values.
        Not for the audio thread. */
    SeparationStatus separationStatus() const;

private:
    void process(juce::AudioBuffer<float>& buffer, bool bypassed);
    void processChunk(juce::AudioBuffer<float>& buffer, std::size_t offset, std::size_t n, OutputSource source,
                      SeparationStream* previous);
    float* const* otherStemOutput(juce::AudioBuffer<float>& buffer, int start, float** rows);
    static void crossfadeFrom(const float* const* previous, float* const* out, std::size_t n, std::size_t fade);
    SeparationStream* adoptPendingStream();
    std::unique_ptr<SeparationStream> buildStream(double sampleRate, std::size_t chunk);
    std::optional<std::size_t> rebuildIfStale();
    void setUserModel(std::optional<UserModel> model, const juce::String& notice,
                      std::optional<ModelReference> awaited = std::nullopt);
    void restoreModel(const juce::String& path, const juce::String& sha256);
    void retryAwaitedModel();
    void installHealth(std::shared_ptr<EngineHealth> health);
    void reportLatency(std::size_t samples);
    void collectRetiredStreams();

    void parameterValueChanged(int parameterIndex, float newValue) override;
    void parameterGestureChanged(int parameterIndex, bool gestureIsStarting) override;
    void handleAsyncUpdate() override;
    void timerCallback() override;

    /** How often the message thread picks up a latency change made elsewhere and collects a replaced stream. */
    static constexpr int controlPollMs = 50;

    NetworkFactory makeNetwork;
    juce::AudioParameterChoice* stem;          // owned by the base class
    juce::AudioParameterChoice* latencyChoice; // owned by the base class

    // Set by a change of the "Latency" parameter on any thread; taken by the timer on the message thread.
    std::atomic<bool> latencyChanged{false};

    // The audio thread owns `stream` while it processes. A stream built for a new latency setting is
    // handed over through `pendingStream` (taken at the start of a block) and the one it replaces
    // comes back through `retiredStream`, to be destroyed off the audio thread.
    std::unique_ptr<SeparationStream> stream;
    std::atomic<SeparationStream*> pendingStream{nullptr};
    std::atomic<SeparationStream*> retiredStream{nullptr};
    // Rows for a missing input channel (silence), a missing output channel, and the outputs of the
    // stream being replaced in the block of a change.
    xt::xtensor<float, 2> ioScratch;

    // Prepare and the rebuild for a latency change, on control and message threads.
    std::mutex controlMutex;
    double preparedRate = 0.0;
    std::size_t preparedChunk = 0;
    LatencyMode builtMode = LatencyMode::Standard;
    std::uint64_t builtModelGeneration = 0;

    // The model the user chose, if any; control and message threads.
    mutable std::mutex modelMutex;
    std::optional<UserModel> userModel;
    std::optional<ModelReference> awaitedModel; // the project's model file while it is missing
    std::uint64_t modelGeneration = 0; // counts model changes, so a stream of an older one is rebuilt
    juce::String notice;

    // Swapped at prepare (control thread) and read by the editor (message thread), never by the audio thread.
    mutable std::mutex healthMutex;
    std::shared_ptr<EngineHealth> health;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AudioPluginAudioProcessor)
};
