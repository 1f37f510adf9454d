#include "dsp/PreProcessor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include <plog/Log.h>

PreProcessor::PreProcessor(std::size_t channels, std::size_t fftSize, std::size_t hopSize,
                           xt::xtensor<float, 1> window, std::shared_ptr<IInference> inference,
                           std::size_t segmentFrames, bool overlapSegments)
    : channels(channels), fftSize(fftSize), hopSize(hopSize), window(std::move(window)),
      inference(std::move(inference)), transformer(fftSize, false), segmentFrames(segmentFrames),
      overlapSegments(overlapSegments), heldBack(0.0f), frameScratch(fftSize), spectrumScratch(fftSize)
{
    if (channels == 0 || hopSize == 0)
        throw std::invalid_argument("PreProcessor: channels and hopSize must be positive");
    if (this->window.size() != fftSize)
        throw std::invalid_argument("PreProcessor: window has " + std::to_string(this->window.size())
                                    + " values, fftSize is " + std::to_string(fftSize));
    if (!this->inference)
        throw std::invalid_argument("PreProcessor: no inference backend");
    // With overlap, two frames are shared between segments and one more is held
    // back; fewer than three frames would leave needData() negative.
    if (segmentFrames == 0 || (overlapSegments && segmentFrames < 3))
        throw std::invalid_argument("PreProcessor: segmentFrames too small");

    const std::array<std::size_t, 3> shape{2 * channels, segmentFrames, fftSize / 2};
    segmentBuffer = xt::zeros<float>(shape);
    networkOutput = xt::zeros<float>(shape);
}

std::size_t PreProcessor::needData() const
{
    return (segmentFrames - overlapFrames - 1) * hopSize + fftSize;
}

void PreProcessor::slideSegment(std::size_t frames)
{
    const std::size_t bins = fftSize / 2;
    const std::size_t kept = frames < segmentFrames ? segmentFrames - frames : 0;
    for (std::size_t plane = 0; plane < 2 * channels; ++plane)
    {
        float* p = segmentBuffer.data() + plane * segmentFrames * bins;
        if (kept > 0)
            std::copy(p + frames * bins, p + segmentFrames * bins, p); // left move: forward copy is safe
        std::fill(p + kept * bins, p + segmentFrames * bins, 0.0f);
    }
}

void PreProcessor::writeFrame(const xt::xarray<float>& signal, std::size_t end, std::size_t position)
{
    const std::size_t N = fftSize, bins = N / 2, L = signal.shape()[1];
    const float* w = window.data();
    for (std::size_t c = 0; c < channels; ++c)
    {
        const float* samples = signal.data() + c * L + (end - N);
        for (std::size_t n = 0; n < N; ++n)
            frameScratch[n] = samples[n] * w[n];
        transformer.forwardRow(frameScratch.data(), spectrumScratch.data());
        float* re = segmentBuffer.data() + ((2 * c) * segmentFrames + position) * bins;
        float* im = segmentBuffer.data() + ((2 * c + 1) * segmentFrames + position) * bins;
        for (std::size_t k = 0; k < bins; ++k)
        {
            re[k] = spectrumScratch[2 * k];
            im[k] = spectrumScratch[2 * k + 1];
        }
    }
}

xt::xarray<float> PreProcessor::unpackFrames(std::size_t first, std::size_t end)
{
    const std::size_t N = fftSize, bins = N / 2, count = end > first ? end - first : 0;
    xt::xarray<float> out = xt::xarray<float>::from_shape({channels, count * N});
    std::size_t nonFinite = 0;
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t i = first; i < first + count; ++i)
        {
            const float* re = networkOutput.data() + ((2 * c) * segmentFrames + i) * bins;
            const float* im = networkOutput.data() + ((2 * c + 1) * segmentFrames + i) * bins;
            float* row = out.data() + c * count * N + (i - first) * N;
            for (std::size_t k = 0; k < bins; ++k)
            {
                float r = re[k], j = im[k];
                // A NaN or Inf here would poison the overlap-add for several
                // frames and everything derived from it; a silent bin is harmless.
                if (!std::isfinite(r)) { r = 0.0f; ++nonFinite; }
                if (!std::isfinite(j)) { j = 0.0f; ++nonFinite; }
                row[2 * k] = r;
                row[2 * k + 1] = j;
            }
        }
    if (nonFinite > 0 && !reportedNonFinite)
    {
        reportedNonFinite = true;
        PLOGW << "[PreProcessor] Network output held non-finite values, treated as zero: " << nonFinite;
    }
    return out;
}

xt::xarray<float> PreProcessor::put(xt::xarray<float> signal, bool isLast)
{
    if (signal.dimension() != 2 || signal.shape()[0] != channels)
        throw std::invalid_argument("PreProcessor::put: signal must have shape {" + std::to_string(channels)
                                    + ", L}");
    const std::size_t N = fftSize, H = hopSize, S = segmentFrames;
    const std::size_t L = signal.shape()[1];
    const std::size_t d = L >= N ? (L - N) / H + 1 : 0;
    if (d > S)
        throw std::out_of_range("PreProcessor::put: " + std::to_string(L) + " samples make " + std::to_string(d)
                                + " frames, the segment holds " + std::to_string(S));

    PLOGD << "Process signal: " << L;

    if (d > 0)
        slideSegment(d);
    // Newest frame first: the frame ending at the last sample lands at S - 1.
    std::size_t position = S;
    for (std::size_t e = L; e >= N; e -= H)
    {
        --position;
        writeFrame(signal, e, position);
        if (e < N + H)
            break; // e - H would drop below N (and must not wrap)
    }

    std::fill(networkOutput.begin(), networkOutput.end(), 0.0f);
    const Shape shape{{1, 2 * channels, S, N / 2}};
    if (!inference->run(segmentBuffer.data(), networkOutput.data(), shape))
    {
        PLOGE << "Inference failed\n";
        return xt::xarray<float>(0.0f);
    }

    // Frame bounds of what to return [first, end) and hold back [end, S).
    std::ptrdiff_t first = std::ptrdiff_t(S - d);
    std::ptrdiff_t end = std::ptrdiff_t(S);
    if (overlapSegments)
    {
        overlapFrames = 2;
        if (firstSegment)
            firstSegment = false;
        else
            first -= 1;
        if (!isLast)
            end -= 1;
    }
    first = std::clamp<std::ptrdiff_t>(first, 0, std::ptrdiff_t(S));
    end = std::clamp<std::ptrdiff_t>(end, 0, std::ptrdiff_t(S));

    PLOGD << "Process signal finished";

    heldBack = std::size_t(end) < S ? unpackFrames(std::size_t(end), S) : xt::xarray<float>(0.0f);
    return unpackFrames(std::size_t(first), std::size_t(end));
}

xt::xarray<float> PreProcessor::flush() const
{
    return heldBack;
}
