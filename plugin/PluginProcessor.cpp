#include "plugin/PluginProcessor.h"

#include "diagnostics/Logging.h"
#include "engine/InferenceFlow.h"
#include "inference/InferenceONNX.h"
#include "inference/ModelResource.h"

#include "ui/PluginEditor.h"
#include "ui/Strings.h"

#include <plog/Log.h>
#include <xtensor/xview.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr std::size_t stereo = 2;
// Rows of the processor's chunk scratch.
constexpr std::size_t dryRow = 0;      // two rows: the delayed input of both channels
constexpr std::size_t silenceRow = 2;  // stands in for a missing input channel; never written
constexpr std::size_t discardRow = 3;  // takes the output of a missing channel
constexpr int otherStemBus = 1;        // the second output bus
constexpr std::size_t vocalRow = 4;    // two rows each: the stems of this chunk
constexpr std::size_t instrumentalRow = 6;
constexpr std::size_t scratchRows = 8;
constexpr int smallestChunk = 512;
constexpr int largestChunk = 1 << 16;

// The saved state: a small XML element, versioned so a later layout can still read this one.
const juce::Identifier stateTag{"MarluneState"};
const juce::Identifier stateVersion{"version"};
const juce::Identifier stateStem{"stem"};
constexpr int currentStateVersion = 1;
const juce::String stemVocalsId{"vocals"};
const juce::String stemInstrumentalId{"instrumental"};

/** Intra-op threads of the network. The runtime's default (one per core) measured about twice as slow
    as a single thread on a busy two-core machine, where the host's audio thread needs a core too. */
int networkThreads()
{
    return std::thread::hardware_concurrency() <= 2 ? 1 : 0;
}

/** Descrambles the embedded model and loads it. Throws on any failure; the plain model bytes are
    gone when this returns. */
std::shared_ptr<IInference> loadEmbeddedNetwork()
{
    const std::vector<std::uint8_t> model = descrambleModel();
    return InferenceONNX::createSeparator(model.data(), model.size(), separatorModelConfig, networkThreads());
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

std::size_t crossfadeSamples(double sampleRate)
{
    return static_cast<std::size_t>(std::lround(AudioPluginAudioProcessor::crossfadeSeconds * sampleRate));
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
      chunkScratch(xt::zeros<float>({scratchRows, std::size_t(0)})),
      outputs(crossfadeSamples(44100.0), OutputSource::Vocals, 0),
      health(std::make_shared<EngineHealth>())
{
    addParameter(stem);
    initLogger();
    // Some hosts (Ardour) read the latency before the first prepare and compensate a render started
    // at once with it: tell them the usual rate's value now, the exact one at prepare.
    setLatencySamples(static_cast<int>(separationLatency(44100.0, separatorModelConfig)));
}

AudioPluginAudioProcessor::~AudioPluginAudioProcessor()
{
    // The engine's worker must be joined before the caches it never touches go away, and before the base.
    flow.reset();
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

    // An exception escaping into the host would take it down. A failed prepare therefore changes
    // nothing: the running engine keeps its stream, counters and caches (they belong together), and
    // without an engine the input keeps passing through with no latency.
    try
    {
        auto newHealth = std::make_shared<EngineHealth>();
        auto newFlow = std::make_unique<InferenceFlow>(sampleRate, makeNetwork(), separatorModelConfig,
                                                       realtimeFramesPerRun, newHealth);
        const std::size_t newLatency = newFlow->latencySamples();
        auto newDelay = std::make_unique<DelayLine>(stereo, newLatency);
        const auto chunk = static_cast<std::size_t>(std::clamp(maximumExpectedSamplesPerBlock, smallestChunk, largestChunk));
        xt::xtensor<float, 2> newScratch = xt::zeros<float>({scratchRows, chunk});
        {
            // Some hosts (Ardour after an export) re-activate the plug-in from a thread other than the
            // one that may be inside processBlock; the plug-in client holds this lock around every
            // block, so the swap never happens under a running block.
            const juce::ScopedLock lock(getCallbackLock());
            std::swap(flow, newFlow);
            samplesReceived = 0;
            streamStarted = false;
            reportedLatency = newLatency;
            underrunning = false;
            std::swap(dryDelay, newDelay);
            std::swap(chunkScratch, newScratch);
            fadeSamples = crossfadeSamples(sampleRate);
            outputs = StemOutputs(fadeSamples, OutputSource::Vocals, chunkScratch.shape(1));
        }
        installHealth(std::move(newHealth));
        // The previous engine is joined and destroyed here, after the swap and outside the lock.
        newFlow.reset();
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

    if (!flow)
        reportedLatency = 0;
    setLatencySamples(static_cast<int>(reportedLatency));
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

void AudioPluginAudioProcessor::releaseResources()
{
    std::unique_ptr<InferenceFlow> released;
    {
        const juce::ScopedLock lock(getCallbackLock()); // not under a running block (see prepareToPlay)
        std::swap(flow, released);
    }
    // Joined and destroyed outside the lock.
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

    if (!flow)
        return;

    try
    {
        const OutputSource source = bypassed ? OutputSource::Dry
                                    : vocalsSelected() ? OutputSource::Vocals
                                                       : OutputSource::Instrumental;
        // The scratch rows hold one chunk; a block larger than announced at prepare goes in several.
        const auto n = static_cast<std::size_t>(buffer.getNumSamples());
        const std::size_t width = chunkScratch.shape(1);
        for (std::size_t offset = 0; offset < n; offset += width)
            processChunk(buffer, offset, std::min(width, n - offset), source);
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
}

void AudioPluginAudioProcessor::processChunk(juce::AudioBuffer<float>& buffer, std::size_t offset, std::size_t n,
                                             OutputSource source)
{
    const std::size_t width = chunkScratch.shape(1);
    const auto row = [&](std::size_t r) { return chunkScratch.data() + r * width; };
    const std::size_t channels = std::min<std::size_t>(static_cast<std::size_t>(buffer.getNumChannels()), stereo);
    const auto start = static_cast<int>(offset);

    // The engine and the delay line copy straight out of the host's buffer; a missing channel reads silence.
    const float* in[stereo];
    float* out[stereo];
    float* dry[stereo] = {row(dryRow), row(dryRow + 1)};
    for (std::size_t c = 0; c < stereo; ++c)
    {
        const bool present = c < channels;
        in[c] = present ? buffer.getReadPointer(static_cast<int>(c), start) : row(silenceRow);
        out[c] = present ? buffer.getWritePointer(static_cast<int>(c), start) : row(discardRow);
    }
    float* otherRows[stereo] = {};
    float* const* other = otherStemOutput(buffer, start, otherRows);
    dryDelay->process(in, dry, n);
    // The engine's stream starts at the first sample that is not digital silence, so its network grid
    // is anchored to the music and not to however long the host ran silence through the plug-in
    // first: a render repeats exactly whatever came before it. Silence separates to silence, and the
    // delayed input before that point is silence too, so the timeline is unchanged.
    const std::size_t skipped = streamStarted ? 0 : leadingSilence(in, n);
    streamStarted = skipped < n;
    const float* sent[stereo] = {in[0] + skipped, in[1] + skipped};
    // Only an offline render may wait for the engine; in real time the audio thread never does.
    const bool offline = isNonRealtime();
    if (streamStarted && offline)
        flow->sendData(sent, n - skipped);
    else if (streamStarted)
        flow->pushInput(sent, n - skipped);

    // Before the first separated sample the delayed input is all that plays: there is nothing to fade from.
    const std::size_t toOutput = streamStarted ? separatedSamplesIn(n - skipped) : 0;
    const std::size_t lead = n - toOutput;
    for (std::size_t c = 0; c < stereo; ++c)
    {
        std::copy(dry[c], dry[c] + lead, out[c]);
        if (other != nullptr)
            std::fill(other[c], other[c] + lead, 0.0f);
    }
    if (toOutput == 0)
    {
        if (lead > 0)
            outputs.setSource(source, true);
        return;
    }
    chooseSource(source, toOutput, lead > 0, offline);
    const float* dryRest[stereo] = {dry[0] + lead, dry[1] + lead};
    float* outRest[stereo] = {out[0] + lead, out[1] + lead};
    float* otherRest[stereo] = {other ? other[0] + lead : nullptr, other ? other[1] + lead : nullptr};
    writeSeparated(dryRest, outRest, other ? otherRest : nullptr, toOutput);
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

/** Samples at the start of both rows that are exactly zero. */
std::size_t AudioPluginAudioProcessor::leadingSilence(const float* const* rows, std::size_t n)
{
    std::size_t i = 0;
    while (i < n && rows[0][i] == 0.0f && rows[1][i] == 0.0f)
        ++i;
    return i;
}

/** Counts the block against the latency and returns how many of its last samples carry separated audio. */
std::size_t AudioPluginAudioProcessor::separatedSamplesIn(std::size_t blockSamples)
{
    if (samplesReceived > reportedLatency)
        return blockSamples;
    samplesReceived += blockSamples;
    if (samplesReceived <= reportedLatency)
        return 0;
    return std::min(samplesReceived - reportedLatency, blockSamples);
}

/** Sets what the next toOutput samples play: the wanted source while the stems are ahead of the
    output, else the delayed input. In real time the fade to the input starts while the stems still
    cover it, and the stems come back only once they are ahead again; offline the stems are waited
    for, so only an engine that stopped leaves them missing. */
void AudioPluginAudioProcessor::chooseSource(OutputSource wanted, std::size_t needed, bool immediate, bool offline)
{
    if (offline)
        flow->waitForStems(needed);
    const std::size_t ready = flow->stemsReady();
    const std::size_t margin = offline ? 0 : (underrunning ? 2 : 1) * fadeSamples;
    const bool ahead = ready >= needed + margin;
    if (!ahead && !underrunning)
    {
        underrunning = true;
        if (immediate)
            outputs.setSource(OutputSource::Dry, true);
        else
            outputs.setSourceWithin(OutputSource::Dry, std::min(fadeSamples, ready));
        return;
    }
    underrunning = !ahead;
    outputs.setSource(underrunning ? OutputSource::Dry : wanted, immediate);
}

/** Mixes toOutput samples of the stems, as far as the engine has them, and the delayed input into
    out, and the other stem into `other` when there is a second output. Stems that are missing count
    as silence; both outputs have faded them out by then. */
void AudioPluginAudioProcessor::writeSeparated(const float* const* dry, float* const* out, float* const* other,
                                               std::size_t toOutput)
{
    const std::size_t width = chunkScratch.shape(1);
    const auto row = [&](std::size_t r) { return chunkScratch.data() + r * width; };
    float* vocal[stereo] = {row(vocalRow), row(vocalRow + 1)};
    float* instrumental[stereo] = {row(instrumentalRow), row(instrumentalRow + 1)};
    const std::size_t taken = flow->takeStems(toOutput, vocal, instrumental);
    for (std::size_t c = 0; c < stereo; ++c)
    {
        std::fill(vocal[c] + taken, vocal[c] + toOutput, 0.0f);
        std::fill(instrumental[c] + taken, instrumental[c] + toOutput, 0.0f);
    }
    outputs.process(vocal, instrumental, dry, out, other, stereo, toOutput);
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
        copyXmlToBinary(state, destData);
    }
    catch (...)
    {
        PLOGE << "[PROCESSOR] Could not save the state";
    }
}

void AudioPluginAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    // Anything that is not our state (empty, damaged, another plug-in's) restores the default: vocals.
    try
    {
        bool vocals = true;
        if (data != nullptr && sizeInBytes > 0)
            if (const auto state = getXmlFromBinary(data, sizeInBytes);
                state != nullptr && state->hasTagName(stateTag) && state->getIntAttribute(stateVersion) >= 1)
                vocals = state->getStringAttribute(stateStem) != stemInstrumentalId;
        *stem = vocals ? 0 : 1;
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
