#include "resampling/Resampler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <plog/Log.h>
#include <soxr.h>

Resampler::Resampler(std::size_t channels, double inputRate, double outputRate)
    : ratio(outputRate / inputRate), passthrough(inputRate == outputRate), channels(channels)
{
    if (channels == 0)
        throw std::invalid_argument("Resampler: at least one channel is needed");
    if (!(inputRate > 0.0) || !(outputRate > 0.0) || !std::isfinite(inputRate) || !std::isfinite(outputRate))
        throw std::invalid_argument("Resampler: sample rates must be positive and finite");
    if (passthrough)
        return;

    for (std::size_t c = 0; c < channels; ++c)
    {
        soxr_error_t error = nullptr;
        soxr_t handle = soxr_create(inputRate, outputRate, 1, &error, nullptr, nullptr, nullptr);
        if (handle == nullptr || error != nullptr)
        {
            // A converter that was never created would crash the first block.
            soxr_delete(handle);
            for (soxr_t h : resamplers)
                soxr_delete(h);
            throw std::runtime_error(std::string("Resampler: cannot create converter: ")
                                     + (error ? error : "unknown error"));
        }
        resamplers.push_back(handle);
    }
}

Resampler::~Resampler()
{
    for (soxr_t handle : resamplers)
        soxr_delete(handle);
}

xt::xarray<float> Resampler::drive(const float* input, std::size_t inputLength, std::size_t room,
                                   std::size_t inputStride)
{
    xt::xarray<float> result = xt::xarray<float>::from_shape({channels, room});
    float spare = 0.0f; // a valid output address even when there is no room
    std::size_t produced = room;
    for (std::size_t c = 0; c < channels; ++c)
    {
        std::size_t done = 0;
        float* out = room > 0 ? result.data() + c * room : &spare;
        // A null input tells libsoxr the stream has ended; only flush() does that.
        const float* in = input ? input + c * inputStride : nullptr;
        soxr_error_t error = soxr_process(resamplers[c], in, inputLength, nullptr, out, room, &done);
        if (error != nullptr)
        {
            PLOGE << "Resampling error occurred: " << error;
        }
        // The converters are identical and see equally long input, so their
        // counts agree; the minimum keeps every returned column valid regardless.
        produced = std::min(produced, done);
    }
    if (produced == room)
        return result;
    xt::xarray<float> cut = xt::xarray<float>::from_shape({channels, produced});
    for (std::size_t c = 0; c < channels; ++c)
        std::copy(result.data() + c * room, result.data() + c * room + produced, cut.data() + c * produced);
    return cut;
}

xt::xarray<float> Resampler::resample(const xt::xarray<float>& x)
{
    if (x.dimension() != 2 || x.shape()[0] != channels)
        throw std::invalid_argument("Resampler::resample: signal must have shape {" + std::to_string(channels)
                                    + ", L}");
    if (passthrough)
        return x;

    const std::size_t L = x.shape()[1];
    PLOGD << "Resampling started for " << L << " with ratio " << ratio;
    // An empty block must not reach libsoxr: its data pointer may be null,
    // which the library would take as the end of the stream.
    if (L == 0)
        return xt::xarray<float>::from_shape({channels, 0});

    // Room is what the whole stream so far is entitled to, not floor(L * ratio)
    // of this block alone: a per-block cap never lets the samples withheld at the
    // start come out, and its rounding loss adds up, so the converter's backlog
    // (and with it the latency) would grow for as long as the stream runs.
    consumed += L;
    const auto entitled = static_cast<std::size_t>(std::floor(double(consumed) * ratio));
    const std::size_t room = entitled > produced ? entitled - produced : 0;
    xt::xarray<float> result = drive(x.data(), L, room, L);
    produced += result.shape()[1];
    PLOGD << "Resampling finished with output " << result.shape()[1];
    return result;
}

xt::xarray<float> Resampler::flush()
{
    if (passthrough)
        return xt::xarray<float>(0.0f);
    xt::xarray<float> result = drive(nullptr, 0, 8192, 0);
    produced += result.shape()[1];
    PLOGD << "Resampler flushed: " << result.shape()[1];
    return result;
}
