#include "engine/InferenceFlow.h"

#include <plog/Log.h>
#include <xtensor/xview.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace
{
constexpr std::size_t channelCount = separatorChannels;
constexpr std::size_t stemChannels = 2 * channelCount;
// Largest slice of input the worker takes at once, in seconds at the host rate.
constexpr double largestTakeSeconds = 10.0;
constexpr double outputSeconds = 10.0;
// Input the ring holds, in latencies: what piles up while the worker is held up before the engine
// can no longer keep its grid.
constexpr std::size_t inputLatencies = 4;
// How long the worker sleeps when there is nothing to do; the real-time side never wakes it.
constexpr auto pollInterval = std::chrono::milliseconds(2);

// Nice steps the worker runs below the thread that built it.
constexpr const char* workerThreadName = "marlune-worker";
std::atomic<int> workerNiceSteps{2};

/**
 * Puts the calling worker below the host's audio thread: never real-time (a thread inherits a
 * real-time policy from a host thread that builds the engine), and a few nice steps below its
 * creator, so a host whose audio thread runs at normal priority still gets the core first. Not so far
 * below that a busy machine starves it: it must still finish a run well within the audio it covers.
 */
void lowerWorkerPriority()
{
#if defined(__linux__)
    pthread_setname_np(pthread_self(), workerThreadName); // so a profiler or a debugger can tell it apart
    int policy = SCHED_OTHER;
    sched_param parameters{};
    if (pthread_getschedparam(pthread_self(), &policy, &parameters) == 0 && policy != SCHED_OTHER &&
        policy != SCHED_BATCH && policy != SCHED_IDLE)
    {
        parameters.sched_priority = 0;
        if (pthread_setschedparam(pthread_self(), SCHED_OTHER, &parameters) != 0)
        {
            PLOGW << "[WORKER] Could not leave the real-time policy it inherited";
        }
    }
    const int steps = workerNiceSteps.load(std::memory_order_relaxed);
    if (steps <= 0)
        return;
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, thread);
    if (errno == 0)
        ::setpriority(PRIO_PROCESS, thread, std::min(nice + steps, 19));
#endif
}

/** The engine's network, run only when the process's scheduler gives it a turn. */
class ScheduledNetwork final : public IInference
{
public:
    using DueTime = std::function<RunScheduler::Clock::time_point()>;

    ScheduledNetwork(std::shared_ptr<IInference> network, std::shared_ptr<RunScheduler> scheduler, DueTime due,
                     const std::atomic<bool>& stop)
        : network(std::move(network)), scheduler(std::move(scheduler)), due(std::move(due)), stop(stop)
    {
    }

    bool run(const float* input, float* output, const Shape& shape) override
    {
        const auto turn = scheduler->waitForTurn(due(), stop);
        return network->run(input, output, shape);
    }

private:
    std::shared_ptr<IInference> network;
    std::shared_ptr<RunScheduler> scheduler;
    DueTime due;
    const std::atomic<bool>& stop;
};

xt::xarray<float> emptyResult()
{
    return xt::xarray<float>(0.0f);
}

std::size_t outputCapacityFor(double hostSampleRate, const ModelConfig& config)
{
    const auto capacity = static_cast<std::size_t>(hostSampleRate * outputSeconds);
    const double modelBlock = static_cast<double>(config.fftSize) * hostSampleRate / static_cast<double>(config.sampleRate);
    // The pipeline delivers one resampled staging block (plus a resampler's catch-up) at a time.
    if (capacity < static_cast<std::size_t>(std::ceil(modelBlock)) + 8192)
        throw std::invalid_argument("InferenceFlow: host sample rate too low for the output ring");
    return capacity;
}
} // namespace

InferenceFlow::InferenceFlow(double hostSampleRate_, std::shared_ptr<IInference> inference, ModelConfig config_,
                             std::size_t framesPerRun, std::shared_ptr<EngineHealth> health, std::size_t playedLatency)
    : config(config_),
      hostSampleRate(hostSampleRate_),
      healthReport(health ? std::move(health) : std::make_shared<EngineHealth>()),
      pipeline(hostSampleRate_,
               inference ? std::make_shared<ScheduledNetwork>(std::move(inference), processRunScheduler(),
                                                              [this] { return stemsDue(); }, stopRequested)
                         : nullptr,
               config_, framesPerRun),
      latency(pipeline.latencySamples()),
      dueLatency(playedLatency > 0 ? playedLatency : latency),
      inputRing(channelCount, inputLatencies * std::max<std::size_t>(1, latency)),
      stemRing(stemChannels, outputCapacityFor(hostSampleRate_, config_)),
      // The worker takes input a hop at a time, so every grid step runs as soon as its input is in:
      // a caller that plays little more than the engine's own delay behind the input still gets its stems.
      wakeThreshold(std::max<std::size_t>(
          1, static_cast<std::size_t>(std::ceil(double(config_.hopSize) * hostSampleRate_ / double(config_.sampleRate)))))
{
    const auto largestTake = static_cast<std::size_t>(hostSampleRate * largestTakeSeconds);
    inputChunk = xt::xtensor<float, 2>::from_shape(
        {channelCount, std::max<std::size_t>(1, std::min(inputRing.capacity(), largestTake))});
    toStemRing = [this](const float* const* vocal, const float* const* instrumental, std::size_t n) {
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

std::size_t InferenceFlow::latencySamples() const
{
    return latency;
}

std::size_t InferenceFlow::outputCapacity() const
{
    return stemRing.capacity();
}

bool InferenceFlow::ended() const
{
    return stopRequested.load(std::memory_order_acquire) || outputFinished.load(std::memory_order_acquire);
}

// ---- input side -------------------------------------------------------------------------------

bool InferenceFlow::pushInput(const float* const* rows, std::size_t n)
{
    if (inputFinished.load(std::memory_order_relaxed) || inputOverflowed.load(std::memory_order_relaxed))
        return false;
    if (inputRing.writable() < n)
    {
        // Dropping input would shift every later stem against its input: the worker stops instead.
        inputOverflowed.store(true, std::memory_order_release);
        return false;
    }
    inputRing.write(rows, n);
    samplesReceived.store(samplesReceived.load(std::memory_order_relaxed) + n, std::memory_order_release);
    return true;
}

void InferenceFlow::sendData(const float* const* rows, std::size_t n)
{
    // A block larger than the whole ring would never find room, so it goes in ring-sized pieces.
    std::size_t offset = 0;
    while (offset < n)
    {
        if (inputFinished.load(std::memory_order_relaxed) || ended())
            return;
        const std::size_t piece = std::min(n - offset, inputRing.writable());
        if (piece == 0)
        {
            wakeWorker();
            std::unique_lock<std::mutex> lock(stemMutex);
            stemCondition.wait_for(lock, pollInterval);
            continue;
        }
        const float* pieceRows[channelCount] = {rows[0] + offset, rows[1] + offset};
        inputRing.write(pieceRows, piece);
        samplesReceived.store(samplesReceived.load(std::memory_order_relaxed) + piece, std::memory_order_release);
        offset += piece;
    }
    wakeWorker();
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

void InferenceFlow::sendEOF()
{
    PLOGI << "Send EOF";
    inputFinished.store(true, std::memory_order_release);
    wakeWorker();
}

// ---- output side ------------------------------------------------------------------------------

std::size_t InferenceFlow::stemsReady()
{
    // Stems of positions already passed without them are dropped as they arrive.
    if (owedPositions > 0)
    {
        const std::size_t dropped = std::min(owedPositions, stemRing.readable());
        stemRing.discard(dropped);
        owedPositions -= dropped;
        if (owedPositions > 0)
            return 0;
    }
    return stemRing.readable();
}

std::size_t InferenceFlow::takeStems(std::size_t n, float* const* vocal, float* const* instrumental)
{
    const std::size_t ready = std::min(stemsReady(), n);
    float* rows[stemChannels] = {vocal[0], vocal[1], instrumental[0], instrumental[1]};
    stemRing.read(rows, ready);
    const std::size_t missed = n - ready;
    if (missed > 0)
    {
        owedPositions += missed;
        healthReport->countMissed(missed, !missing || ready > 0);
    }
    missing = missed > 0;
    return ready;
}

bool InferenceFlow::waitForStems(std::size_t n)
{
    n = std::min(n, stemRing.capacity());
    std::unique_lock<std::mutex> lock(stemMutex);
    while (stemsReady() < n && !ended())
        stemCondition.wait_for(lock, pollInterval);
    return stemsReady() >= n;
}

xt::xarray<float> InferenceFlow::retrieveData(std::size_t count, OutputType type, bool takeAll)
{
    // A wait for a nearly full ring might never end: the worker adds whole blocks and waits when the
    // next one does not fit. Half the ring it always reaches; the caller takes the rest next time.
    waitForStems(std::max<std::size_t>(1, std::min(count, stemRing.capacity() / 2)));
    const std::size_t ready = stemsReady();
    const std::size_t m = (takeAll || count == 0) ? ready : std::min(count, ready);
    if (m == 0)
        return emptyResult();

    xt::xarray<float> both = xt::xarray<float>::from_shape({std::size_t(2), channelCount, m});
    float* rows[stemChannels] = {both.data(), both.data() + m, both.data() + 2 * m, both.data() + 3 * m};
    stemRing.read(rows, m);
    wakeWorker();
    if (type == Both)
        return both;
    // Both stems are consumed whichever one is returned, so they stay in step.
    return xt::xarray<float>(xt::view(both, type == Vocals ? 0 : 1));
}

// ---- worker -----------------------------------------------------------------------------------

void setWorkerNiceSteps(int steps)
{
    workerNiceSteps.store(steps, std::memory_order_relaxed);
}

void InferenceFlow::workFunction()
{
    lowerWorkerPriority();
    try
    {
        while (!stopRequested.load(std::memory_order_acquire) && runCycle())
        {
        }
    }
    catch (const std::exception& e)
    {
        // Nothing may escape a thread. Ending the output also releases a caller waiting for stems.
        fail(e.what());
    }
    catch (...)
    {
        fail("unknown error");
    }
    logUnderruns();
}

void InferenceFlow::checkInputKeptUp() const
{
    if (inputOverflowed.load(std::memory_order_acquire))
        throw std::runtime_error("the separation fell more than " +
                                 std::to_string(inputRing.capacity() / static_cast<std::size_t>(hostSampleRate)) +
                                 " s behind the input and cannot stay aligned");
}

bool InferenceFlow::runCycle()
{
    logUnderruns();
    checkInputKeptUp();
    // The end flag is read before the ring: once it is seen, every sample sent before it is readable.
    const bool finished = inputFinished.load(std::memory_order_acquire);
    const std::size_t available = inputRing.readable();
    if (!finished && available < wakeThreshold)
    {
        waitAWhile();
        return true;
    }
    if (available > 0 && !pipeline.push(takeInput(available), toStemRing))
        return false;
    if (finished && inputRing.readable() == 0)
    {
        if (pipeline.finish(toStemRing))
        {
            PLOGI << "[WORKER] Output finished: " << pipeline.samplesDelivered() << " samples per stem";
            outputFinished.store(true, std::memory_order_release);
            notifyStemWaiters();
        }
        return false;
    }
    return true;
}

xt::xarray<float> InferenceFlow::takeInput(std::size_t available)
{
    const std::size_t width = inputChunk.shape(1);
    const std::size_t take = std::min(available, width);
    float* rows[channelCount] = {inputChunk.data(), inputChunk.data() + width};
    inputRing.read(rows, take);
    PLOGD << "[WORKER] Get input data: " << take;
    xt::xarray<float> chunk = xt::xarray<float>::from_shape({channelCount, take});
    for (std::size_t c = 0; c < channelCount; ++c)
        std::copy(rows[c], rows[c] + take, chunk.data() + c * take);
    return chunk;
}

bool InferenceFlow::deliverStems(const float* const* vocal, const float* const* instrumental, std::size_t n)
{
    while (stemRing.writable() < n)
    {
        if (stopRequested.load(std::memory_order_acquire))
            return false;
        checkInputKeptUp();
        waitAWhile();
    }
    const float* rows[stemChannels] = {vocal[0], vocal[1], instrumental[0], instrumental[1]};
    stemRing.write(rows, n);
    notifyStemWaiters();
    return true;
}

/** When the stems of the next network run will be played: the next stem sample is due once the input
    is the played latency ahead of it. A real-time engine's runs fall due about its latency's margin
    from now (Low, Live) or seconds later (Standard); an offline render's are due at once. */
RunScheduler::Clock::time_point InferenceFlow::stemsDue() const
{
    const double received = double(samplesReceived.load(std::memory_order_acquire));
    const double ahead = (double(pipeline.samplesDelivered()) + double(dueLatency) - received) / hostSampleRate;
    return RunScheduler::Clock::now() +
           std::chrono::duration_cast<RunScheduler::Clock::duration>(std::chrono::duration<double>(ahead));
}

void InferenceFlow::fail(const std::string& message)
{
    PLOGE << "[WORKER] Separation stopped: " << message;
    healthReport->reportFailure(message);
    stopRequested.store(true, std::memory_order_release);
    notifyStemWaiters();
}

void InferenceFlow::logUnderruns()
{
    const std::size_t underruns = healthReport->underruns();
    if (underruns == underrunsLogged)
        return;
    underrunsLogged = underruns;
    PLOGW << "[WORKER] Separated audio was late: " << underruns << " stretches, "
          << healthReport->missedSamples() << " samples played unseparated so far";
}

// ---- waking -----------------------------------------------------------------------------------

void InferenceFlow::stopWorker()
{
    stopRequested.store(true, std::memory_order_release);
    wakeWorker();
    notifyStemWaiters();
}

void InferenceFlow::wakeWorker()
{
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        wakeRequested = true;
    }
    wakeCondition.notify_one();
}

void InferenceFlow::waitAWhile()
{
    std::unique_lock<std::mutex> lock(wakeMutex);
    wakeCondition.wait_for(lock, pollInterval, [&] { return wakeRequested || stopRequested.load(); });
    wakeRequested = false;
}

void InferenceFlow::notifyStemWaiters()
{
    // Taking the mutex orders this wake-up after a waiter's test of the ring, so it cannot be lost.
    {
        std::lock_guard<std::mutex> lock(stemMutex);
    }
    stemCondition.notify_all();
}
