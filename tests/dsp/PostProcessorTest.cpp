#include "dsp/PostProcessor.h"

#include <gtest/gtest.h>
#include <xtensor/xadapt.hpp>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "dsp/FFTTransformer.h"
#include "dsp/Window.h"

namespace {

constexpr std::size_t C = 2, N = 4096, H = 1024;

xt::xtensor<float, 1> blackman()
{
    const std::vector<float> w = getWindow(WindowType::Blackman, int(N));
    return xt::adapt(w, {N});
}

// Signal whose Nyquist content per frame is negligible: low sines, one per channel.
double testSignal(std::size_t c, std::size_t n)
{
    const double t = double(n) / 44100.0;
    return c == 0 ? 0.6 * std::sin(2 * M_PI * 220.0 * t) + 0.3 * std::sin(2 * M_PI * 5000.0 * t)
                  : 0.8 * std::cos(2 * M_PI * 1234.5 * t);
}

// Frame j of the analysis: window times samples jH .. jH+N-1, forward transformed
// (single precision window product, as the front end forms it).
xt::xarray<double> analysisFrame(PFFFTTransformer& fft, const xt::xtensor<float, 1>& w, std::size_t j,
                                 double (*signal)(std::size_t, std::size_t))
{
    xt::xtensor<double, 2> frame = xt::xtensor<double, 2>::from_shape({C, N});
    for (std::size_t c = 0; c < C; ++c)
        for (std::size_t n = 0; n < N; ++n)
            frame(c, n) = double(float(signal(c, j * H + n)) * w(n));
    return fft.forward(frame);
}

// Runs `frames` analysis frames through a fresh PostProcessor and returns the
// released samples per channel.
std::vector<std::vector<double>> resynthesise(std::size_t frames, double (*signal)(std::size_t, std::size_t),
                                              PostProcessor& post)
{
    PFFFTTransformer fft(N, false);
    const xt::xtensor<float, 1> w = blackman();
    std::vector<std::vector<double>> out(C);
    for (std::size_t j = 0; j < frames; ++j)
    {
        const xt::xarray<double> block = post.processFrame(analysisFrame(fft, w, j, signal));
        EXPECT_EQ(block.shape()[0], C);
        EXPECT_EQ(block.shape()[1], H);
        for (std::size_t c = 0; c < C; ++c)
            out[c].insert(out[c].end(), block.data() + c * H, block.data() + (c + 1) * H);
    }
    return out;
}

TEST(PostProcessor, UnchangedStftFramesReconstructTheSignal)
{
    PostProcessor post(C, N, H, blackman());
    const auto out = resynthesise(40, testSignal, post);
    double worst = 0.0, worstFirstBlockTail = 0.0;
    for (std::size_t c = 0; c < C; ++c)
        for (std::size_t n = 0; n < out[c].size(); ++n)
        {
            const double err = std::abs(out[c][n] - float(testSignal(c, n)));
            if (n >= H)
                worst = std::max(worst, err);
            else if (n >= 256) // only the tapering start of frame 0 covers the very first samples,
                               // whose tiny window sums magnify float rounding
                worstFirstBlockTail = std::max(worstFirstBlockTail, err);
        }
    EXPECT_LT(worst, 2e-6);
    EXPECT_LT(worstFirstBlockTail, 1e-5);
}

double constantOne(std::size_t, std::size_t) { return 1.0; }

TEST(PostProcessor, DividesByTheActualWindowSumAtEveryPosition)
{
    // The steady-state sum of four squared Blackman windows ripples by ~2 % over
    // a hop; a divisor that ignored the ripple would show it in a constant signal.
    const xt::xtensor<float, 1> w = blackman();
    double lo = 1e9, hi = 0.0;
    for (std::size_t n = 0; n < H; ++n)
    {
        double sum = 0.0;
        for (std::size_t j = 0; j < N / H; ++j)
            sum += double(w(n + j * H) * w(n + j * H));
        lo = std::min(lo, sum);
        hi = std::max(hi, sum);
    }
    EXPECT_NEAR(lo, 1.206, 0.002);
    EXPECT_NEAR(hi, 1.231, 0.002);

    PostProcessor post(C, N, H, w);
    const auto out = resynthesise(12, constantOne, post);
    for (std::size_t c = 0; c < C; ++c)
        for (std::size_t n = H; n < out[c].size(); ++n)
            ASSERT_NEAR(out[c][n], 1.0, 2e-6) << "channel " << c << " sample " << n;
}

TEST(PostProcessor, ZeroFramesGiveZeroOutput)
{
    PostProcessor post(C, N, H, blackman());
    for (int j = 0; j < 6; ++j)
    {
        const xt::xarray<double> block = post.processFrame(xt::zeros<double>({C, N}));
        for (double v : block)
            ASSERT_EQ(v, 0.0);
    }
}

TEST(PostProcessor, ZeroWindowReleasesRawSumsWithoutDividing)
{
    PostProcessor post(C, N, H, xt::zeros<float>({N}));
    xt::xarray<double> frame = xt::zeros<double>({C, N});
    frame(0, 0) = 5.0;
    for (int j = 0; j < 5; ++j)
    {
        const xt::xarray<double> block = post.processFrame(frame);
        for (double v : block)
            ASSERT_EQ(v, 0.0); // 0/0 would be NaN
    }
    for (double v : post.flush())
        ASSERT_EQ(v, 0.0);
}

TEST(PostProcessor, FlushReturnsThePendingTailNormalisedAndChangesNothing)
{
    PostProcessor post(C, N, H, blackman());
    resynthesise(6, constantOne, post);
    const xt::xarray<double> tail = post.flush();
    ASSERT_EQ(tail.shape()[0], C);
    ASSERT_EQ(tail.shape()[1], N - H);
    // Partial window sums: still close to 1 where the window carries weight.
    for (std::size_t c = 0; c < C; ++c)
        for (std::size_t n = 0; n < 2 * H; ++n)
            ASSERT_NEAR(tail(c, n), 1.0, 1e-5) << "sample " << n;
    EXPECT_EQ(post.flush(), tail);
}

struct TinyCase
{
    const char* name;
    double norm;
    double expected; // for y = 3.0
};

class ApplyTiny : public ::testing::TestWithParam<TinyCase> {};

TEST_P(ApplyTiny, DividesOnlyAboveTheSmallestNormalFloat)
{
    xt::xarray<double> y = {{3.0, 3.0}, {3.0, 3.0}};
    const xt::xarray<double> norm = {GetParam().norm, 1.0};
    applyTiny(y, norm);
    EXPECT_EQ(y(0, 0), GetParam().expected);
    EXPECT_EQ(y(1, 0), GetParam().expected);
    EXPECT_EQ(y(0, 1), 3.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ApplyTiny,
                         ::testing::Values(TinyCase{"Two", 2.0, 1.5}, TinyCase{"Zero", 0.0, 3.0},
                                           TinyCase{"Denormal", 1e-39, 3.0},
                                           TinyCase{"AtThreshold", 1.1754944e-38, 3.0},
                                           TinyCase{"JustAbove", 2e-38, 3.0 / 2e-38},
                                           TinyCase{"Negative", -1.0, 3.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PostProcessor, BatchOfFramesEqualsFrameByFrame)
{
    PFFFTTransformer fft(N, false);
    const xt::xtensor<float, 1> w = blackman();
    const std::size_t F = 5;
    xt::xarray<double> batch = xt::xarray<double>::from_shape({C, N, F});
    PostProcessor single(C, N, H, w);
    std::vector<xt::xarray<double>> expected;
    for (std::size_t f = 0; f < F; ++f)
    {
        const xt::xarray<double> frame = analysisFrame(fft, w, f, testSignal);
        for (std::size_t c = 0; c < C; ++c)
            for (std::size_t i = 0; i < N; ++i)
                batch(c, i, f) = frame(c, i);
        expected.push_back(single.process(frame));
    }

    PostProcessor batched(C, N, H, w);
    const xt::xarray<double> out = batched.process(batch);
    ASSERT_EQ(out.shape()[0], C);
    ASSERT_EQ(out.shape()[1], F * H);
    for (std::size_t f = 0; f < F; ++f)
        for (std::size_t c = 0; c < C; ++c)
            for (std::size_t i = 0; i < H; ++i)
                ASSERT_EQ(out(c, f * H + i), expected[f](c, i));
}

TEST(PostProcessor, BatchWorksForOneChannel)
{
    PostProcessor post(1, N, H, blackman());
    const xt::xarray<double> out = post.process(xt::zeros<double>({std::size_t(1), N, std::size_t(3)}));
    EXPECT_EQ(out.shape()[0], 1u);
    EXPECT_EQ(out.shape()[1], 3 * H);
}

TEST(PostProcessor, RejectsFramesOfTheWrongShape)
{
    PostProcessor post(C, N, H, blackman());
    EXPECT_THROW(post.processFrame(xt::zeros<double>({C, N + 2})), std::invalid_argument);
    EXPECT_THROW(post.processFrame(xt::zeros<double>({C + 1, N})), std::invalid_argument);
    EXPECT_THROW(post.process(xt::zeros<double>({C, N / 2, std::size_t(2)})), std::invalid_argument);
    EXPECT_THROW(post.process(xt::zeros<double>({N})), std::invalid_argument);
    EXPECT_THROW(PostProcessor(C, N, H, xt::zeros<float>({N - 1})), std::invalid_argument);
}

} // namespace
