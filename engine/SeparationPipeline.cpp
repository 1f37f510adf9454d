#include "engine/SeparationPipeline.h"

#include "dsp/PostProcessor.h"
#include "dsp/PreProcessor.h"
#include "dsp/Window.h"

#include <plog/Log.h>
#include <xtensor/xadapt.hpp>
#include <xtensor/xbuilder.hpp>
#include <xtensor/xmath.hpp>
#include <xtensor/xoperation.hpp>
#include <xtensor/xview.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace
{
constexpr std::size_t channelCount = separatorChannels;
// Upper bound of what a resampler flush returns per channel, and of the start-up shortfall a
// resampler may make up in one call.
constexpr std::size_t resamplerTail = 8192;
constexpr std::size_t modelQueueSeconds = 10;

xt::xarray<float> noSamples()
{
    return xt::xarray<float>::from_shape({channelCount, 0});
}

std::size_t columns(const xt::xarray<float>& a)
{
    return a.dimension() == 2 ? a.shape(1) : 0;
}

xt::xarray<float> firstColumns(const xt::xarray<float>& a, std::size_t count)
{
    return xt::view(a, xt::all(), xt::range(0, count));
}

/** Index that a reflection (edge sample not repeated) maps i to, folding again for short signals. */
std::size_t reflectIndex(std::size_t i, std::size_t length)
{
    if (length == 1)
        return 0;
    const std::size_t period = 2 * (length - 1);
    const std::size_t m = i % period;
    return m < length ? m : period - m;
}

/**
 * Puts width reflected samples in front of x: padded[k] = x[width - k] for k < width. Unlike
 * xt::pad this also works when x is not longer than width (a short stream ended early): the
 * reflection then folds back and forth over x.
 */
xt::xarray<float> reflectPadFront(const xt::xarray<float>& x, std::size_t width)
{
    const std::size_t length = x.shape(1);
    xt::xarray<float> padded = xt::xarray<float>::from_shape({x.shape(0), width + length});
    for (std::size_t c = 0; c < x.shape(0); ++c)
    {
        for (std::size_t k = 0; k < width; ++k)
            padded(c, k) = x(c, reflectIndex(width - k, length));
        for (std::size_t t = 0; t < length; ++t)
            padded(c, width + t) = x(c, t);
    }
    return padded;
}

void validate(double hostSampleRate, const std::shared_ptr<IInference>& inference, const ModelConfig& config,
              std::size_t framesPerRun)
{
    if (!std::isfinite(hostSampleRate) || hostSampleRate <= 0.0)
        throw std::invalid_argument("SeparationPipeline: host sample rate must be positive, got " +
                                    std::to_string(hostSampleRate));
    if (!inference)
        throw std::invalid_argument("SeparationPipeline: no inference backend");
    if (config.fftSize == 0 || config.hopSize == 0 || config.sampleRate == 0)
        throw std::invalid_argument("SeparationPipeline: fftSize, hopSize and sampleRate must be non-zero");
    if (config.fftSize % config.hopSize != 0)
        throw std::invalid_argument("SeparationPipeline: fftSize must be a multiple of hopSize");
    // One frame held back plus the two frames shared between segments must leave room for new frames.
    if (config.segmentFrames < 4)
        throw std::invalid_argument("SeparationPipeline: segmentFrames must be at least 4");
    if (framesPerRun == 0 || framesPerRun > maxFramesPerRun(config))
        throw std::invalid_argument("SeparationPipeline: frames per run must lie in 1 .. " +
                                    std::to_string(maxFramesPerRun(config)) + ", got " + std::to_string(framesPerRun));
}
} // namespace

SeparationPipeline::SeparationPipeline(double hostSampleRate_, std::shared_ptr<IInference> inference,
                                       ModelConfig config_, std::size_t framesPerRun_)
    : config((validate(hostSampleRate_, inference, config_, framesPerRun_), config_)),
      hostSampleRate(hostSampleRate_),
      framesPerRun(framesPerRun_),
      segmentLength(config_.fftSize + framesPerRun_ * config_.hopSize),
      inputResampler(channelCount, hostSampleRate_, static_cast<double>(config_.sampleRate)),
      vocalResampler(channelCount, static_cast<double>(config_.sampleRate), hostSampleRate_),
      instrumentalResampler(channelCount, static_cast<double>(config_.sampleRate), hostSampleRate_),
      modelInputBuffer(channelCount, config_.sampleRate * modelQueueSeconds),
      streamStart(noSamples())
{
    const std::vector<float> window = getWindow(WindowType::Blackman, static_cast<int>(config.fftSize));
    xt::xtensor<float, 1> windowTensor = xt::adapt(window, {window.size()});
    preProcessor = std::make_unique<PreProcessor>(channelCount, config.fftSize, config.hopSize, windowTensor,
                                                  std::move(inference), config.segmentFrames, true);
    postProcessor = std::make_unique<PostProcessor>(channelCount, config.fftSize, config.hopSize, windowTensor);

    // The model-rate queue holds at most what a run left over (less than a segment), one resampled
    // piece, the first input's padding, the resamplers' start-up and end tails and the end padding.
    const std::size_t reserved = segmentLength + 3 * config.fftSize + config.hopSize + 2 * resamplerTail;
    if (modelInputBuffer.capacity() <= reserved)
        throw std::invalid_argument("SeparationPipeline: a segment does not fit into the model-rate queue");
    const double modelRoom = static_cast<double>(modelInputBuffer.capacity() - reserved);
    pieceLimit = static_cast<std::size_t>(std::floor(modelRoom * hostSampleRate / static_cast<double>(config.sampleRate)));
    if (pieceLimit == 0)
        throw std::invalid_argument("SeparationPipeline: host sample rate too low");
}

SeparationPipeline::~SeparationPipeline() = default;

std::size_t separationLatency(double hostSampleRate, const ModelConfig& config)
{
    // The first segment: every frame new, the newest one ending at the last sample.
    const std::size_t firstSegment = (config.segmentFrames - 1) * config.hopSize + config.fftSize;
    return static_cast<std::size_t>(static_cast<double>(firstSegment) * hostSampleRate /
                                    static_cast<double>(config.sampleRate));
}

std::size_t SeparationPipeline::latencySamples() const
{
    return separationLatency(hostSampleRate, config);
}

std::size_t SeparationPipeline::hostSamplesPerRun() const
{
    const double modelSamples = static_cast<double>(framesPerRun * config.hopSize);
    return static_cast<std::size_t>(std::ceil(modelSamples * hostSampleRate / static_cast<double>(config.sampleRate)));
}

bool SeparationPipeline::push(const xt::xarray<float>& chunk, const StemSink& sink)
{
    if (chunk.dimension() != 2 || chunk.shape(0) != channelCount)
        throw std::invalid_argument("SeparationPipeline: input must have shape {2, n}");
    if (finished)
        return true;
    const std::size_t n = chunk.shape(1);
    if (n <= pieceLimit)
        return pushPiece(chunk, sink);
    for (std::size_t offset = 0; offset < n; offset += pieceLimit)
    {
        const std::size_t end = std::min(n, offset + pieceLimit);
        if (!pushPiece(xt::view(chunk, xt::all(), xt::range(offset, end)), sink))
            return false;
    }
    return true;
}

bool SeparationPipeline::pushPiece(const xt::xarray<float>& piece, const StemSink& sink)
{
    if (columns(piece) == 0)
        return true;
    hostSamplesIn += columns(piece);
    // NaN and Inf become silence so one bad sample cannot poison seconds of output.
    const xt::xarray<float> finite = xt::where(xt::isfinite(piece), piece, 0.0f);
    appendModelInput(inputResampler.resample(finite), false);
    return runReadySegments(sink, false);
}

void SeparationPipeline::appendModelInput(xt::xarray<float> resampled, bool endOfInput)
{
    const std::size_t length = columns(resampled);
    modelSamplesIn += length;
    if (!firstInput)
    {
        if (length > 0)
            modelInputBuffer.add(xt::cast<double>(resampled));
        return;
    }
    // The reflection in front of the stream mirrors its first fftSize samples, so it waits until they
    // are all there (or the stream ends): a short first chunk must not change what the network sees.
    streamStart = columns(streamStart) == 0 ? resampled
                                            : xt::xarray<float>(xt::concatenate(xt::xtuple(streamStart, resampled), 1));
    if (columns(streamStart) <= config.fftSize && !(endOfInput && columns(streamStart) > 0))
        return;
    modelInputBuffer.add(xt::cast<double>(reflectPadFront(streamStart, config.fftSize)));
    streamStart = noSamples();
    firstInput = false;
}

bool SeparationPipeline::finish(const StemSink& sink)
{
    if (finished)
        return true;
    finished = true;
    const xt::xarray<float> tail = inputResampler.flush();
    appendModelInput(columns(tail) > 0 ? tail : noSamples(), true);
    if (modelSamplesIn == 0)
        return true;

    // Segments start on multiples of hopSize counted from the padded stream's start. Silence up to
    // a hop boundary keeps the last segment on that grid (so its frames overlap-add with the frames
    // before it), and fftSize - hopSize more of it gives the last real samples their full set of
    // overlapping frames. The stems are cut back to the real length when delivered.
    const std::size_t streamLength = config.fftSize + modelSamplesIn;
    const std::size_t covered = streamLength + config.fftSize - config.hopSize;
    const std::size_t padded = (covered + config.hopSize - 1) / config.hopSize * config.hopSize;
    modelInputBuffer.add(xt::zeros<double>({channelCount, padded - streamLength}));

    if (!runReadySegments(sink, true))
        return false;
    // The last segment: whatever the grid left, on the hop grid thanks to the padding.
    if (!runSegment(xt::cast<float>(modelInputBuffer.flush()), true, sink))
        return false;

    // The output resamplers still hold the last few milliseconds of both stems.
    const xt::xarray<float> vocalTail = vocalResampler.flush();
    const xt::xarray<float> instrumentalTail = instrumentalResampler.flush();
    if (columns(vocalTail) > 0 && columns(instrumentalTail) > 0)
        return deliver(vocalTail, instrumentalTail, sink);
    return true;
}

bool SeparationPipeline::runReadySegments(const StemSink& sink, bool endOfInput)
{
    // At the end a full segment is only taken while something is left over for the last one, which
    // is the segment that also returns the newest frame.
    while (endOfInput ? modelInputBuffer.size() > segmentLength : modelInputBuffer.size() >= segmentLength)
    {
        // The last fftSize samples stay queued: the next segment starts one hop after this one's newest frame.
        const xt::xarray<float> segment = xt::cast<float>(modelInputBuffer.get(segmentLength, config.fftSize));
        if (!runSegment(segment, false, sink))
            return false;
    }
    return true;
}

bool SeparationPipeline::runSegment(const xt::xarray<float>& segment, bool isLast, const StemSink& sink)
{
    const std::size_t length = columns(segment);
    PLOGI << "[WORKER] Run preprocessing on data: " << length;
    xt::xarray<float> x;
    if (firstOutput)
        x = segment;
    else if (length > config.hopSize)
        x = xt::view(segment, xt::all(), xt::range(config.hopSize, length));
    else
        x = noSamples();
    xt::xarray<float> spectra = preProcessor->put(std::move(x), isLast);
    // A failed run has no frames to give; going on without them would shift every later stem sample.
    if (spectra.dimension() == 0)
        throw std::runtime_error("the network run failed");
    return postProcessData(std::move(spectra), segment, sink);
}

bool SeparationPipeline::postProcessData(xt::xarray<float> spectra, const xt::xarray<float>& segment,
                                         const StemSink& sink)
{
    const std::size_t fftSize = config.fftSize;
    const std::size_t n = spectra.dimension() == 0 ? 0 : spectra.shape(1);
    PLOGI << "[WORKER] Run postprocessing on data: " << n;
    if (n == 0)
        return true;

    xt::xarray<float> vocalStage = xt::zeros<float>({channelCount, fftSize});
    xt::xarray<float> instrumentalStage = xt::zeros<float>({channelCount, fftSize});
    std::size_t stagePos = 0;
    std::size_t inPos = 0;
    const std::size_t segmentWidth = columns(segment);
    // Plain loops over contiguous rows: the element-wise views cost more than the transforms here.
    xt::xarray<double> frame = xt::xarray<double>::from_shape({channelCount, fftSize});
    for (std::size_t dataPos = 0; dataPos < n; dataPos += fftSize)
    {
        for (std::size_t c = 0; c < channelCount; ++c)
        {
            const float* from = spectra.data() + c * n + dataPos;
            std::copy(from, from + fftSize, frame.data() + c * fftSize);
        }
        const xt::xarray<double> vocal = postProcessor->process(frame);
        const std::size_t m = vocal.shape(1);
        if (inPos + m > segmentWidth || stagePos + m > fftSize)
            throw std::logic_error("[WORKER] Vocal frames run past their segment");
        // Vocal sample j of a segment belongs to segment sample j.
        for (std::size_t c = 0; c < channelCount; ++c)
        {
            const double* v = vocal.data() + c * m;
            const float* mixture = segment.data() + c * segmentWidth + inPos;
            float* vocalOut = vocalStage.data() + c * fftSize + stagePos;
            float* instrumentalOut = instrumentalStage.data() + c * fftSize + stagePos;
            for (std::size_t j = 0; j < m; ++j)
            {
                vocalOut[j] = static_cast<float>(v[j]);
                instrumentalOut[j] = static_cast<float>(static_cast<double>(mixture[j]) - v[j]);
            }
        }
        inPos += m;
        stagePos += m;

        if (stagePos == fftSize || dataPos + fftSize >= n)
        {
            if (firstOutput)
            {
                // The first fftSize samples are the reflect padding in front of the stream.
                firstOutput = false;
            }
            else
            {
                // Samples past the real stream end are the silence appended at the end of input.
                const std::size_t real = std::min(stagePos, modelSamplesIn - std::min(modelSamplesIn, modelSamplesOut));
                modelSamplesOut += real;
                if (real > 0 && !deliver(vocalResampler.resample(firstColumns(vocalStage, real)),
                                         instrumentalResampler.resample(firstColumns(instrumentalStage, real)), sink))
                    return false;
            }
            stagePos = 0;
        }
    }
    return true;
}

bool SeparationPipeline::deliver(const xt::xarray<float>& vocal, const xt::xarray<float>& instrumental,
                                 const StemSink& sink)
{
    // The output never runs longer than the input; only the resamplers' rounding at the very end can reach this.
    const std::size_t length =
        std::min({columns(vocal), columns(instrumental), hostSamplesIn - std::min(hostSamplesIn, hostSamplesOut)});
    if (length == 0)
        return true;
    const std::size_t vocalWidth = columns(vocal), instrumentalWidth = columns(instrumental);
    const float* vocalRows[channelCount] = {vocal.data(), vocal.data() + vocalWidth};
    const float* instrumentalRows[channelCount] = {instrumental.data(), instrumental.data() + instrumentalWidth};
    if (!sink(vocalRows, instrumentalRows, length))
        return false;
    hostSamplesOut += length;
    return true;
}
