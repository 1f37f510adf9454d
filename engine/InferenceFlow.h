#pragma once

#include "engine/EngineHealth.h"
#include "engine/RunScheduler.h"
#include "engine/SampleRing.h"
#include "engine/SeparationPipeline.h"
#include "inference/IInference.h"
#include "inference/ModelConfig.h"

#include <xtensor/xarray.hpp>
#include <xtensor/xtensor.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

/** Nice steps below the thread that builds an engine at which engines built from now on run their
    workers: 2 unless changed; 0 runs them level with it (to measure what that costs an audio thread).
    The worker never keeps a real-time policy it inherits. */
void setWorkerNiceSteps(int steps);

/**
 * Streaming separation engine: stereo host-rate audio goes in, a worker thread drives a
 * SeparationPipeline with it (resampling, network, inverse STFT), and the vocal and instrumental
 * stems come out. Delivered sample t of either stem belongs to input sample t at every host rate;
 * a real-time caller delays its output by latencySamples(), by which time the stems are buffered
 * ahead. The network runs on a fixed grid of frames, so the stems depend on the input alone, never
 * on block sizes or on when the worker wakes.
 *
 * Input and stems travel through lock-free single-producer/single-consumer rings. The real-time
 * calls (pushInput, stemsReady, takeStems) never wait, lock or allocate: when stems are late the
 * caller learns it and plays something else, and the positions it passed stay counted, so later
 * stems come out aligned again. The waiting calls (sendData, waitForStems, retrieveData) are for
 * offline rendering, tools and tests. One thread feeds the input and one takes the stems (the same
 * audio thread, in a plug-in); construction, latencySamples and destruction belong to another.
 *
 * Every network run waits for its turn from the process's RunScheduler, due when the stems it makes
 * will be played: many engines in one process take the cores in the order their listeners need them.
 */
class InferenceFlow
{
public:
    enum OutputType
    {
        Vocals = 0,
        Instrumental = 1,
        Both = 2
    };

    /** Builds every stage and starts the worker; the network takes framesPerRun new frames per run.
        Failures and late stems are reported to `health` (a private one when none is given).
        playedLatency is how far behind its input a real-time caller plays the stems, if not
        latencySamples(): it tells when each run's stems fall due. Throws on invalid configuration. */
    InferenceFlow(double hostSampleRate, std::shared_ptr<IInference> inference, ModelConfig config,
                  std::size_t framesPerRun = realtimeFramesPerRun, std::shared_ptr<EngineHealth> health = nullptr,
                  std::size_t playedLatency = 0);

    /** Stops the worker (waking it wherever it waits) and joins it. */
    ~InferenceFlow();

    InferenceFlow(const InferenceFlow&) = delete;
    InferenceFlow& operator=(const InferenceFlow&) = delete;

    /** Input the network needs before its first full segment, in host samples. */
    std::size_t latencySamples() const;

    /** Real time: appends n samples of rows[0] and rows[1] without waiting. When they do not fit the
        engine has fallen too far behind to keep its grid: it stops with a failure and false is returned. */
    bool pushInput(const float* const* rows, std::size_t n);

    /** As pushInput, but waits for room (an offline render may wait). Dropped after end of input. */
    void sendData(const float* const* rows, std::size_t n);

    /** Appends a {2, n} block, waiting for room. Blocks of another shape are dropped with an error. */
    void sendData(xt::xarray<float> block);

    /** Announces the end of the input; the worker drains everything it holds and then stops. */
    void sendEOF();

    /** Real time: stem samples ready for the next output positions. */
    std::size_t stemsReady();

    /**
     * Real time: the stems of the next n output positions. As many as are ready (the returned count,
     * at most n) are moved into vocal[c] and instrumental[c], c = 0, 1; the positions after them are
     * counted as missed, and their stems are dropped when they arrive, so the stems that follow stay
     * aligned with their positions.
     */
    std::size_t takeStems(std::size_t n, float* const* vocal, float* const* instrumental);

    /** Offline: waits until n stem samples are ready or the engine has ended. True when they are ready. */
    bool waitForStems(std::size_t n);

    /**
     * Waits until count samples of each stem are ready (any, for count 0) and takes them (everything
     * ready when takeAll is set or count is 0). Returns {2, m} for Vocals/Instrumental, {2, 2, m}
     * (vocal first) for Both, and a 0-dimensional array once the engine has ended with nothing left.
     */
    xt::xarray<float> retrieveData(std::size_t count, OutputType type, bool takeAll);

    /** Samples per stem the output ring holds at most (10 s at the host rate). */
    std::size_t outputCapacity() const;

    /** Where late stems and failures are reported. */
    const EngineHealth& health() const { return *healthReport; }

private:
    void workFunction();
    bool runCycle();
    xt::xarray<float> takeInput(std::size_t available);
    bool deliverStems(const float* const* vocal, const float* const* instrumental, std::size_t n);
    bool ended() const;
    void checkInputKeptUp() const;
    void fail(const std::string& message);
    void stopWorker();
    void wakeWorker();
    void waitAWhile();
    void notifyStemWaiters();
    void logUnderruns();
    RunScheduler::Clock::time_point stemsDue() const;

    ModelConfig config;
    double hostSampleRate;
    std::shared_ptr<EngineHealth> healthReport;

    SeparationPipeline pipeline; // built first: it validates the settings; worker-only once the worker runs
    std::size_t latency;         // read before the first segment changes what the pipeline needs
    std::size_t dueLatency;      // how far behind the input the caller plays the stems
    SampleRing inputRing;
    SampleRing stemRing; // vocal left, vocal right, instrumental left, instrumental right

    // The worker sleeps on wakeCondition with a short timeout, so the real-time side never has to
    // notify it; the waiting calls do, so offline renders do not wait out the timeout.
    std::mutex wakeMutex;
    std::condition_variable wakeCondition;
    bool wakeRequested = false;
    std::mutex stemMutex;
    std::condition_variable stemCondition;

    std::atomic<std::uint64_t> samplesReceived{0}; // written by the input side only
    std::atomic<bool> inputFinished{false};
    std::atomic<bool> inputOverflowed{false};
    std::atomic<bool> outputFinished{false};
    std::atomic<bool> stopRequested{false};

    // Consumer side only.
    std::size_t owedPositions = 0; // positions passed without stems whose stems are still to come
    bool missing = false;          // the last position taken had no stems

    std::size_t wakeThreshold;
    std::size_t underrunsLogged = 0;
    StemSink toStemRing;
    xt::xtensor<float, 2> inputChunk; // what the worker takes from the input ring lands here first

    std::thread worker; // last: it starts running once everything above is built
};
