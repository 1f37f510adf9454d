#include "plugin/SeparationStream.h"

#include "engine/InferenceFlow.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace
{
constexpr std::size_t stereo = 2;
constexpr std::size_t dryRow = 0; // two rows each
constexpr std::size_t vocalRow = 2;
constexpr std::size_t instrumentalRow = 4;
constexpr std::size_t scratchRows = 6;

/** The rate, once it is one a stream can run at. */
double checkedRate(double sampleRate)
{
    if (!std::isfinite(sampleRate) || sampleRate <= 0.0)
        throw std::invalid_argument("host sample rate must be positive, got " + std::to_string(sampleRate));
    return sampleRate;
}

std::size_t fadeLength(double sampleRate)
{
    return static_cast<std::size_t>(std::lround(streamCrossfadeSeconds * sampleRate));
}

/** Samples at the start of both rows that are exactly zero. */
std::size_t leadingSilence(const float* const* rows, std::size_t n)
{
    std::size_t i = 0;
    while (i < n && rows[0][i] == 0.0f && rows[1][i] == 0.0f)
        ++i;
    return i;
}
} // namespace

SeparationStream::SeparationStream(double sampleRate, std::shared_ptr<IInference> network, LatencyMode mode,
                                   std::size_t maxChunk, std::shared_ptr<EngineHealth> health)
    : latencyMode(mode),
      timing(streamTiming(mode, checkedRate(sampleRate), separatorModelConfig)),
      report(std::move(health)),
      fadeSamples(fadeLength(sampleRate)),
      scratch(xt::zeros<float>({scratchRows, std::max<std::size_t>(maxChunk, 1)})),
      dryDelay(stereo, timing.latency),
      outputs(fadeSamples, OutputSource::Vocals, std::max<std::size_t>(maxChunk, 1)),
      flow(std::make_unique<InferenceFlow>(sampleRate, std::move(network), timing.framing, timing.framesPerRun,
                                           report, timing.latency))
{
}

SeparationStream::~SeparationStream() = default;

void SeparationStream::continueFrom(const SeparationStream& previous)
{
    dryDelay.continueFrom(previous.dryDelay);
}

void SeparationStream::process(const float* const* in, float* const* out, float* const* other, std::size_t n,
                               OutputSource source, bool offline)
{
    const std::size_t width = scratch.shape(1);
    float* dry[stereo] = {scratch.data() + dryRow * width, scratch.data() + (dryRow + 1) * width};
    dryDelay.process(in, dry, n);
    // The engine's stream starts at the first sample that is not digital silence, so its network grid
    // is anchored to the music and not to however long the host ran silence through the plug-in
    // first: a render repeats exactly whatever came before it. Silence separates to silence, and the
    // delayed input before that point is silence too, so the timeline is unchanged.
    const std::size_t skipped = streamStarted ? 0 : leadingSilence(in, n);
    streamStarted = skipped < n;
    const float* sent[stereo] = {in[0] + skipped, in[1] + skipped};
    // Only an offline render may wait for the engine; in real time the audio thread never does.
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

/** Counts the block against the latency and returns how many of its last samples carry separated audio. */
std::size_t SeparationStream::separatedSamplesIn(std::size_t blockSamples)
{
    if (samplesReceived > timing.latency)
        return blockSamples;
    samplesReceived += blockSamples;
    if (samplesReceived <= timing.latency)
        return 0;
    return std::min(samplesReceived - timing.latency, blockSamples);
}

/** Sets what the next samples play: the wanted source while the stems are ahead of the output, else
    the delayed input. In real time the fade to the input starts while the stems still cover it, and
    the stems come back only once they are ahead again; offline the stems are waited for, so only an
    engine that stopped leaves them missing. */
void SeparationStream::chooseSource(OutputSource wanted, std::size_t needed, bool immediate, bool offline)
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
void SeparationStream::writeSeparated(const float* const* dry, float* const* out, float* const* other,
                                      std::size_t toOutput)
{
    const std::size_t width = scratch.shape(1);
    const auto row = [&](std::size_t r) { return scratch.data() + r * width; };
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
