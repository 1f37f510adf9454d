#include "dsp/FFTTransformer.h"

#include <gtest/gtest.h>
#include <xtensor/xview.hpp>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

namespace {

xt::xtensor<double, 2> randomRows(std::size_t rows, std::size_t N, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    xt::xtensor<double, 2> x = xt::xtensor<double, 2>::from_shape({rows, N});
    for (double& v : x)
        v = dist(rng);
    return x;
}

// Removes the alternating-sign (Nyquist) component, which forward() discards.
void removeNyquist(xt::xtensor<double, 2>& x)
{
    const std::size_t N = x.shape()[1];
    for (std::size_t r = 0; r < x.shape()[0]; ++r)
    {
        double a = 0.0;
        for (std::size_t n = 0; n < N; ++n)
            a += (n % 2 ? -1.0 : 1.0) * x(r, n);
        a /= double(N);
        for (std::size_t n = 0; n < N; ++n)
            x(r, n) -= (n % 2 ? -1.0 : 1.0) * a;
    }
}

// Reference: X_k = sum x_n e^{-2 pi i k n / N} in double, laid out as the
// transformer's rows (bin k at columns 2k, 2k+1; column 1 zero).
xt::xtensor<double, 2> directDft(const xt::xtensor<double, 2>& x)
{
    const std::size_t rows = x.shape()[0], N = x.shape()[1];
    xt::xtensor<double, 2> out = xt::zeros<double>({rows, N});
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t k = 0; k < N / 2; ++k)
        {
            double re = 0.0, im = 0.0;
            for (std::size_t n = 0; n < N; ++n)
            {
                const double phase = -2.0 * std::numbers::pi * double((k * n) % N) / double(N);
                re += x(r, n) * std::cos(phase);
                im += x(r, n) * std::sin(phase);
            }
            out(r, 2 * k) = re;
            out(r, 2 * k + 1) = k == 0 ? 0.0 : im;
        }
    return out;
}

double maxAbsDiff(const xt::xtensor<double, 2>& a, const xt::xtensor<double, 2>& b)
{
    EXPECT_EQ(a.shape(), b.shape());
    double m = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        m = std::max(m, std::abs(a.data()[i] - b.data()[i]));
    return m;
}

class FFTSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FFTSizes, ForwardMatchesDirectDftOnRandomRows)
{
    const std::size_t N = GetParam();
    PFFFTTransformer fft(N, false);
    const xt::xtensor<double, 2> x = randomRows(3, N, unsigned(N));
    const xt::xtensor<double, 2> X = fft.forward(x);
    ASSERT_EQ(X.shape()[0], 3u);
    ASSERT_EQ(X.shape()[1], N);
    // Single-precision FFT: error grows roughly with sqrt(N) * log N * eps.
    EXPECT_LT(maxAbsDiff(X, directDft(x)), 2e-6 * double(N));
}

TEST_P(FFTSizes, BackwardUndoesForwardWithoutNyquist)
{
    const std::size_t N = GetParam();
    PFFFTTransformer fft(N, false);
    xt::xtensor<double, 2> x = randomRows(2, N, 7u);
    removeNyquist(x);
    EXPECT_LT(maxAbsDiff(fft.backward(fft.forward(x)), x), 5e-6);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FFTSizes, ::testing::Values(32, 480, 4096));

TEST(PFFFTTransformer, OnesGiveOnlyDc)
{
    const std::size_t N = 4096;
    PFFFTTransformer fft(N, false);
    const xt::xtensor<double, 2> X = fft.forward(xt::ones<double>({std::size_t(1), N}));
    EXPECT_EQ(X(0, 0), double(N));
    for (std::size_t i = 1; i < N; ++i)
        ASSERT_NEAR(X(0, i), 0.0, 1e-3) << "column " << i;
}

TEST(PFFFTTransformer, AlternatingRowVanishesWithTheDroppedNyquistBin)
{
    const std::size_t N = 4096;
    PFFFTTransformer fft(N, false);
    xt::xtensor<double, 2> x = xt::xtensor<double, 2>::from_shape({1, N});
    for (std::size_t n = 0; n < N; ++n)
        x(0, n) = n % 2 ? -1.0 : 1.0;
    const xt::xtensor<double, 2> X = fft.forward(x);
    for (std::size_t i = 0; i < N; ++i)
        ASSERT_NEAR(X(0, i), 0.0, 1e-3) << "column " << i;
}

TEST(PFFFTTransformer, BackwardReadsColumnOneAsNyquistRealPart)
{
    const std::size_t N = 64;
    PFFFTTransformer fft(N, false);
    xt::xtensor<double, 2> X = xt::zeros<double>({std::size_t(1), N});
    X(0, 1) = double(N);
    const xt::xtensor<double, 2> x = fft.backward(X);
    for (std::size_t n = 0; n < N; ++n)
        ASSERT_NEAR(x(0, n), n % 2 ? -1.0 : 1.0, 1e-6) << "n = " << n;
}

TEST(PFFFTTransformer, RowsAreTransformedIndependently)
{
    const std::size_t N = 256;
    PFFFTTransformer fft(N, false);
    xt::xtensor<double, 2> x = randomRows(2, N, 3u);
    for (std::size_t n = 0; n < N; ++n)
        x(1, n) = 0.0;
    const xt::xtensor<double, 2> X = fft.forward(x);
    for (std::size_t i = 0; i < N; ++i)
        ASSERT_EQ(X(1, i), 0.0);

    const xt::xtensor<double, 2> single = fft.forward(xt::xtensor<double, 2>(xt::view(x, xt::range(0, 1), xt::all())));
    for (std::size_t i = 0; i < N; ++i)
        ASSERT_EQ(X(0, i), single(0, i));
}

TEST(PFFFTTransformer, NyquistSlotWidensForwardAndNarrowsBackward)
{
    const std::size_t N = 128;
    PFFFTTransformer plain(N, false);
    PFFFTTransformer slotted(N, true);
    xt::xtensor<double, 2> x = randomRows(3, N, 11u);
    removeNyquist(x);

    const xt::xtensor<double, 2> X = slotted.forward(x);
    ASSERT_EQ(X.shape()[0], 3u);
    ASSERT_EQ(X.shape()[1], N + 2);
    const xt::xtensor<double, 2> reference = plain.forward(x);
    for (std::size_t r = 0; r < 3; ++r)
    {
        EXPECT_EQ(X(r, N), 0.0);
        EXPECT_EQ(X(r, N + 1), 0.0);
        for (std::size_t i = 0; i < N; ++i)
            ASSERT_EQ(X(r, i), reference(r, i));
    }

    const xt::xtensor<double, 2> back = slotted.backward(X);
    ASSERT_EQ(back.shape()[1], N);
    EXPECT_LT(maxAbsDiff(back, x), 5e-6);
}

TEST(PFFFTTransformer, ForwardRowMatchesForward)
{
    const std::size_t N = 256;
    PFFFTTransformer fft(N, false);
    const xt::xtensor<double, 2> x = randomRows(1, N, 5u);
    std::vector<float> in(N), out(N);
    for (std::size_t n = 0; n < N; ++n)
        in[n] = float(x(0, n));
    fft.forwardRow(in.data(), out.data());
    const xt::xtensor<double, 2> X = fft.forward(x);
    for (std::size_t i = 0; i < N; ++i)
        ASSERT_EQ(double(out[i]), X(0, i)) << "column " << i;
}

TEST(PFFFTTransformer, RejectsSizesTheLibraryCannotHandle)
{
    for (std::size_t N : {std::size_t(0), std::size_t(16), std::size_t(48), std::size_t(4097), std::size_t(224)})
        EXPECT_THROW(PFFFTTransformer(N, false), std::invalid_argument) << "N = " << N;
}

TEST(PFFFTTransformer, RejectsRowsOfTheWrongWidth)
{
    PFFFTTransformer plain(64, false);
    PFFFTTransformer slotted(64, true);
    EXPECT_THROW(plain.forward(xt::zeros<double>({std::size_t(1), std::size_t(32)})), std::invalid_argument);
    EXPECT_THROW(plain.backward(xt::zeros<double>({std::size_t(1), std::size_t(66)})), std::invalid_argument);
    EXPECT_THROW(slotted.forward(xt::zeros<double>({std::size_t(1), std::size_t(66)})), std::invalid_argument);
    EXPECT_THROW(slotted.backward(xt::zeros<double>({std::size_t(1), std::size_t(64)})), std::invalid_argument);
}

} // namespace
