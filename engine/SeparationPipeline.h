#pragma once

#include "engine/BufferAggregator.h"
#include "inference/ModelConfig.h"
#include "inference/IInference.h"
#include "resampling/Resampler.h"

#include <xtensor/xarray.hpp>

#include <cstddef>
#include <functional>
#include <memory>

class PreProcessor;
class PostProcessor;

/**
 * Receives the next n aligned host-rate samples of both stems, as rows vocal[c] and instrumental[c]
 * for channels c = 0, 1. Returns false to stop the pipeline (the samples then count as not delivered).
 */
using StemSink = std::function<bool(const float* const* vocal, const float* const* instrumental, std::size_t n)>;

/** Host samples of input the network needs before its first full segment: the latency a real-time
    caller reports, known before any pipeline exists. */
std::size_t separationLatency(double hostSampleRate, const ModelConfig& config);

/**
 * The whole separation on one thread: host-rate stereo in, resampled to the model rate, framed,
 * run through the network on a fixed grid of framesPerRun new frames per run, overlap-added back,
 * the instrumental taken as mixture minus vocal, both stems resampled to the host rate and handed
 * to a sink. Delivered sample t of either stem belongs to input sample t.
 *
 * The network sees the same segments whatever the chunking of the input, so the stems depend only
 * on the input samples: any block sizes, any timing, the same output to the bit.
 * Not thread-safe: the threaded engine drives it from its worker, the CLI calls it directly.
 */
class SeparationPipeline
{
public:
    /** Throws std::invalid_argument on an invalid rate, configuration or stride, or without a backend. */
    SeparationPipeline(double hostSampleRate, std::shared_ptr<IInference> inference, ModelConfig config,
                       std::size_t framesPerRun);
    ~SeparationPipeline();

    SeparationPipeline(const SeparationPipeline&) = delete;
    SeparationPipeline& operator=(const SeparationPipeline&) = delete;

    /** Input the network needs before its first full segment, in host samples: the latency a
        real-time caller reports. */
    std::size_t latencySamples() const;

    /** Host samples of new input that complete one network run. */
    std::size_t hostSamplesPerRun() const;

    /** Appends a {2, n} host-rate chunk of any length (non-finite samples count as silence) and runs the
        network once for every whole stride it completes. Returns false when the sink stopped it.
        Throws std::invalid_argument on a wrong shape and std::runtime_error when a network run fails. */
    bool push(const xt::xarray<float>& chunk, const StemSink& sink);

    /** Ends the stream: the rest of the input is separated and every remaining stem sample delivered,
        so that exactly as many samples per stem come out as went in. Returns false when the sink stopped it. */
    bool finish(const StemSink& sink);

    /** Samples per stem delivered so far. */
    std::size_t samplesDelivered() const { return hostSamplesOut; }

private:
    bool pushPiece(const xt::xarray<float>& piece, const StemSink& sink);
    void appendModelInput(xt::xarray<float> resampled, bool endOfInput);
    bool runReadySegments(const StemSink& sink, bool endOfInput);
    bool runSegment(const xt::xarray<float>& segment, bool isLast, const StemSink& sink);
    bool postProcessData(xt::xarray<float> spectra, const xt::xarray<float>& segment, const StemSink& sink);
    bool deliver(const xt::xarray<float>& vocal, const xt::xarray<float>& instrumental, const StemSink& sink);

    ModelConfig config;
    double hostSampleRate;
    std::size_t framesPerRun;
    std::size_t segmentLength;  // model-rate samples of every grid segment: fftSize + framesPerRun hops
    std::size_t pieceLimit = 0; // host samples pushed through the input resampler at once

    std::unique_ptr<PreProcessor> preProcessor;
    std::unique_ptr<PostProcessor> postProcessor;
    Resampler inputResampler;
    Resampler vocalResampler;
    Resampler instrumentalResampler;
    BufferAggregator modelInputBuffer;
    xt::xarray<float> streamStart; // the first model-rate samples, until the front padding can be made

    bool firstInput = true;
    bool firstOutput = true;
    bool finished = false;

    // The stream is padded with silence at its end so the last segment stays on the hop grid and every
    // real sample gets fully overlapped frames; these counters then cut the stems back to the real length.
    std::size_t modelSamplesIn = 0;  // real (unpadded) model-rate samples queued so far
    std::size_t modelSamplesOut = 0; // model-rate stem samples handed to the output resamplers
    std::size_t hostSamplesIn = 0;   // host-rate samples pushed
    std::size_t hostSamplesOut = 0;  // host-rate samples delivered per stem
};
