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
#include <thread>
#include <vector>

namespace
{
constexpr std::size_t stereo = 2;
// Rows of the processor's chunk scratch.
constexpr std::size_t dryRow = 0;      // two rows: the delayed input of both channels
constexpr std::size_t silenceRow = 2;  // stands in for a missing input channel; never written
constexpr std::size_t discardRow = 3;  // takes the output of a missing channel
constexpr std::size_t scratchRows = 4;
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

/** Descrambles the embedded model, loads it and builds an engine around it. Throws on any failure;
    the plain model bytes are gone when this returns. */
std::unique_ptr<InferenceFlow> createEngine(double sampleRate)
{
    const ModelConfig config = separatorModelConfig;
    std::shared_ptr<IInference> inference;
    {
        const std::vector<std::uint8_t> model = descrambleModel();
        inference = InferenceONNX::createSeparator(model.data(), model.size(), config, networkThreads());
    }
    return std::make_unique<InferenceFlow>(sampleRate, std::move(inference), config, realtimeFramesPerRun);
}

xt::xtensor<float, 2> emptyBlock()
{
    return xt::xtensor<float, 2>::from_shape({stereo, 0});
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

AudioPluginAudioProcessor::AudioPluginAudioProcessor()
    : AudioProcessor(BusesProperties()
                         .withInput("Input", juce::AudioChannelSet::stereo(), true)
                         .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      stem(createStemParameter()),
      vocalBlock(emptyBlock()),
      instrumentalBlock(emptyBlock()),
      chunkScratch(xt::zeros<float>({scratchRows, std::size_t(0)})),
      crossfader(crossfadeSamples(44100.0), OutputSource::Vocals)
{
    addParameter(stem);
    initLogger();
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
        auto newFlow = createEngine(sampleRate);
        const std::size_t newLatency = newFlow->latencySamples();
        auto newVocalBlock = xt::xtensor<float, 2>::from_shape({stereo, newFlow->outputCapacity()});
        auto newInstrumentalBlock = xt::xtensor<float, 2>::from_shape({stereo, newFlow->outputCapacity()});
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
            std::swap(vocalBlock, newVocalBlock);
            std::swap(instrumentalBlock, newInstrumentalBlock);
            std::swap(dryDelay, newDelay);
            std::swap(chunkScratch, newScratch);
            crossfader = StemCrossfader(crossfadeSamples(sampleRate), OutputSource::Vocals);
            readPosition = 0;
            blockLength = 0;
        }
        // The previous engine is joined and destroyed here, after the swap and outside the lock.
        newFlow.reset();
    }
    catch (const std::exception& e)
    {
        PLOGE << "[PROCESSOR] Failed to prepare: " << e.what();
    }
    catch (...)
    {
        PLOGE << "[PROCESSOR] Failed to prepare: unknown error";
    }

    if (!flow)
        reportedLatency = 0;
    setLatencySamples(static_cast<int>(reportedLatency));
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
    dryDelay->process(in, dry, n);
    // The engine's stream starts at the first sample that is not digital silence, so its network grid
    // is anchored to the music and not to however long the host ran silence through the plug-in
    // first: a render repeats exactly whatever came before it. Silence separates to silence, and the
    // delayed input before that point is silence too, so the timeline is unchanged.
    const std::size_t skipped = streamStarted ? 0 : leadingSilence(in, n);
    streamStarted = skipped < n;
    const float* sent[stereo] = {in[0] + skipped, in[1] + skipped};
    if (streamStarted)
        flow->sendData(sent, n - skipped);

    // Before the first separated sample the delayed input is all that plays: there is nothing to fade from.
    const std::size_t toOutput = streamStarted ? separatedSamplesIn(n - skipped) : 0;
    const std::size_t lead = n - toOutput;
    crossfader.setSource(source, lead > 0);
    for (std::size_t c = 0; c < stereo; ++c)
        std::copy(dry[c], dry[c] + lead, out[c]);
    if (toOutput == 0)
        return;
    const float* dryRest[stereo] = {dry[0] + lead, dry[1] + lead};
    float* outRest[stereo] = {out[0] + lead, out[1] + lead};
    writeSeparated(dryRest, outRest, toOutput);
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

/** Mixes toOutput samples of the stems (from the cache first, then from the engine, which may make the
    audio thread wait until the worker has produced enough) and the delayed input into out. */
void AudioPluginAudioProcessor::writeSeparated(const float* const* dry, float* const* out, std::size_t toOutput)
{
    const std::size_t width = vocalBlock.shape(1);
    std::size_t written = 0;
    while (written < toOutput)
    {
        if (readPosition == blockLength)
        {
            // The cache is dry: take everything the engine holds for both stems, copied into the
            // caches allocated at prepare.
            float* vocalRows[stereo] = {vocalBlock.data(), vocalBlock.data() + width};
            float* instrumentalRows[stereo] = {instrumentalBlock.data(), instrumentalBlock.data() + width};
            readPosition = 0;
            blockLength = flow->retrieveData(toOutput - written, vocalRows, instrumentalRows);
            if (blockLength == 0)
            {
                // The engine has stopped (its worker failed): nothing more will come. The delayed input
                // keeps the timeline.
                for (std::size_t c = 0; c < stereo; ++c)
                    std::copy(dry[c] + written, dry[c] + toOutput, out[c] + written);
                return;
            }
        }
        const std::size_t count = std::min(toOutput - written, blockLength - readPosition);
        const float* vocal[stereo] = {vocalBlock.data() + readPosition, vocalBlock.data() + width + readPosition};
        const float* instrumental[stereo] = {instrumentalBlock.data() + readPosition,
                                             instrumentalBlock.data() + width + readPosition};
        const float* dryPart[stereo] = {dry[0] + written, dry[1] + written};
        float* outPart[stereo] = {out[0] + written, out[1] + written};
        crossfader.process(vocal, instrumental, dryPart, outPart, stereo, count);
        readPosition += count;
        written += count;
    }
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
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo()
        && layouts.getMainInputChannelSet() == layouts.getMainOutputChannelSet();
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new AudioPluginAudioProcessor();
}
