#include "plugin/PluginProcessor.h"

#include "diagnostics/Logging.h"
#include "engine/InferenceFlow.h"
#include "inference/InferenceONNX.h"
#include "inference/ModelResource.h"

#include "ui/PluginEditor.h"

#include <plog/Log.h>
#include <xtensor/xview.hpp>

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace
{
constexpr std::size_t stereo = 2;

/** The network contract: one tensor of (1, 2 x channels, frames per segment, bins) floats. */
Shape separatorShape(const ModelConfig& config)
{
    return Shape{{1, 2 * stereo, config.segmentFrames, config.fftSize / 2}};
}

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
        inference = InferenceONNX::create(model.data(), model.size(), "", separatorShape(config), networkThreads());
    }
    return std::make_unique<InferenceFlow>(sampleRate, std::move(inference), config);
}

xt::xtensor<float, 2> emptyBlock()
{
    return xt::xtensor<float, 2>::from_shape({stereo, 0});
}
} // namespace

AudioPluginAudioProcessor::AudioPluginAudioProcessor()
    : AudioProcessor(BusesProperties()
                         .withInput("Input", juce::AudioChannelSet::stereo(), true)
                         .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      vocalBlock(emptyBlock()),
      instrumentalBlock(emptyBlock())
{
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
        std::vector<float> newSilence(static_cast<std::size_t>(std::max(maximumExpectedSamplesPerBlock, 0)), 0.0f);
        flow = std::move(newFlow); // the previous engine is joined and destroyed here, after the swap
        hostSampleRate = sampleRate;
        samplesReceived = 0;
        reportedLatency = newLatency;
        vocalBlock = std::move(newVocalBlock);
        instrumentalBlock = std::move(newInstrumentalBlock);
        silence = std::move(newSilence);
        readPosition = 0;
        blockLength = 0;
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
    flow.reset();
}

void AudioPluginAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& /*midi*/)
{
    juce::ScopedNoDenormals noDenormals;

    const int inputChannels = getTotalNumInputChannels();
    for (int c = inputChannels; c < getTotalNumOutputChannels(); ++c)
        buffer.clear(c, 0, buffer.getNumSamples());

    if (!flow)
        return;

    try
    {
        const auto n = static_cast<std::size_t>(buffer.getNumSamples());
        const int channels = std::min(buffer.getNumChannels(), static_cast<int>(stereo));

        // The engine copies straight out of the host's buffer; a missing channel reads silence.
        if (channels < static_cast<int>(stereo) && silence.size() < n)
            silence.assign(n, 0.0f); // only for a block larger than announced at prepare
        const float* rows[stereo];
        for (std::size_t c = 0; c < stereo; ++c)
            rows[c] = c < static_cast<std::size_t>(channels) ? buffer.getReadPointer(static_cast<int>(c)) : silence.data();
        flow->sendData(rows, n);

        const std::size_t toOutput = separatedSamplesIn(n);
        if (toOutput == 0)
            return;
        writeSeparated(buffer, toOutput, vocalsSelected.load(std::memory_order_relaxed));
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

/** Fills the last toOutput samples of every channel with the chosen stem, from the cache first and
    then from the engine (which may make the audio thread wait until the worker has produced enough). */
void AudioPluginAudioProcessor::writeSeparated(juce::AudioBuffer<float>& buffer, std::size_t toOutput, bool vocals)
{
    const auto n = static_cast<std::size_t>(buffer.getNumSamples());
    std::size_t written = 0;
    while (written < toOutput)
    {
        if (readPosition == blockLength)
        {
            // The cache is dry: take everything the engine holds for both stems, copied into the
            // caches allocated at prepare.
            const std::size_t width = vocalBlock.shape(1);
            float* vocalRows[stereo] = {vocalBlock.data(), vocalBlock.data() + width};
            float* instrumentalRows[stereo] = {instrumentalBlock.data(), instrumentalBlock.data() + width};
            readPosition = 0;
            blockLength = flow->retrieveData(toOutput - written, vocalRows, instrumentalRows);
            if (blockLength == 0)
            {
                // The engine has stopped (its worker failed): nothing more will come. The rest of the block keeps its input.
                return;
            }
        }
        const std::size_t count = std::min(toOutput - written, blockLength - readPosition);
        copyFromCache(buffer, n - toOutput + written, count, vocals);
        written += count;
    }
}

void AudioPluginAudioProcessor::copyFromCache(juce::AudioBuffer<float>& buffer, std::size_t destStart, std::size_t count,
                                              bool vocals)
{
    const xt::xtensor<float, 2>& source = vocals ? vocalBlock : instrumentalBlock;
    const std::size_t width = source.shape(1);
    const int channels = std::min(buffer.getNumChannels(), static_cast<int>(stereo));
    for (int c = 0; c < channels; ++c)
    {
        const float* from = source.data() + static_cast<std::size_t>(c) * width + readPosition;
        std::copy_n(from, count, buffer.getWritePointer(c, static_cast<int>(destStart)));
    }
    readPosition += count;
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

void AudioPluginAudioProcessor::getStateInformation(juce::MemoryBlock& /*destData*/)
{
}

void AudioPluginAudioProcessor::setStateInformation(const void* /*data*/, int /*sizeInBytes*/)
{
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
