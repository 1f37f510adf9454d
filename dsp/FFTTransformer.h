#pragma once

#include <cstddef>

#include <xtensor/xtensor.hpp>

/** Batched real FFT over the rows of a frame matrix; rows are never mixed. */
class IFFTTransformer
{
public:
    virtual ~IFFTTransformer() = default;

    /** Unscaled forward transform of every row (N samples -> N spectrum values). */
    virtual xt::xtensor<double, 2> forward(const xt::xtensor<double, 2>& x) = 0;

    /** Inverse transform of every row, divided by N. */
    virtual xt::xtensor<double, 2> backward(const xt::xtensor<double, 2>& x) = 0;
};

struct PFFFT_Setup;

/**
 * PFFFT-backed real FFT of size N in single precision.
 *
 * Spectrum rows hold N/2 complex bins as (re, im) pairs, bin 0 = (DC, 0): the
 * Nyquist real part that PFFFT stores in column 1 is dropped by forward(). With
 * nyquistSlot the rows carry an extra (0, 0) pair for bin N/2 (N + 2 columns).
 * Not reentrant: every call reuses the two work buffers.
 */
class PFFFTTransformer final : public IFFTTransformer
{
public:
    /** Throws std::invalid_argument unless N is a positive multiple of 32 whose
     *  only prime factors are 2, 3 and 5. */
    PFFFTTransformer(std::size_t N, bool nyquistSlot);
    ~PFFFTTransformer() override;

    PFFFTTransformer(const PFFFTTransformer&) = delete;
    PFFFTTransformer& operator=(const PFFFTTransformer&) = delete;

    xt::xtensor<double, 2> forward(const xt::xtensor<double, 2>& x) override;
    xt::xtensor<double, 2> backward(const xt::xtensor<double, 2>& x) override;

    /** Transforms every row in the given direction. Throws std::invalid_argument
     *  when the column count does not match the transformer's size. */
    xt::xtensor<double, 2> transform(const xt::xtensor<double, 2>& x, bool backward);

    /** Forward transform of one contiguous row of N floats into N floats, in the
     *  spectrum row layout (column 1 zeroed). For callers that already hold single
     *  precision and want to skip the double round trip; same values as forward(). */
    void forwardRow(const float* input, float* output);

    /** Inverse transform of one row of N floats (no nyquist pair), not yet divided by N. */
    void backwardRowUnscaled(const float* input, float* output);

    /** The transform size N. */
    std::size_t size() const { return size_; }

private:
    PFFFT_Setup* setup_ = nullptr;
    float* input_ = nullptr;
    float* output_ = nullptr;
    bool nyquistSlot_;
    std::size_t size_;
};
