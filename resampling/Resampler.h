#pragma once

#include <cstddef>
#include <vector>

#include <xtensor/xarray.hpp>

struct soxr;

/**
 * Streaming sample-rate converter for multi-channel float audio (channels,
 * samples), one libsoxr mono converter per channel with the library's default
 * (high-quality, linear-phase) settings. Filter state carries across calls, so
 * consecutive blocks join without seams; early blocks come back shorter while
 * the filter fills, so callers must use the returned length. Equal rates make
 * it a pass-through without library state. Not thread-safe.
 */
class Resampler
{
public:
    /** Throws std::invalid_argument on zero channels or non-positive rates and
     *  std::runtime_error when the library refuses to create a converter. */
    Resampler(std::size_t channels, double inputRate, double outputRate);
    ~Resampler();

    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    /** Converts the next block (channels, L) and returns (channels, M). The
     *  total returned never exceeds floor(total input * outputRate / inputRate),
     *  so a single block may exceed its own nominal length while the start-up
     *  shortfall is made up. Throws std::invalid_argument on a wrong channel
     *  count; library errors are logged and otherwise ignored. */
    xt::xarray<float> resample(const xt::xarray<float>& x);

    /** Ends the stream and returns what the converters still hold, at most 8192
     *  samples per channel; a 0-dimensional array for a pass-through. */
    xt::xarray<float> flush();

private:
    xt::xarray<float> drive(const float* input, std::size_t inputLength, std::size_t room,
                            std::size_t inputStride);

    double ratio;
    std::vector<soxr*> resamplers;
    bool passthrough;
    std::size_t channels;
    std::size_t consumed = 0; // input samples per channel so far
    std::size_t produced = 0; // output samples per channel so far
};
