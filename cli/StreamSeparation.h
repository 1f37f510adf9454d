#pragma once

#include "engine/SeparationPipeline.h"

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

/** Silence fed after the last real sample so that the resamplers' rounding can never leave the
    stems a sample short; the output is cut back to the input's length. */
std::size_t trailingSilenceFrames(double sampleRate);

/**
 * Streams a whole file through a fresh pipeline on this thread: reads blocks, separates them and
 * hands exactly reader.framesRead() aligned samples per stem to `consume`. Returns the number of
 * samples per stem delivered. The stems depend only on the file's samples.
 * Throws SeparationCancelled when `cancel` becomes true, std::runtime_error on read failure or
 * when the stems come out short, and rethrows what `consume` throws.
 */
std::int64_t separateStream(SeparationPipeline& pipeline, AudioFileReader& reader, const StemConsumer& consume,
                            const ProgressCallback& progress, const std::atomic<bool>& cancel);
