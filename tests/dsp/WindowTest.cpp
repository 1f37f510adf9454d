#include "dsp/Window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace {

TEST(BlackmanWindow, MatchesTheSinglePrecisionValuesTheModelWasTrainedWith)
{
    const std::vector<float> w = getWindow(WindowType::Blackman, 4096);
    ASSERT_EQ(w.size(), 4096u);
    EXPECT_LT(w[0], 0.0f);
    EXPECT_NEAR(w[0], -1.49e-8, 0.05e-8);
    EXPECT_EQ(w[2048], 0.99999994f);
    EXPECT_NEAR(w[1], 2.01e-7, 0.02e-7);
    EXPECT_NEAR(w[4095], 2.01e-7, 0.02e-7);
}

TEST(BlackmanWindow, IsPeriodicAndFollowsTheClosedForm)
{
    const int N = 4096;
    const std::vector<float> w = getWindow(WindowType::Blackman, N);
    for (int n = 1; n < N; ++n)
        ASSERT_NEAR(w[std::size_t(n)], w[std::size_t(N - n)], 5e-7f) << "n = " << n;
    // Denominator N (periodic), not N - 1 (symmetric): the two differ by ~1e-3
    // near the flanks, far above the float rounding allowed here.
    for (int n = 0; n < N; ++n)
    {
        const double x = 2.0 * std::numbers::pi * n / N;
        const double reference = 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2 * x);
        ASSERT_NEAR(w[std::size_t(n)], reference, 1e-6) << "n = " << n;
    }
}

struct WindowCase
{
    const char* name;
    WindowType type;
    std::vector<float> expected;
};

class SymmetricWindows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(SymmetricWindows, FivePointValues)
{
    const std::vector<float> w = getWindow(GetParam().type, 5);
    ASSERT_EQ(w.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_NEAR(w[i], GetParam().expected[i], 1e-7f) << "index " << i;
    EXPECT_EQ(w[0], w[4]);
    EXPECT_EQ(w[1], w[3]);
}

INSTANTIATE_TEST_SUITE_P(Cases, SymmetricWindows,
                         ::testing::Values(WindowCase{"Hann", WindowType::Hann, {0.0f, 0.5f, 1.0f, 0.5f, 0.0f}},
                                           WindowCase{"Hamming", WindowType::Hamming,
                                                      {0.08f, 0.54f, 1.0f, 0.54f, 0.08f}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Window, FreeFunctionsAgreeWithGetWindow)
{
    EXPECT_EQ(hannWindow(64), getWindow(WindowType::Hann, 64));
    EXPECT_EQ(hammingWindow(64), getWindow(WindowType::Hamming, 64));
    EXPECT_EQ(blackmanWindow(64), getWindow(WindowType::Blackman, 64));
    EXPECT_EQ(hannWindow(5)[0], 0.0f);
    EXPECT_EQ(hannWindow(5)[2], 1.0f);
}

TEST(Window, ZeroLengthIsEmptyForEveryType)
{
    for (WindowType type : {WindowType::Hann, WindowType::Hamming, WindowType::Blackman})
        EXPECT_TRUE(getWindow(type, 0).empty()) << static_cast<int>(type);
}

TEST(Window, NegativeLengthThrows)
{
    for (WindowType type : {WindowType::Hann, WindowType::Hamming, WindowType::Blackman})
        EXPECT_THROW(getWindow(type, -1), std::length_error) << static_cast<int>(type);
}

TEST(Window, UnknownTypePrintsToStderrAndReturnsEmpty)
{
    ::testing::internal::CaptureStderr();
    const std::vector<float> w = getWindow(static_cast<WindowType>(3), 16);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(err, "Unknown window type: 3\n");
}

} // namespace
