#pragma once

#include <cstddef>
#include <stdexcept>
#include <vector>

#include <xtensor/xarray.hpp>
#include <xtensor/xtensor.hpp>

#include "dsp/FFTTransformer.h"

/**
 * Divides every column i of y (R, M) by norm[i] wherever norm[i] exceeds the
 * smallest normal float; columns with a smaller divisor are left untouched
 * (neither divided nor cleared). Needs contiguous row-major containers.
 */
template <class Y, class Norm>
void applyTiny(Y& y, const Norm& norm)
{
    constexpr double tiny = 1.1754944e-38;
    if (y.dimension() != 2 || norm.dimension() != 1 || norm.size() < y.shape()[1])
        throw std::invalid_argument("applyTiny: expects y (R, M) and at least M norm values");
    const std::size_t rows = y.shape()[0], M = y.shape()[1];
    auto* data = y.data();
    const auto* divisors = norm.data();
    for (std::size_t i = 0; i < M; ++i)
    {
        const double divisor = double(divisors[i]);
        if (!(divisor > tiny))
            continue;
        for (std::size_t r = 0; r < rows; ++r)
            data[r * M + i] /= divisor;
    }
}

/**
 * Inverse-STFT back end by weighted overlap-add: each frame is inverse
 * transformed, windowed and accumulated together with the squared window, and
 * every frame releases hopSize finished samples divided by the accumulated
 * window power. Accumulators are allocated once and shifted in place.
 */
class PostProcessor
{
public:
    /** Throws std::invalid_argument when the window does not have fftSize values
     *  or hopSize is 0 or larger than fftSize. */
    PostProcessor(std::size_t channels, std::size_t fftSize, std::size_t hopSize, xt::xtensor<float, 1> window);

    /** Adds one frame (C, N) of spectrum rows and returns the next hopSize samples
     *  of every channel, (C, H). Throws std::invalid_argument on another shape. */
    xt::xarray<double> processFrame(const xt::xarray<double>& frame);

    /** A 2-D argument is one frame; a 3-D argument (C, N, F) holds F frames along
     *  its last axis, whose outputs are joined in time order into (C, F*H). */
    xt::xarray<double> process(const xt::xarray<double>& spectra);

    /** The N - H samples still pending, normalised; changes nothing. */
    xt::xarray<double> flush() const;

private:
    PFFFTTransformer transformer;
    std::size_t fftSize;
    std::size_t hopSize;
    xt::xtensor<float, 1> window;
    xt::xtensor<float, 1> windowSquared;
    xt::xtensor<double, 2> overlapBuffer;
    xt::xtensor<double, 1> windowSum;

    // Single-precision scratch for one row and its inverse transform.
    std::vector<float> spectrumScratch;
    std::vector<float> timeScratch;
};
