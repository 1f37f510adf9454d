#include "engine/InferenceFlow.h"

#include "dsp/PostProcessor.h"
#include "dsp/PreProcessor.h"
#include "dsp/Window.h"

#include <plog/Log.h>
#include <xtensor/xadapt.hpp>
#include <xtensor/xbuilder.hpp>
#include <xtensor/xview.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace
{
constexpr std::size_t channelCount = 2;
// Input queue fill that wakes the worker, in units of fftSize host samples.
constexpr std::size_t wakeUpFrames = 15;
// Upper bound of what a resampler flush returns per channel.
constexpr std::size_t resamplerTail = 8192;

xt::xarray<float> emptyResult()
{
    return xt::xarray<float>(0.0f);
}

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

void validate(double hostSampleRate, const std::shared_ptr<IInference>& inference, const ModelConfig& config)
{
    if (!std::isfinite(hostSampleRate) || hostSampleRate <= 0.0)
        throw std::invalid_argument("InferenceFlow: host sample rate must be positive, got " + std::to_string(hostSampleRate));
    if (!inference)
        throw std::invalid_argument("InferenceFlow: no inference backend");
    if (config.fftSize == 0 || config.hopSize == 0 || config.sampleRate == 0)
        throw std::invalid_argument("InferenceFlow: fftSize, hopSize and sampleRate must be non-zero");
    if (config.fftSize % config.hopSize != 0)
        throw std::invalid_argument("InferenceFlow: fftSize must be a multiple of hopSize");
    // One frame held back plus the two frames shared between segments must leave room for new frames.
    if (config.segmentFrames < 4)
        throw std::invalid_argument("InferenceFlow: segmentFrames must be at least 4");
}
} // namespace

InferenceFlow::InferenceFlow(double hostSampleRate_, std::shared_ptr<IInference> inference, ModelConfig config_)
    : config((validate(hostSampleRate_, inference, config_), config_)),
      hostSampleRate(hostSampleRate_),
      inputBuffer(channelCount, 0),
      vocalBuffer(channelCount, static_cast<std::size_t>(hostSampleRate_ * 10.0)),
      instrumentalBuffer(channelCount, static_cast<std::size_t>(hostSampleRate_ * 10.0)),
      inputResampler(channelCount, hostSampleRate_, static_cast<double>(config_.sampleRate)),
      vocalResampler(channelCount, static_cast<double>(config_.sampleRate), hostSampleRate_),
      instrumentalResampler(channelCount, static_cast<double>(config_.sampleRate), hostSampleRate_),
      modelInputBuffer(channelCount, config_.sampleRate * 10)
{
    const std::vector<float> window = getWindow(WindowType::Blackman, static_cast<int>(config.fftSize));
    xt::xtensor<float, 1> windowTensor = xt::adapt(window, {window.size()});
    preProcessor = std::make_unique<PreProcessor>(channelCount, config.fftSize, config.hopSize, windowTensor,
                                                  std::move(inference), config.segmentFrames, true);
    postProcessor = std::make_unique<PostProcessor>(channelCount, config.fftSize, config.hopSize, windowTensor);

    const std::size_t need = preProcessor->needData();
    // A segment, the first input's padding, the resampler's tail and the end-of-stream padding
    // must all fit in the model-rate queue, or the worker could not make progress.
    if (modelInputBuffer.capacity() < need + 3 * config.fftSize + resamplerTail)
        throw std::invalid_argument("InferenceFlow: segment does not fit into 10 s of model-rate audio");
    const std::size_t largestOutputBlock =
        static_cast<std::size_t>(std::ceil(config.fftSize * hostSampleRate / config.sampleRate)) + resamplerTail;
    if (vocalBuffer.capacity() < largestOutputBlock)
        throw std::invalid_argument("InferenceFlow: host sample rate too low for the output queues");

    inputBuffer = BufferAggregator(channelCount, 4 * latencySamples());
    // A cycle takes at most what the input queue holds and what fits into the model-rate queue.
    const auto largestTake = static_cast<std::size_t>(
        std::ceil(static_cast<double>(modelInputBuffer.capacity()) * hostSampleRate / static_cast<double>(config.sampleRate)));
    inputChunk = xt::xtensor<float, 2>::from_shape({channelCount, std::min(inputBuffer.capacity(), largestTake + 1)});

    worker = std::thread(&InferenceFlow::workFunction, this);
}

InferenceFlow::~InferenceFlow()
{
    stopWorker();
    if (worker.joinable())
        worker.join();
}

void InferenceFlow::stopWorker()
{
    // Each flag is stored under the mutex of the condition its waiters use, so a waiter that has
    // just tested its predicate cannot miss the wake-up.
    {
        std::lock_guard<std::mutex> lock(inputMutex);
        inputFinished = true;
        stopRequested = true;
    }
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        stopRequested = true;
    }
    inputCondition.notify_all();
    outputCondition.notify_all();
}

std::size_t InferenceFlow::latencySamples() const
{
    return static_cast<std::size_t>(static_cast<double>(preProcessor->needData()) * hostSampleRate /
                                    static_cast<double>(config.sampleRate));
}

void InferenceFlow::sendData(xt::xarray<float> block)
{
    if (block.dimension() != 2 || block.shape(0) != channelCount)
    {
        PLOGE << "Input block must have shape {2, n}; dropped a block of dimension " << block.dimension();
        return;
    }
    const std::size_t n = block.shape(1);
    const float* rows[channelCount] = {block.data(), block.data() + n};
    sendData(rows, n);
}

void InferenceFlow::sendData(const float* const* rows, std::size_t n)
{
    PLOGD << "Wait to put data in input buffer: " << n;
    // A block larger than the whole queue would never find room, so it goes in queue-sized pieces.
    const std::size_t pieceLimit = std::max<std::size_t>(inputBuffer.capacity(), 1);
    std::size_t offset = 0;
    do
    {
        const std::size_t piece = std::min(n - offset, pieceLimit);
        std::unique_lock<std::mutex> lock(inputMutex);
        inputCondition.wait(lock, [&] {
            return inputBuffer.capacity() - inputBuffer.size() >= piece || inputFinished;
        });
        if (inputFinished)
            return;
        const float* pieceRows[channelCount] = {rows[0] + offset, rows[1] + offset};
        // NaN and Inf become silence so one bad sample cannot poison seconds of output.
        inputBuffer.add(pieceRows, piece, [](float v) { return std::isfinite(v) ? double(v) : 0.0; });
        PLOGD << "Put data in input buffer: " << piece;
        PLOGD << "Input buffer size: " << inputBuffer.size();
        inputCondition.notify_one();
        offset += piece;
    } while (offset < n);
}

void InferenceFlow::sendEOF()
{
    PLOGI << "Send EOF";
    {
        // Stored under the lock: the worker tests the flag and then sleeps atomically with
        // respect to this mutex, so the notification below cannot fall between the two.
        std::lock_guard<std::mutex> lock(inputMutex);
        inputFinished = true;
    }
    inputCondition.notify_one();
}

xt::xarray<float> InferenceFlow::retrieveData(std::size_t count, OutputType type, bool takeAll)
{
    PLOGD << "Wait to get data from output buffer: " << count;
    std::unique_lock<std::mutex> lock(outputMutex);
    outputCondition.wait(lock, [&] {
        return (vocalBuffer.size() != 0 && vocalBuffer.size() >= count) || stopRequested;
    });

    const std::size_t vocalSize = vocalBuffer.size();
    const std::size_t instrumentalSize = instrumentalBuffer.size();
    if (stopRequested)
    {
        count = vocalSize;
        takeAll = true;
    }
    if (takeAll || count == 0)
    {
        count = std::min(vocalSize, instrumentalSize);
        if (vocalSize != instrumentalSize)
        {
            PLOGE << "Sizes for output stems should be the same: " << vocalSize << " vs " << instrumentalSize;
        }
    }
    if (count == 0)
        return emptyResult();

    // Straight from the queues into the result, in the result's precision.
    xt::xarray<float> result;
    switch (type)
    {
    case Both:
    {
        result = xt::xarray<float>::from_shape({std::size_t(2), channelCount, count});
        float* vocalRows[channelCount] = {result.data(), result.data() + count};
        float* instrumentalRows[channelCount] = {result.data() + 2 * count, result.data() + 3 * count};
        vocalBuffer.getInto(count, 0, vocalRows);
        instrumentalBuffer.getInto(count, 0, instrumentalRows);
        break;
    }
    case Vocals:
    case Instrumental:
    {
        result = xt::xarray<float>::from_shape({channelCount, count});
        float* rows[channelCount] = {result.data(), result.data() + count};
        // Both stems are consumed whichever one is returned, so they stay in step.
        (type == Vocals ? vocalBuffer : instrumentalBuffer).getInto(count, 0, rows);
        (type == Vocals ? instrumentalBuffer : vocalBuffer).get(count, 0);
        break;
    }
    default:
        vocalBuffer.get(count, 0);
        instrumentalBuffer.get(count, 0);
        result = emptyResult();
        break;
    }
    const std::size_t remaining = vocalBuffer.size();
    lock.unlock();

    PLOGD << "Get data from output buffer: " << (result.dimension() == 0 ? 0 : result.shape(result.dimension() - 1));
    PLOGD << "Output buffer size: " << remaining;
    outputCondition.notify_one();
    return result;
}

std::size_t InferenceFlow::retrieveData(std::size_t count, float* const* vocal, float* const* instrumental)
{
    // A wait for a nearly full queue might never end: the worker adds whole blocks and stops when the
    // next one does not fit. Half the queue it always reaches; the caller fetches the rest next time.
    count = std::min(count, vocalBuffer.capacity() / 2);
    PLOGD << "Wait to get data from output buffer: " << count;
    std::unique_lock<std::mutex> lock(outputMutex);
    outputCondition.wait(lock, [&] {
        return (vocalBuffer.size() != 0 && vocalBuffer.size() >= count) || stopRequested;
    });
    const std::size_t vocalSize = vocalBuffer.size();
    const std::size_t instrumentalSize = instrumentalBuffer.size();
    if (vocalSize != instrumentalSize)
    {
        PLOGE << "Sizes for output stems should be the same: " << vocalSize << " vs " << instrumentalSize;
    }
    const std::size_t taken = std::min(vocalSize, instrumentalSize);
    if (taken == 0)
        return 0;
    vocalBuffer.getInto(taken, 0, vocal);
    instrumentalBuffer.getInto(taken, 0, instrumental);
    lock.unlock();
    PLOGD << "Get data from output buffer: " << taken;
    outputCondition.notify_one();
    return taken;
}

std::size_t InferenceFlow::outputCapacity() const
{
    return vocalBuffer.capacity();
}

void InferenceFlow::workFunction()
{
    try
    {
        while (!stopRequested)
            runCycle();
    }
    catch (const std::exception& e)
    {
        // Nothing may escape a thread; stopping also releases an audio thread waiting in
        // sendData or retrieveData instead of leaving it blocked on a dead worker.
        PLOGE << "[WORKER] Stopped after an error: " << e.what();
        stopWorker();
    }
    catch (...)
    {
        PLOGE << "[WORKER] Stopped after an unknown error";
        stopWorker();
    }
}

void InferenceFlow::runCycle()
{
    PLOGI << "Start cycle";
    PLOGI << "[WORKER] Wait for input data";
    bool inputEnded = false;
    xt::xarray<float> chunk = takeInputChunk(inputEnded);
    if (stopRequested)
        return;

    appendModelInput(std::move(chunk), inputEnded);
    // The end only counts once the tail padding is in; until then the stream is treated as running.
    const bool endOfInput = tailPadded;
    if (endOfInput && modelSamplesIn == 0)
    {
        finishOutput();
        return;
    }
    if (!endOfInput && modelInputBuffer.size() < 2 * config.fftSize)
        return;

    const std::size_t need = preProcessor->needData();
    xt::xarray<float> segment;
    if (endOfInput && modelInputBuffer.size() <= need)
    {
        segment = xt::cast<float>(modelInputBuffer.flush());
    }
    else
    {
        const std::size_t size = modelInputBuffer.size();
        const std::size_t avail = size - size % config.hopSize;
        const std::size_t wanted = need - (firstOutput ? config.fftSize : 0);
        segment = xt::cast<float>(modelInputBuffer.get(std::min(wanted, avail), config.fftSize));
    }
    const bool isLast = endOfInput && modelInputBuffer.size() == 0;
    const std::size_t segmentLength = columns(segment);
    PLOGI << "[WORKER] Run preprocessing on data: " << segmentLength;

    xt::xarray<float> x;
    if (firstOutput)
        x = segment;
    else if (segmentLength > config.hopSize)
        x = xt::view(segment, xt::all(), xt::range(config.hopSize, segmentLength));
    else
        x = noSamples();
    xt::xarray<float> spectra = preProcessor->put(std::move(x), isLast);
    const std::size_t produced = postProcessData(std::move(spectra), segment);
    PLOGI << "Finish cycle: input " << segmentLength << " / output " << produced;

    if (isLast)
        finishOutput();
}

xt::xarray<float> InferenceFlow::takeInputChunk(bool& endOfInput)
{
    // A real-time caller waits for output once it has sent the latency, so the worker must wake well
    // before that: below about 20 kHz the fixed fill would not arrive until the caller had sent more
    // than the latency, and caller and worker would wait for each other forever.
    const std::size_t threshold =
        std::min({wakeUpFrames * config.fftSize, inputBuffer.capacity(), std::max<std::size_t>(latencySamples() / 2, 1)});
    std::unique_lock<std::mutex> lock(inputMutex);
    inputCondition.wait(lock, [&] {
        return (inputBuffer.size() != 0 && inputBuffer.size() >= threshold) || inputFinished || stopRequested;
    });
    if (stopRequested)
        return noSamples();
    const bool finished = inputFinished;
    if (finished)
    {
        PLOGI << "Input finished: input length: " << inputBuffer.size();
    }

    // Room is kept for what this cycle may add on top of the resampled chunk: the reflect padding of
    // the very first input, and at the end the resampler's tail and the silence that completes the hop grid.
    // The resampler may also return samples it held back from earlier chunks (up to its tail), so
    // filling the queue to the brim with a chunk's nominal length would overflow it.
    std::size_t reserve = (firstInput ? config.fftSize : 0) + resamplerTail;
    if (finished && !tailPadded)
        reserve += resamplerTail + config.fftSize + config.hopSize;
    const std::size_t free = modelInputBuffer.capacity() - modelInputBuffer.size();
    const double room = free > reserve ? static_cast<double>(free - reserve) : 0.0;
    const std::size_t take = static_cast<std::size_t>(
        std::min(room * hostSampleRate * (1.0 / static_cast<double>(config.sampleRate)),
                 static_cast<double>(inputBuffer.size())));

    const std::size_t width = inputChunk.shape(1);
    if (take > width)
        throw std::logic_error("[WORKER] Input chunk larger than its buffer");
    float* rows[channelCount] = {inputChunk.data(), inputChunk.data() + width};
    if (take > 0)
        inputBuffer.getInto(take, 0, rows);
    endOfInput = finished && inputBuffer.size() == 0;
    lock.unlock();
    inputCondition.notify_one();

    hostSamplesIn += take;
    PLOGI << "[WORKER] Get input data: " << take;
    xt::xarray<float> chunk = xt::xarray<float>::from_shape({channelCount, take});
    for (std::size_t c = 0; c < channelCount; ++c)
        std::copy(rows[c], rows[c] + take, chunk.data() + c * take);
    return chunk;
}

void InferenceFlow::appendModelInput(xt::xarray<float> chunk, bool endOfInput)
{
    xt::xarray<float> resampled = columns(chunk) > 0 ? inputResampler.resample(chunk) : noSamples();
    if (endOfInput && !tailPadded)
    {
        const xt::xarray<float> tail = inputResampler.flush();
        if (columns(tail) > 0)
            resampled = xt::concatenate(xt::xtuple(resampled, tail), 1);
    }

    const std::size_t length = columns(resampled);
    if (length > 0)
    {
        modelSamplesIn += length;
        if (firstInput)
        {
            resampled = reflectPadFront(resampled, config.fftSize);
            firstInput = false;
        }
        modelInputBuffer.add(xt::cast<double>(resampled));
    }

    if (endOfInput && !tailPadded && modelSamplesIn > 0)
    {
        // Segments start on multiples of hopSize counted from the padded stream's start. Silence up to
        // a hop boundary keeps the last segment on that grid (so its frames overlap-add with the frames
        // before it), and fftSize - hopSize more of it gives the last real samples their full set of
        // overlapping frames. The stems are cut back to the real length when delivered.
        const std::size_t streamLength = config.fftSize + modelSamplesIn;
        const std::size_t covered = streamLength + config.fftSize - config.hopSize;
        const std::size_t padded = (covered + config.hopSize - 1) / config.hopSize * config.hopSize;
        modelInputBuffer.add(xt::zeros<double>({channelCount, padded - streamLength}));
    }
    if (endOfInput)
        tailPadded = true;
}

std::size_t InferenceFlow::postProcessData(xt::xarray<float> spectra, const xt::xarray<float>& segment)
{
    const std::size_t fftSize = config.fftSize;
    xt::xarray<float> vocalStage = xt::zeros<float>({channelCount, fftSize});
    xt::xarray<float> instrumentalStage = xt::zeros<float>({channelCount, fftSize});
    const std::size_t n = spectra.dimension() == 0 ? 0 : spectra.shape(1);
    PLOGI << "[WORKER] Run postprocessing on data: " << n;
    if (n == 0)
        return 0;

    std::size_t produced = 0;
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
        // Vocal sample j of a cycle belongs to segment sample j of the same cycle.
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
                if (real > 0 &&
                    !deliverStems(vocalResampler.resample(firstColumns(vocalStage, real)),
                                  instrumentalResampler.resample(firstColumns(instrumentalStage, real)), produced))
                    return produced;
            }
            stagePos = 0;
        }
    }
    return produced;
}

bool InferenceFlow::deliverStems(xt::xarray<float> vocal, xt::xarray<float> instrumental, std::size_t& produced)
{
    // The output never runs longer than the input; only the resamplers' rounding at the very end can reach this.
    const std::size_t length =
        std::min({columns(vocal), columns(instrumental), hostSamplesIn - std::min(hostSamplesIn, hostSamplesOut)});
    if (length == 0)
        return true;
    std::unique_lock<std::mutex> lock(outputMutex);
    outputCondition.wait(lock, [&] {
        return vocalBuffer.capacity() - vocalBuffer.size() >= length || stopRequested;
    });
    if (stopRequested)
        return false;
    // Straight from the stems into the queues: the audio thread may be waiting for this lock.
    const auto widen = [](float v) { return double(v); };
    const std::size_t vocalWidth = columns(vocal), instrumentalWidth = columns(instrumental);
    const float* vocalRows[channelCount] = {vocal.data(), vocal.data() + vocalWidth};
    const float* instrumentalRows[channelCount] = {instrumental.data(), instrumental.data() + instrumentalWidth};
    vocalBuffer.add(vocalRows, length, widen);
    instrumentalBuffer.add(instrumentalRows, length, widen);
    hostSamplesOut += length;
    produced += length;
    PLOGD << "[WORKER] Add output data: vocal " << length << " instr " << length;
    PLOGD << "[WORKER] Output buffer size: " << vocalBuffer.size();
    outputCondition.notify_one();
    return true;
}

void InferenceFlow::finishOutput()
{
    // The output resamplers still hold the last few milliseconds of both stems.
    std::size_t produced = 0;
    xt::xarray<float> vocalTail = vocalResampler.flush();
    xt::xarray<float> instrumentalTail = instrumentalResampler.flush();
    if (columns(vocalTail) > 0 && columns(instrumentalTail) > 0)
        deliverStems(std::move(vocalTail), std::move(instrumentalTail), produced);
    PLOGI << "[WORKER] Output finished: " << hostSamplesOut << " samples per stem";
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        stopRequested = true;
    }
    outputCondition.notify_all();
}
