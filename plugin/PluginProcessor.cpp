#include "plugin/PluginProcessor.h"

#include "diagnostics/Logging.h"
#include "inference/InferenceONNX.h"
#include "inference/ModelFile.h"
#include "inference/ModelResource.h"

#include "ui/PluginEditor.h"
#include "ui/Strings.h"

#include <plog/Log.h>
#include <xtensor/xview.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace
{
constexpr std::size_t stereo = 2;
// Rows of the processor's scratch.
constexpr std::size_t silenceRow = 0;       // stands in for a missing input channel; never written
constexpr std::size_t discardRow = 1;       // takes the output of a missing channel
constexpr std::size_t previousMainRow = 2;  // two rows each: the outputs of a stream being replaced
constexpr std::size_t previousOtherRow = 4;
constexpr std::size_t scratchRows = 6;
constexpr int otherStemBus = 1; // the second output bus
constexpr int smallestChunk = 512;
constexpr int largestChunk = 1 << 16;

// The saved state: a small XML element, versioned so a later layout can still read this one.
const juce::Identifier stateTag{"MarluneState"};
const juce::Identifier stateVersion{"version"};
const juce::Identifier stateStem{"stem"};
const juce::Identifier stateLatency{"latency"};
const juce::Identifier stateModelPath{"model"};
const juce::Identifier stateModelSha256{"modelSha256"};
constexpr int currentStateVersion = 1;
const juce::String stemVocalsId{"vocals"};
const juce::String stemInstrumentalId{"instrumental"};
// The latency choices in the state, in the parameter's order.
const juce::StringArray latencyIds{"standard", "low", "live"};

/** Each instance's network computes on its engine's worker alone, without spinning, and the
    process's RunScheduler lets one run per core go at a time, the one due first first: n instances on
    c cores never compute on more than c threads, and a Low or Live run due soon is not held up by a
    Standard one with seconds to spare (BM_SixInstances in bench/README.md). */
NetworkThreading networkThreads()
{
    return {.intraOpThreads = 1, .spinning = false, .sharedPool = false};
}

/** Descrambles the embedded model and loads it. Throws on any failure; the plain model bytes are
    gone when this returns. */
std::shared_ptr<IInference> loadEmbeddedNetwork(const ModelConfig& framing)
{
    const std::vector<std::uint8_t> model = descrambleModel();
    return InferenceONNX::createSeparator(model.data(), model.size(), framing, networkThreads());
}

std::shared_ptr<EngineHealth> failedHealth(const std::string& why)
{
    auto health = std::make_shared<EngineHealth>();
    health->reportFailure(why);
    return health;
}

juce::AudioParameterChoice* createStemParameter()
{
    return new juce::AudioParameterChoice(juce::ParameterID{"stem", 1}, "Stem",
                                          juce::StringArray{strings::textPluginStemVocals,
                                                            strings::textPluginStemInstrumental},
                                          0);
}

juce::AudioParameterChoice* createLatencyParameter()
{
    // A change rebuilds the engine and moves every track in the host: not something to automate.
    return new juce::AudioParameterChoice(juce::ParameterID{"latency", 1}, "Latency",
                                          juce::StringArray{strings::textLatencyStandard, strings::textLatencyLow,
                                                            strings::textLatencyLive},
                                          0, juce::AudioParameterChoiceAttributes().withAutomatable(false));
}
} // namespace

AudioPluginAudioProcessor::AudioPluginAudioProcessor() : AudioPluginAudioProcessor(loadEmbeddedNetwork)
{
}

AudioPluginAudioProcessor::AudioPluginAudioProcessor(NetworkFactory makeNetwork_)
    : AudioProcessor(BusesProperties()
                         .withInput("Input", juce::AudioChannelSet::stereo(), true)
                         .withOutput(strings::busChosenStem, juce::AudioChannelSet::stereo(), true)
                         .withOutput(strings::busOtherStem, juce::AudioChannelSet::stereo(), false)),
      makeNetwork(std::move(makeNetwork_)),
      stem(createStemParameter()),
      latencyChoice(createLatencyParameter()),
      ioScratch(xt::zeros<float>({scratchRows, std::size_t(0)})),
      health(std::make_shared<EngineHealth>())
{
    addParameter(stem);
    addParameter(latencyChoice);
    latencyChoice->addListener(this);
    // Runs for the processor's life: a parameter change may arrive on the audio thread, which must not
    // start a timer or post a message, so the message thread is already looking.
    startTimer(controlPollMs);
    initLogger();
    // Some hosts (Ardour) read the latency before the first prepare and compensate a render started
    // at once with it: tell them the usual rate's value now, the exact one at prepare.
    reportLatency(streamTiming(latencyMode(), 44100.0, separatorModelConfig).latency);
}

AudioPluginAudioProcessor::~AudioPluginAudioProcessor()
{
    latencyChoice->removeListener(this);
    cancelPendingUpdate();
    stopTimer();
    // The engines' workers must be joined before the base goes away.
    delete pendingStream.exchange(nullptr);
    delete retiredStream.exchange(nullptr);
    stream.reset();
}

LatencyMode AudioPluginAudioProcessor::latencyMode() const
{
    const int index = latencyChoice->getIndex();
    return index == 2 ? LatencyMode::Live : index == 1 ? LatencyMode::Low : LatencyMode::Standard;
}

LatencyMode AudioPluginAudioProcessor::playingMode() const
{
    const LatencyMode chosen = latencyMode();
    const std::lock_guard<std::mutex> lock(modelMutex);
    return chosen == LatencyMode::Live && userModel && userModel->liveProblem.isNotEmpty() ? LatencyMode::Low : chosen;
}

void AudioPluginAudioProcessor::reportLatency(std::size_t samples)
{
    setLatencySamples(static_cast<int>(samples));
}

std::unique_ptr<SeparationStream> AudioPluginAudioProcessor::buildStream(double sampleRate, std::size_t chunk)
{
    const LatencyMode mode = playingMode();
    const ModelConfig framing = framingOf(mode, separatorModelConfig);
    std::shared_ptr<const std::vector<std::uint8_t>> userBytes;
    {
        const std::lock_guard<std::mutex> lock(modelMutex);
        if (userModel)
            userBytes = userModel->bytes;
        builtModelGeneration = modelGeneration;
    }
    auto network = userBytes ? InferenceONNX::createSeparator(userBytes->data(), userBytes->size(), framing,
                                                              networkThreads())
                             : makeNetwork(framing);
    return std::make_unique<SeparationStream>(sampleRate, std::move(network), mode, chunk,
                                              std::make_shared<EngineHealth>());
}

// ---- the user's model ------------------------------------------------------------------------

void AudioPluginAudioProcessor::setUserModel(std::optional<UserModel> model, const juce::String& why,
                                             std::optional<ModelReference> awaited)
{
    {
        const std::lock_guard<std::mutex> lock(modelMutex);
        notice = why;
        awaitedModel = std::move(awaited);
        const bool same = userModel.has_value() == model.has_value() && (!model || userModel->sha256 == model->sha256);
        if (same)
            return; // the running stream already separates with it
        userModel = std::move(model);
        ++modelGeneration;
    }
    triggerAsyncUpdate();
}

void AudioPluginAudioProcessor::useModelFile(const juce::File& file)
{
    try
    {
        setUserModel(loadUserModel(file), {});
    }
    catch (const std::exception& e)
    {
        PLOGW << "[PROCESSOR] Model refused: " << e.what();
        const std::lock_guard<std::mutex> lock(modelMutex);
        notice = strings::textModelRefused.replace(strings::reasonPlaceholder, e.what());
    }
}

void AudioPluginAudioProcessor::useBuiltInModel()
{
    setUserModel(std::nullopt, {});
}

juce::String AudioPluginAudioProcessor::modelFileName() const
{
    const std::lock_guard<std::mutex> lock(modelMutex);
    return userModel ? juce::File(userModel->path).getFileName() : juce::String();
}

juce::String AudioPluginAudioProcessor::modelNotice() const
{
    const LatencyMode chosen = latencyMode();
    const std::lock_guard<std::mutex> lock(modelMutex);
    if (notice.isEmpty() && chosen == LatencyMode::Live && userModel && userModel->liveProblem.isNotEmpty())
        return strings::textLiveUnavailable.replace(strings::filePlaceholder, juce::File(userModel->path).getFileName())
            .replace(strings::reasonPlaceholder, userModel->liveProblem);
    return notice;
}

/** Restores the project's missing model file if it is back. Control and message threads. */
void AudioPluginAudioProcessor::retryAwaitedModel()
{
    std::optional<ModelReference> awaited;
    {
        const std::lock_guard<std::mutex> lock(modelMutex);
        awaited = awaitedModel;
    }
    if (awaited && juce::File(awaited->path).existsAsFile())
        restoreModel(awaited->path, awaited->sha256);
}

/** The model a project was saved with: used when the file is still there and unchanged, otherwise
    the built-in model, with a notice saying why. A missing file stays the project's model (saved
    again with it, and tried again at the next reopen or prepare): a drive not mounted yet, or a
    folder moved back, must not cost the project its model. */
void AudioPluginAudioProcessor::restoreModel(const juce::String& path, const juce::String& sha256)
{
    if (path.isEmpty())
    {
        setUserModel(std::nullopt, {});
        return;
    }
    const juce::File file(path);
    const auto fallBack = [&](const juce::String& text, std::optional<ModelReference> awaited = std::nullopt) {
        PLOGW << "[PROCESSOR] " << text.toStdString();
        setUserModel(std::nullopt, text.replace(strings::filePlaceholder, file.getFileName()), std::move(awaited));
    };
    if (!file.existsAsFile())
        return fallBack(strings::textModelMissing, ModelReference{path, sha256});
    try
    {
        // Changed is checked first: a different file is not the model the project was made with,
        // whether or not the engine could run it.
        if (sha256Of(readModelFile(path.toStdString())) != sha256)
            return fallBack(strings::textModelChanged);
        setUserModel(loadUserModel(file), {});
    }
    catch (const std::exception& e)
    {
        fallBack(strings::textModelRefusedAtOpen.replace(strings::reasonPlaceholder, e.what()));
    }
}

const juce::String AudioPluginAudioProcessor::getName() const
{
    return "Marlune";
}

void AudioPluginAudioProcessor::initLogger()
{
    ::initLogger();
}

void AudioPluginAudioProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    initLogger();
    PLOGI << "Input rate: " << sampleRate;
    retryAwaitedModel();

    // An exception escaping into the host would take it down. A failed prepare therefore changes
    // nothing: the running stream keeps its engine, counters and caches (they belong together), and
    // without one the input keeps passing through with no latency.
    const std::lock_guard<std::mutex> control(controlMutex);
    std::unique_ptr<SeparationStream> newStream;
    try
    {
        const auto chunk = static_cast<std::size_t>(std::clamp(maximumExpectedSamplesPerBlock, smallestChunk, largestChunk));
        newStream = buildStream(sampleRate, chunk);
        xt::xtensor<float, 2> newScratch = xt::zeros<float>({scratchRows, chunk});
        std::unique_ptr<SeparationStream> stale(pendingStream.exchange(nullptr));
        {
            // Some hosts (Ardour after an export) re-activate the plug-in from a thread other than the
            // one that may be inside processBlock; the plug-in client holds this lock around every
            // block, so the swap never happens under a running block.
            const juce::ScopedLock lock(getCallbackLock());
            std::swap(stream, newStream);
            std::swap(ioScratch, newScratch);
        }
        preparedRate = sampleRate;
        preparedChunk = chunk;
        builtMode = stream->mode();
        installHealth(stream->health());
    }
    catch (const std::exception& e)
    {
        PLOGE << "[PROCESSOR] Failed to prepare: " << e.what();
        installHealth(failedHealth(e.what()));
    }
    catch (...)
    {
        PLOGE << "[PROCESSOR] Failed to prepare: unknown error";
        installHealth(failedHealth("unknown error"));
    }
    // The previous stream's engine is joined and destroyed here, after the swap and outside the lock.
    newStream.reset();
    collectRetiredStreams();
    reportLatency(stream ? stream->latency() : 0);
}

void AudioPluginAudioProcessor::installHealth(std::shared_ptr<EngineHealth> newHealth)
{
    const std::lock_guard<std::mutex> lock(healthMutex);
    health = std::move(newHealth);
}

std::shared_ptr<const EngineHealth> AudioPluginAudioProcessor::separationHealth() const
{
    const std::lock_guard<std::mutex> lock(healthMutex);
    return health;
}

SeparationStatus AudioPluginAudioProcessor::separationStatus() const
{
    const auto report = separationHealth();
    SeparationStatus status;
    status.failed = report->failed();
    status.failure = juce::String(report->failure());
    status.lateStretches = report->underruns();
    status.modelNotice = modelNotice();
    status.modelFileName = modelFileName();
    return status;
}

void AudioPluginAudioProcessor::releaseResources()
{
    const std::lock_guard<std::mutex> control(controlMutex);
    std::unique_ptr<SeparationStream> released;
    std::unique_ptr<SeparationStream> stale(pendingStream.exchange(nullptr));
    {
        const juce::ScopedLock lock(getCallbackLock()); // not under a running block (see prepareToPlay)
        std::swap(stream, released);
    }
    preparedRate = 0.0;
    collectRetiredStreams();
    // Joined and destroyed outside the lock.
}

// ---- a change of latency setting -------------------------------------------------------------

void AudioPluginAudioProcessor::parameterValueChanged(int /*parameterIndex*/, float /*newValue*/)
{
    // Any thread, the audio thread included, where posting a message may block: the flag is all this
    // does, and the timer on the message thread rebuilds.
    latencyChanged.store(true, std::memory_order_release);
}

void AudioPluginAudioProcessor::parameterGestureChanged(int /*parameterIndex*/, bool /*gestureIsStarting*/)
{
}

void AudioPluginAudioProcessor::handleAsyncUpdate()
{
    // Reported once controlMutex is free: the host may re-activate the plug-in from inside the report,
    // or block it on its own process lock while its audio thread re-activates the plug-in (Ardour 7.3,
    // re-enabling buses), and re-activating takes controlMutex.
    if (const auto latency = rebuildIfStale())
        reportLatency(*latency);
}

/** Builds a new stream when the latency setting or the model changed since the running one was
    built, and hands it to the audio thread. Returns the latency to report, if it is to be reported.
    Message thread. */
std::optional<std::size_t> AudioPluginAudioProcessor::rebuildIfStale()
{
    const std::lock_guard<std::mutex> control(controlMutex);
    collectRetiredStreams();
    const LatencyMode wanted = playingMode();
    if (preparedRate <= 0.0)
    {
        // Not prepared: the next prepare builds the chosen mode; hosts may already ask for its latency.
        return streamTiming(wanted, 44100.0, separatorModelConfig).latency;
    }
    bool modelChanged = false;
    {
        const std::lock_guard<std::mutex> lock(modelMutex);
        modelChanged = modelGeneration != builtModelGeneration;
    }
    if (wanted == builtMode && !modelChanged)
        return std::nullopt;
    try
    {
        auto next = buildStream(preparedRate, preparedChunk);
        installHealth(next->health());
        const std::size_t latency = next->latency();
        // A stream built earlier but not yet taken by the audio thread is replaced.
        delete pendingStream.exchange(next.release());
        builtMode = wanted;
        return latency;
    }
    catch (const std::exception& e)
    {
        PLOGE << "[PROCESSOR] Failed to rebuild the separation: " << e.what();
        installHealth(failedHealth(e.what()));
    }
    return std::nullopt;
}

void AudioPluginAudioProcessor::timerCallback()
{
    if (latencyChanged.exchange(false, std::memory_order_acq_rel))
        handleAsyncUpdate();
    collectRetiredStreams();
}

void AudioPluginAudioProcessor::collectRetiredStreams()
{
    delete retiredStream.exchange(nullptr);
}

/** Takes a stream built for a new latency setting, if one is waiting. Returns the stream it replaces,
    which plays this one block more to crossfade from, or null. */
SeparationStream* AudioPluginAudioProcessor::adoptPendingStream()
{
    if (retiredStream.load(std::memory_order_acquire) != nullptr)
        return nullptr; // the last replaced stream is not collected yet; take the new one next block
    SeparationStream* next = pendingStream.exchange(nullptr, std::memory_order_acq_rel);
    if (next == nullptr)
        return nullptr;
    if (stream && next->maxChunk() == ioScratch.shape(1))
        next->continueFrom(*stream);
    SeparationStream* previous = stream.release();
    stream.reset(next);
    return previous;
}

void AudioPluginAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& /*midi*/)
{
    process(buffer, false);
}

void AudioPluginAudioProcessor::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& /*midi*/)
{
    process(buffer, true);
}

void AudioPluginAudioProcessor::process(juce::AudioBuffer<float>& buffer, bool bypassed)
{
    juce::ScopedNoDenormals noDenormals;

    const int inputChannels = getTotalNumInputChannels();
    for (int c = inputChannels; c < getTotalNumOutputChannels(); ++c)
        buffer.clear(c, 0, buffer.getNumSamples());

    SeparationStream* previous = adoptPendingStream();
    if (!stream)
        return;

    try
    {
        const OutputSource source = bypassed ? OutputSource::Dry
                                    : vocalsSelected() ? OutputSource::Vocals
                                                       : OutputSource::Instrumental;
        // The scratch rows hold one chunk; a block larger than announced at prepare goes in several.
        const auto n = static_cast<std::size_t>(buffer.getNumSamples());
        const std::size_t width = stream->maxChunk();
        for (std::size_t offset = 0; offset < n; offset += width)
        {
            processChunk(buffer, offset, std::min(width, n - offset), source, previous);
            if (previous != nullptr)
                retiredStream.store(std::exchange(previous, nullptr), std::memory_order_release);
        }
    }
    catch (const std::exception& e)
    {
        PLOGE << "[PROCESSOR] Block failed: " << e.what();
        buffer.clear();
    }
    catch (...)
    {
        PLOGE << "[PROCESSOR] Block failed: unknown error";
        buffer.clear();
    }
    if (previous != nullptr)
        retiredStream.store(previous, std::memory_order_release);
}

/** One chunk through the stream. In the block where a new stream takes over, the one it replaces
    plays the same chunk once more and the output crossfades from it. */
void AudioPluginAudioProcessor::processChunk(juce::AudioBuffer<float>& buffer, std::size_t offset, std::size_t n,
                                             OutputSource source, SeparationStream* previous)
{
    const std::size_t width = ioScratch.shape(1);
    const auto row = [&](std::size_t r) { return ioScratch.data() + r * width; };
    const std::size_t channels = std::min<std::size_t>(static_cast<std::size_t>(buffer.getNumChannels()), stereo);
    const auto start = static_cast<int>(offset);

    // The stream copies straight out of the host's buffer; a missing channel reads silence.
    const float* in[stereo];
    float* out[stereo];
    for (std::size_t c = 0; c < stereo; ++c)
    {
        const bool present = c < channels;
        in[c] = present ? buffer.getReadPointer(static_cast<int>(c), start) : row(silenceRow);
        out[c] = present ? buffer.getWritePointer(static_cast<int>(c), start) : row(discardRow);
    }
    float* otherRows[stereo] = {};
    float* const* other = otherStemOutput(buffer, start, otherRows);
    const bool offline = isNonRealtime();
    if (previous == nullptr)
    {
        stream->process(in, out, other, n, source, offline);
        return;
    }
    // The replaced stream reads the input before the new one may overwrite it in place.
    float* previousMain[stereo] = {row(previousMainRow), row(previousMainRow + 1)};
    float* previousOther[stereo] = {row(previousOtherRow), row(previousOtherRow + 1)};
    previous->process(in, previousMain, other ? previousOther : nullptr, n, source, offline);
    stream->process(in, out, other, n, source, offline);
    const auto fade = static_cast<std::size_t>(std::lround(crossfadeSeconds * getSampleRate()));
    crossfadeFrom(previousMain, out, n, fade);
    if (other != nullptr)
        crossfadeFrom(previousOther, other, n, fade);
}

/** Fades out[c] in from previous[c] over the first `fade` samples (or all n, if fewer). */
void AudioPluginAudioProcessor::crossfadeFrom(const float* const* previous, float* const* out, std::size_t n,
                                              std::size_t fade)
{
    const std::size_t length = std::max<std::size_t>(1, std::min(fade, n));
    for (std::size_t c = 0; c < stereo; ++c)
        for (std::size_t i = 0; i < std::min(length, n); ++i)
        {
            const float gain = static_cast<float>(i + 1) / static_cast<float>(length);
            out[c][i] = previous[c][i] + gain * (out[c][i] - previous[c][i]);
        }
}

/** The second output bus's rows from sample `start` of the block, or null when the host has not
    enabled that bus (or gave it fewer than two channels). */
float* const* AudioPluginAudioProcessor::otherStemOutput(juce::AudioBuffer<float>& buffer, int start, float** rows)
{
    const auto* bus = getBus(false, otherStemBus);
    if (bus == nullptr || !bus->isEnabled() || bus->getNumberOfChannels() < static_cast<int>(stereo))
        return nullptr;
    const int first = getChannelIndexInProcessBlockBuffer(false, otherStemBus, 0);
    if (first + static_cast<int>(stereo) > buffer.getNumChannels())
        return nullptr;
    for (std::size_t c = 0; c < stereo; ++c)
        rows[c] = buffer.getWritePointer(first + static_cast<int>(c), start);
    return rows;
}

bool AudioPluginAudioProcessor::vocalsSelected() const
{
    return stem->getIndex() == 0;
}

void AudioPluginAudioProcessor::selectVocals(bool vocals)
{
    const float normalised = stem->convertTo0to1(vocals ? 0.0f : 1.0f);
    stem->beginChangeGesture();
    stem->setValueNotifyingHost(normalised);
    stem->endChangeGesture();
}

double AudioPluginAudioProcessor::getTailLengthSeconds() const
{
    return 0.0;
}

bool AudioPluginAudioProcessor::acceptsMidi() const
{
    return false;
}

bool AudioPluginAudioProcessor::producesMidi() const
{
    return false;
}

bool AudioPluginAudioProcessor::isMidiEffect() const
{
    return false;
}

juce::AudioProcessorEditor* AudioPluginAudioProcessor::createEditor()
{
    return new AudioPluginAudioProcessorEditor(*this);
}

bool AudioPluginAudioProcessor::hasEditor() const
{
    return true;
}

int AudioPluginAudioProcessor::getNumPrograms()
{
    return 1;
}

int AudioPluginAudioProcessor::getCurrentProgram()
{
    return 0;
}

void AudioPluginAudioProcessor::setCurrentProgram(int /*index*/)
{
}

const juce::String AudioPluginAudioProcessor::getProgramName(int /*index*/)
{
    // Hosts and the VST3 validator reject a program without a name.
    return "Default";
}

void AudioPluginAudioProcessor::changeProgramName(int /*index*/, const juce::String& /*newName*/)
{
}

void AudioPluginAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    try
    {
        juce::XmlElement state(stateTag);
        state.setAttribute(stateVersion, currentStateVersion);
        state.setAttribute(stateStem, vocalsSelected() ? stemVocalsId : stemInstrumentalId);
        state.setAttribute(stateLatency, latencyIds[static_cast<int>(latencyMode())]);
        const std::lock_guard<std::mutex> lock(modelMutex);
        if (userModel)
        {
            state.setAttribute(stateModelPath, userModel->path);
            state.setAttribute(stateModelSha256, userModel->sha256);
        }
        else if (awaitedModel)
        {
            state.setAttribute(stateModelPath, awaitedModel->path);
            state.setAttribute(stateModelSha256, awaitedModel->sha256);
        }
        copyXmlToBinary(state, destData);
    }
    catch (...)
    {
        PLOGE << "[PROCESSOR] Could not save the state";
    }
}

void AudioPluginAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    // Anything that is not our state (empty, damaged, another plug-in's) restores the defaults:
    // vocals, standard latency. A state saved before the latency setting existed has standard latency.
    try
    {
        bool vocals = true;
        int latency = 0;
        juce::String modelPath, modelSha256;
        if (data != nullptr && sizeInBytes > 0)
            if (const auto state = getXmlFromBinary(data, sizeInBytes);
                state != nullptr && state->hasTagName(stateTag) && state->getIntAttribute(stateVersion) >= 1)
            {
                vocals = state->getStringAttribute(stateStem) != stemInstrumentalId;
                latency = std::max(0, latencyIds.indexOf(state->getStringAttribute(stateLatency)));
                modelPath = state->getStringAttribute(stateModelPath);
                modelSha256 = state->getStringAttribute(stateModelSha256);
            }
        *stem = vocals ? 0 : 1;
        *latencyChoice = latency;
        restoreModel(modelPath, modelSha256);
    }
    catch (...)
    {
        PLOGE << "[PROCESSOR] Could not restore the state";
    }
}

bool AudioPluginAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto stereoSet = juce::AudioChannelSet::stereo();
    if (layouts.inputBuses.size() != 1 || layouts.outputBuses.size() > 2)
        return false;
    const bool otherStemOk = layouts.outputBuses.size() < 2 || layouts.outputBuses[1].isDisabled()
                             || layouts.outputBuses[1] == stereoSet;
    return layouts.getMainOutputChannelSet() == stereoSet && layouts.getMainInputChannelSet() == stereoSet
        && otherStemOk;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new AudioPluginAudioProcessor();
}
