#include "dsp/FFTTransformer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include <pffft.h>

namespace {

// PFFFT only asserts on a bad size (and the asserts vanish in release builds),
// so a wrong size would silently corrupt memory; refuse it up front instead.
PFFFT_Setup* createSetup(std::size_t N)
{
    if (N == 0 || N % 32 != 0 || N > std::size_t(INT_MAX))
        throw std::invalid_argument("PFFFTTransformer: size " + std::to_string(N)
                                    + " is not a positive multiple of 32");
    PFFFT_Setup* setup = pffft_new_setup(int(N), PFFFT_REAL);
    if (setup == nullptr)
        throw std::invalid_argument("PFFFTTransformer: size " + std::to_string(N)
                                    + " has prime factors other than 2, 3 and 5");
    return setup;
}

float* allocateZeroed(std::size_t N)
{
    auto* buffer = static_cast<float*>(pffft_aligned_malloc(N * sizeof(float)));
    if (buffer == nullptr)
        throw std::bad_alloc();
    std::fill(buffer, buffer + N, 0.0f);
    return buffer;
}

} // namespace

PFFFTTransformer::PFFFTTransformer(std::size_t N, bool nyquistSlot)
    : nyquistSlot_(nyquistSlot), size_(N)
{
    setup_ = createSetup(N);
    try
    {
        input_ = allocateZeroed(N);
        output_ = allocateZeroed(N);
    }
    catch (...)
    {
        pffft_aligned_free(input_);
        pffft_destroy_setup(setup_);
        throw;
    }
}

PFFFTTransformer::~PFFFTTransformer()
{
    pffft_aligned_free(input_);
    pffft_aligned_free(output_);
    pffft_destroy_setup(setup_);
}

xt::xtensor<double, 2> PFFFTTransformer::forward(const xt::xtensor<double, 2>& x)
{
    return transform(x, false);
}

xt::xtensor<double, 2> PFFFTTransformer::backward(const xt::xtensor<double, 2>& x)
{
    return transform(x, true);
}

void PFFFTTransformer::forwardRow(const float* input, float* output)
{
    std::memcpy(input_, input, size_ * sizeof(float));
    pffft_transform_ordered(setup_, input_, output_, nullptr, PFFFT_FORWARD);
    output_[1] = 0.0f;
    std::memcpy(output, output_, size_ * sizeof(float));
}

void PFFFTTransformer::backwardRowUnscaled(const float* input, float* output)
{
    std::memcpy(input_, input, size_ * sizeof(float));
    pffft_transform_ordered(setup_, input_, output_, nullptr, PFFFT_BACKWARD);
    std::memcpy(output, output_, size_ * sizeof(float));
}

xt::xtensor<double, 2> PFFFTTransformer::transform(const xt::xtensor<double, 2>& x, bool backward)
{
    const std::size_t N = size_;
    const std::size_t rows = x.shape()[0];
    const std::size_t columns = x.shape()[1];
    const std::size_t expectedColumns = (nyquistSlot_ && backward) ? N + 2 : N;
    if (columns != expectedColumns)
        throw std::invalid_argument("PFFFTTransformer: rows have " + std::to_string(columns)
                                    + " columns, expected " + std::to_string(expectedColumns));
    const std::size_t outColumns = nyquistSlot_ ? (backward ? columns - 2 : columns + 2) : columns;

    xt::xtensor<double, 2> result = xt::xtensor<double, 2>::from_shape({rows, outColumns});
    for (std::size_t r = 0; r < rows; ++r)
    {
        const double* in = x.data() + r * columns;
        for (std::size_t i = 0; i < N; ++i)
            input_[i] = float(in[i]);
        pffft_transform_ordered(setup_, input_, output_, nullptr, backward ? PFFFT_BACKWARD : PFFFT_FORWARD);
        if (!backward)
            output_[1] = 0.0f;
        double* out = result.data() + r * outColumns;
        if (backward)
        {
            // Divide after widening so the scaling adds no float rounding of its own.
            const double divisor = double(outColumns);
            for (std::size_t i = 0; i < N; ++i)
                out[i] = double(output_[i]) / divisor;
        }
        else
        {
            for (std::size_t i = 0; i < N; ++i)
                out[i] = double(output_[i]);
        }
        if (nyquistSlot_ && !backward)
        {
            out[N] = 0.0;
            out[N + 1] = 0.0;
        }
    }
    return result;
}
