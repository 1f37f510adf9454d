#pragma once

#include "engine/InferenceFlow.h"

#include <xtensor/xarray.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>

class AudioFileReader;

/** Thrown when a run is cancelled (Ctrl-C) while a file is being separated. */
struct SeparationCancelled : std::runtime_error
{
    SeparationCancelled() : std::runtime_error("interrupted") {}
};

/** Receives the next aligned samples of both stems, {2, n} each, in order. */
using StemConsumer = std::function<void(const xt::xarray<float>& vocal, const xt::xarray<float>& instrumental)>;

/** Told the number of output samples delivered so far. */
using ProgressCallback = std::function<void(std::int64_t framesDone)>;

/** Silence fed after the last real sample so that the engine's overlap-add and resampler tails
    come out; the output is cut back to the input's length afterwards. */
std::size_t trailingSilenceFrames(double sampleRate);

/**
 * Streams a whole file through a fresh engine: a producer thread reads blocks and sends them
 * (then the trailing silence and the end of input), while this thread drains the stems, drops
 * nothing the input did not contain, and hands exactly reader.framesRead() aligned samples per
 * stem to `consume`. Returns the number of samples per stem delivered.
 * Throws SeparationCancelled when `cancel` becomes true, std::runtime_error on read or engine
 * failure, and rethrows what `consume` throws; in every case both threads have finished first.
 */
std::int64_t separateStream(InferenceFlow& flow, AudioFileReader& reader, const StemConsumer& consume,
                            const ProgressCallback& progress, const std::atomic<bool>& cancel);
