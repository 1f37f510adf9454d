#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <xtensor/xarray.hpp>
#include <xtensor/xtensor.hpp>

#include "dsp/FFTTransformer.h"
#include "inference/IInference.h"

/**
 * STFT front end: frames model-rate audio into a sliding segment of spectrum
 * frames, runs the network over the whole segment and returns the output frames
 * that are final.
 *
 * The segment tensor is laid out as the network input (2C, S, N/2): plane 2c
 * holds the real and plane 2c+1 the imaginary parts of channel c. Returned
 * frames use the spectrum row layout of PFFFTTransformer, K frames per row,
 * shape (C, K*N). Not thread-safe.
 */
class PreProcessor
{
public:
    /** Throws std::invalid_argument on inconsistent settings (window length not
     *  fftSize, zero sizes, no backend, fewer than 3 frames with overlap). */
    PreProcessor(std::size_t channels, std::size_t fftSize, std::size_t hopSize, xt::xtensor<float, 1> window,
                 std::shared_ptr<IInference> inference, std::size_t segmentFrames, bool overlapSegments);

    /** Samples that fill every segment position not shared with the previous segment. */
    std::size_t needData() const;

    /**
     * Frames `signal` (C, L) into the segment, runs the network and returns the
     * final output frames (C, K*N); K may be 0. Returns a 0-dimensional array when
     * the network reports failure. Each signal after the first must start
     * fftSize - hopSize samples before the end of the previous one. Throws
     * std::invalid_argument on a wrong channel count and std::out_of_range when
     * the signal holds more frames than the segment, both before any state changes.
     */
    xt::xarray<float> put(xt::xarray<float> signal, bool isLast);

    /** Copy of the frame the last non-final put held back (0-dimensional if none). */
    xt::xarray<float> flush() const;

private:
    void slideSegment(std::size_t frames);
    void writeFrame(const xt::xarray<float>& signal, std::size_t end, std::size_t position);
    xt::xarray<float> unpackFrames(std::size_t first, std::size_t end);

    std::size_t channels;
    std::size_t fftSize;
    std::size_t hopSize;
    xt::xtensor<float, 1> window;
    std::shared_ptr<IInference> inference;
    PFFFTTransformer transformer;
    std::size_t segmentFrames;
    bool overlapSegments;
    std::size_t overlapFrames = 0;
    xt::xtensor<float, 3> segmentBuffer;
    xt::xarray<float> heldBack;
    bool firstSegment = true;

    // Scratch reused by every call: one windowed frame, its spectrum, and the
    // network's answer (allocated once; ~8 MB with the engine's settings).
    std::vector<float> frameScratch;
    std::vector<float> spectrumScratch;
    xt::xtensor<float, 3> networkOutput;
    bool reportedNonFinite = false;
};
