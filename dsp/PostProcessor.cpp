#include "dsp/PostProcessor.h"

#include <string>

#include "dsp/ShiftArray.h"

PostProcessor::PostProcessor(std::size_t channels, std::size_t fftSize, std::size_t hopSize,
                             xt::xtensor<float, 1> window)
    : transformer(fftSize, false), fftSize(fftSize), hopSize(hopSize), window(std::move(window)),
      spectrumScratch(fftSize), timeScratch(fftSize)
{
    if (this->window.size() != fftSize)
        throw std::invalid_argument("PostProcessor: window has " + std::to_string(this->window.size())
                                    + " values, fftSize is " + std::to_string(fftSize));
    if (hopSize == 0 || hopSize > fftSize)
        throw std::invalid_argument("PostProcessor: hopSize must be in 1 .. fftSize");
    windowSquared = xt::xtensor<float, 1>::from_shape({fftSize});
    for (std::size_t n = 0; n < fftSize; ++n)
        windowSquared(n) = this->window(n) * this->window(n); // single precision on purpose
    overlapBuffer = xt::zeros<double>({channels, fftSize});
    windowSum = xt::zeros<double>({fftSize});
}

xt::xarray<double> PostProcessor::processFrame(const xt::xarray<double>& frame)
{
    const std::size_t channels = overlapBuffer.shape()[0], N = fftSize, H = hopSize;
    if (frame.dimension() != 2 || frame.shape()[0] != channels || frame.shape()[1] != N)
        throw std::invalid_argument("PostProcessor::processFrame: frame must have shape {"
                                    + std::to_string(channels) + ", " + std::to_string(N) + "}");

    const float* w = window.data();
    for (std::size_t c = 0; c < channels; ++c)
    {
        // Same numerics as transformer.backward(): float transform, widened, divided by N.
        const double* in = frame.data() + c * N;
        for (std::size_t i = 0; i < N; ++i)
            spectrumScratch[i] = float(in[i]);
        transformer.backwardRowUnscaled(spectrumScratch.data(), timeScratch.data());
        double* acc = overlapBuffer.data() + c * N;
        for (std::size_t n = 0; n < N; ++n)
            acc[n] += double(w[n]) * (double(timeScratch[n]) / double(N));
    }
    const float* w2 = windowSquared.data();
    double* sum = windowSum.data();
    for (std::size_t n = 0; n < N; ++n)
        sum[n] += double(w2[n]);

    xt::xarray<double> out = xt::xarray<double>::from_shape({channels, H});
    for (std::size_t c = 0; c < channels; ++c)
        std::copy(overlapBuffer.data() + c * N, overlapBuffer.data() + c * N + H, out.data() + c * H);
    applyTiny(out, windowSum); // reads only the first H divisors

    shiftArray(overlapBuffer, H);
    shiftArray(windowSum, H);
    return out;
}

xt::xarray<double> PostProcessor::process(const xt::xarray<double>& spectra)
{
    if (spectra.dimension() == 2)
        return processFrame(spectra);
    if (spectra.dimension() != 3)
        throw std::invalid_argument("PostProcessor::process: expects one frame (C, N) or frames (C, N, F)");

    const std::size_t channels = spectra.shape()[0], N = spectra.shape()[1], frames = spectra.shape()[2];
    if (channels != overlapBuffer.shape()[0] || N != fftSize)
        throw std::invalid_argument("PostProcessor::process: frames must have shape {"
                                    + std::to_string(overlapBuffer.shape()[0]) + ", " + std::to_string(fftSize)
                                    + ", F}");
    // Sized by the actual channel count, not a fixed two rows.
    const std::size_t H = hopSize;
    xt::xarray<double> out = xt::xarray<double>::from_shape({channels, frames * H});
    xt::xarray<double> frame = xt::xarray<double>::from_shape({channels, N});
    for (std::size_t f = 0; f < frames; ++f)
    {
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t i = 0; i < N; ++i)
                frame(c, i) = spectra(c, i, f);
        const xt::xarray<double> block = processFrame(frame);
        for (std::size_t c = 0; c < channels; ++c)
            std::copy(block.data() + c * H, block.data() + (c + 1) * H, out.data() + c * frames * H + f * H);
    }
    return out;
}

xt::xarray<double> PostProcessor::flush() const
{
    const std::size_t channels = overlapBuffer.shape()[0], N = fftSize, H = hopSize, pending = N - H;
    xt::xarray<double> out = xt::xarray<double>::from_shape({channels, pending});
    for (std::size_t c = 0; c < channels; ++c)
        std::copy(overlapBuffer.data() + c * N, overlapBuffer.data() + c * N + pending, out.data() + c * pending);
    applyTiny(out, windowSum);
    return out;
}
