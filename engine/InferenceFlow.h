#pragma once

#include "engine/BufferAggregator.h"
#include "inference/ModelConfig.h"
#include "engine/SeparationPipeline.h"
#include "inference/IInference.h"

#include <xtensor/xarray.hpp>
#include <xtensor/xtensor.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

/**
 * Streaming separation engine: stereo host-rate audio goes in with sendData, a worker
 * thread drives a SeparationPipeline with it (resampling, network, inverse STFT), and the
 * vocal and instrumental stems come out with retrieveData. Delivered sample t of either stem
 * belongs to input sample t at every host rate (the resamplers compensate their own filter
 * delay); a real-time caller delays its output by latencySamples(), by which time the stems
 * are buffered ahead. The network runs on a fixed grid of frames, so the stems depend on the
 * input alone, never on block sizes or on when the worker wakes.
 * After sendEOF every input sample comes out once and retrieveData then reports the end.
 * sendData and retrieveData are meant for one (audio) thread; construction, latencySamples
 * and destruction for another (control) thread.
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
        Throws on invalid configuration. */
    InferenceFlow(double hostSampleRate, std::shared_ptr<IInference> inference, ModelConfig config,
                  std::size_t framesPerRun = realtimeFramesPerRun);

    /** Stops the worker (waking it wherever it waits) and joins it. */
    ~InferenceFlow();

    InferenceFlow(const InferenceFlow&) = delete;
    InferenceFlow& operator=(const InferenceFlow&) = delete;

    /** Input the network needs before its first full segment, in host samples. Call before any sendData. */
    std::size_t latencySamples() const;

    /** Appends a {2, n} host-rate block; waits while the input queue is full. Dropped after end of input. */
    void sendData(xt::xarray<float> block);

    /** As above for n samples of each of the two channels rows[0] and rows[1]; allocates nothing,
        so the audio thread can call it with the host's own buffers. */
    void sendData(const float* const* rows, std::size_t n);

    /** Announces the end of the input; the worker drains everything it holds and then stops. */
    void sendEOF();

    /**
     * Waits until count samples of each stem are buffered and removes them (everything buffered
     * when takeAll is set or count is 0). Returns {2, m} for Vocals/Instrumental, {2, 2, m}
     * (vocal first) for Both, and a 0-dimensional array once the engine has stopped with nothing left.
     */
    xt::xarray<float> retrieveData(std::size_t count, OutputType type, bool takeAll);

    /**
     * As retrieveData(count, Both, true), but copies everything buffered (at most outputCapacity()
     * samples; count is capped to half of that) into the caller's rows: vocal[c] and instrumental[c]
     * for channels c = 0, 1. Returns the samples copied per row, 0 once the engine has stopped with
     * nothing left. Allocates nothing, so the audio thread can fill caches it owns.
     */
    std::size_t retrieveData(std::size_t count, float* const* vocal, float* const* instrumental);

    /** Samples per stem the output queues hold at most (10 s at the host rate). */
    std::size_t outputCapacity() const;

private:
    void workFunction();
    void runCycle();
    xt::xarray<float> takeInputChunk(bool& endOfInput);
    bool deliverStems(const float* const* vocal, const float* const* instrumental, std::size_t n);
    void finishOutput();
    void stopWorker();

    ModelConfig config;
    std::thread worker;
    double hostSampleRate;

    std::mutex inputMutex;
    std::mutex outputMutex;
    std::condition_variable inputCondition;
    std::condition_variable outputCondition;
    std::atomic<bool> inputFinished{false};
    std::atomic<bool> stopRequested{false};

    BufferAggregator inputBuffer;
    BufferAggregator vocalBuffer;
    BufferAggregator instrumentalBuffer;

    SeparationPipeline pipeline; // worker-only once the worker runs
    std::size_t latency;         // read before the first segment changes what the pipeline needs
    StemSink toOutputQueues;
    // What the worker takes from the input queue lands here first, so the input lock is held for a copy only.
    xt::xtensor<float, 2> inputChunk;
};
