#include "engine/InferenceFlow.h"

#include <plog/Log.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace
{
constexpr std::size_t channelCount = separatorChannels;
// Largest slice of input the worker takes at once, in seconds at the host rate.
constexpr double largestTakeSeconds = 10.0;

xt::xarray<float> emptyResult()
{
    return xt::xarray<float>(0.0f);
}

xt::xarray<float> noSamples()
{
    return xt::xarray<float>::from_shape({channelCount, 0});
}
} // namespace

InferenceFlow::InferenceFlow(double hostSampleRate_, std::shared_ptr<IInference> inference, ModelConfig config_,
                             std::size_t framesPerRun)
    : config(config_),
      hostSampleRate(hostSampleRate_),
      inputBuffer(channelCount, 0),
      vocalBuffer(channelCount, 0),
      instrumentalBuffer(channelCount, 0),
      pipeline(hostSampleRate_, std::move(inference), config_, framesPerRun),
      latency(pipeline.latencySamples())
{
    const auto outputCapacity = static_cast<std::size_t>(hostSampleRate * 10.0);
    const double modelBlock = static_cast<double>(config.fftSize) * hostSampleRate / static_cast<double>(config.sampleRate);
    // The pipeline delivers one resampled staging block (plus a resampler's catch-up) at a time.
    if (outputCapacity < static_cast<std::size_t>(std::ceil(modelBlock)) + 8192)
        throw std::invalid_argument("InferenceFlow: host sample rate too low for the output queues");
    vocalBuffer = BufferAggregator(channelCount, outputCapacity);
    instrumentalBuffer = BufferAggregator(channelCount, outputCapacity);
    inputBuffer = BufferAggregator(channelCount, 4 * latency);
    const auto largestTake = static_cast<std::size_t>(hostSampleRate * largestTakeSeconds);
    inputChunk = xt::xtensor<float, 2>::from_shape({channelCount, std::max<std::size_t>(1, std::min(inputBuffer.capacity(), largestTake))});
    toOutputQueues = [this](const float* const* vocal, const float* const* instrumental, std::size_t n) {
        return deliverStems(vocal, instrumental, n);
    };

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
    return latency;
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
    const xt::xarray<float> chunk = takeInputChunk(inputEnded);
    if (stopRequested)
        return;
    if (!pipeline.push(chunk, toOutputQueues))
        return;
    if (inputEnded)
    {
        pipeline.finish(toOutputQueues);
        finishOutput();
    }
}

xt::xarray<float> InferenceFlow::takeInputChunk(bool& endOfInput)
{
    // Waking for less than a network run would only cost wake-ups. A real-time caller waits for output
    // once it has sent the latency, so the worker must also wake well before that: at low rates a run's
    // worth could otherwise arrive only after the caller had started waiting, and both would wait forever.
    const std::size_t threshold = std::min(
        {pipeline.hostSamplesPerRun(), inputBuffer.capacity(), std::max<std::size_t>(latency / 2, 1)});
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

    const std::size_t width = inputChunk.shape(1);
    const std::size_t take = std::min(inputBuffer.size(), width);
    float* rows[channelCount] = {inputChunk.data(), inputChunk.data() + width};
    if (take > 0)
        inputBuffer.getInto(take, 0, rows);
    endOfInput = finished && inputBuffer.size() == 0;
    lock.unlock();
    inputCondition.notify_one();

    PLOGI << "[WORKER] Get input data: " << take;
    xt::xarray<float> chunk = xt::xarray<float>::from_shape({channelCount, take});
    for (std::size_t c = 0; c < channelCount; ++c)
        std::copy(rows[c], rows[c] + take, chunk.data() + c * take);
    return chunk;
}

bool InferenceFlow::deliverStems(const float* const* vocal, const float* const* instrumental, std::size_t n)
{
    std::unique_lock<std::mutex> lock(outputMutex);
    outputCondition.wait(lock, [&] { return vocalBuffer.capacity() - vocalBuffer.size() >= n || stopRequested; });
    if (stopRequested)
        return false;
    // Straight from the stems into the queues: the audio thread may be waiting for this lock.
    const auto widen = [](float v) { return double(v); };
    vocalBuffer.add(vocal, n, widen);
    instrumentalBuffer.add(instrumental, n, widen);
    PLOGD << "[WORKER] Add output data: vocal " << n << " instr " << n;
    PLOGD << "[WORKER] Output buffer size: " << vocalBuffer.size();
    outputCondition.notify_one();
    return true;
}

void InferenceFlow::finishOutput()
{
    PLOGI << "[WORKER] Output finished: " << pipeline.samplesDelivered() << " samples per stem";
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        stopRequested = true;
    }
    outputCondition.notify_all();
}
