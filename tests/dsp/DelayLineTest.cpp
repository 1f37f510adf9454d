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

// A line that takes over from another plays on the same timeline: shorter lines continue at once,
// a longer one has silence only where the other held nothing.
TEST(DelayLine, ContinuesAnotherLinesTimeline)
{
    const auto ramp = [](float from, std::size_t n) {
        std::vector<float> v(n);
        for (std::size_t i = 0; i < n; ++i)
            v[i] = from + float(i);
        return v;
    };
    for (const std::size_t delay : {std::size_t(0), std::size_t(6), std::size_t(10), std::size_t(15)})
    {
        SCOPED_TRACE(delay);
        DelayLine first(2, 10);
        std::vector<float> before = ramp(1.0f, 97), out(97), right(97);
        const float* in[2] = {before.data(), before.data()};
        float* o[2] = {out.data(), right.data()};
        first.process(in, o, before.size());

        DelayLine next(2, delay);
        next.continueFrom(first);
        std::vector<float> after = ramp(98.0f, 30), got(30), gotRight(30);
        const float* in2[2] = {after.data(), after.data()};
        float* o2[2] = {got.data(), gotRight.data()};
        next.process(in2, o2, after.size());
        for (std::size_t i = 0; i < after.size(); ++i)
        {
            // Sample 98 + i was input i of this block; the output is the input `delay` samples before it.
            const float input = 98.0f + float(i) - float(delay);
            const float expected = input >= 88.0f ? input : 0.0f; // the first line held samples 88..97
            EXPECT_EQ(got[i], expected) << i;
            EXPECT_EQ(gotRight[i], expected) << i;
        }
    }
}
