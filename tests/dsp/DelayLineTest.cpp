#include "dsp/DelayLine.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{
std::vector<float> ramp(std::size_t n, float offset)
{
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = offset + static_cast<float>(i) + 1.0f;
    return v;
}
} // namespace

TEST(DelayLine, OutputIsTheInputDelayedBySilenceFirstWhateverTheBlocks)
{
    constexpr std::size_t length = 5000;
    for (const std::size_t delay : {std::size_t(0), std::size_t(1), std::size_t(777), std::size_t(4999), std::size_t(6000)})
    {
        const std::vector<float> left = ramp(length, 0.0f), right = ramp(length, 0.5f);
        std::vector<float> outLeft(length), outRight(length);
        DelayLine line(2, delay);
        std::mt19937 random(static_cast<unsigned>(delay));
        std::uniform_int_distribution<std::size_t> block(0, 1500);
        for (std::size_t at = 0; at < length;)
        {
            const std::size_t n = std::min(block(random), length - at);
            const float* in[2] = {left.data() + at, right.data() + at};
            float* out[2] = {outLeft.data() + at, outRight.data() + at};
            line.process(in, out, n);
            at += n;
        }
        for (std::size_t t = 0; t < length; ++t)
        {
            ASSERT_EQ(outLeft[t], t < delay ? 0.0f : left[t - delay]) << "delay " << delay << " t " << t;
            ASSERT_EQ(outRight[t], t < delay ? 0.0f : right[t - delay]) << "delay " << delay << " t " << t;
        }
    }
}

TEST(DelayLine, WorksInPlace)
{
    std::vector<float> a = ramp(100, 0.0f), b = ramp(100, 100.0f);
    const std::vector<float> originalA = a, originalB = b;
    DelayLine line(2, 30);
    float* rows[2] = {a.data(), b.data()};
    line.process(rows, rows, 100);
    for (std::size_t t = 0; t < 100; ++t)
    {
        EXPECT_EQ(a[t], t < 30 ? 0.0f : originalA[t - 30]);
        EXPECT_EQ(b[t], t < 30 ? 0.0f : originalB[t - 30]);
    }
}
