#include "engine/BufferAggregator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

// Two channels: row 0 counts up from `first`, row 1 holds the negated values,
// so a mixed-up channel or an off-by-one column shows up at once.
xt::xarray<double> ramp(std::size_t n, double first)
{
    xt::xarray<double> block = xt::xarray<double>::from_shape({2, n});
    for (std::size_t i = 0; i < n; ++i)
    {
        block(0, i) = first + double(i);
        block(1, i) = -(first + double(i));
    }
    return block;
}

void expectRamp(const xt::xarray<double>& block, std::size_t n, double first)
{
    ASSERT_EQ(block.dimension(), 2u);
    ASSERT_EQ(block.shape()[0], 2u);
    ASSERT_EQ(block.shape()[1], n);
    for (std::size_t i = 0; i < n; ++i)
    {
        EXPECT_EQ(block(0, i), first + double(i)) << "column " << i;
        EXPECT_EQ(block(1, i), -(first + double(i))) << "column " << i;
    }
}

struct GetCase
{
    const char* name;
    std::size_t added;        // samples 0 .. added-1 were added
    std::size_t count, keep;  // the get call
    bool expectEmpty;         // 0-dimensional result expected
    std::size_t returned;     // columns returned otherwise (samples 0 .. returned-1)
    std::size_t sizeAfter;
};

class AggregatorGet : public ::testing::TestWithParam<GetCase> {};

TEST_P(AggregatorGet, ReturnsFrontAndConsumesAllButKept)
{
    const GetCase& c = GetParam();
    BufferAggregator queue(2, 16);
    if (c.added > 0)
        queue.add(ramp(c.added, 0.0));

    xt::xarray<double> out = queue.get(c.count, c.keep);

    if (c.expectEmpty)
    {
        EXPECT_EQ(out.dimension(), 0u);
        EXPECT_EQ(out(), 0.0);
    }
    else
    {
        expectRamp(out, c.returned, 0.0);
    }
    EXPECT_EQ(queue.size(), c.sizeAfter);
    // Whatever is left must be the samples right after the consumed ones.
    if (c.sizeAfter > 0)
        expectRamp(queue.flush(), c.sizeAfter, double(c.added - c.sizeAfter));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AggregatorGet,
    ::testing::Values(
        GetCase{"CountZeroTakesAll", 10, 0, 0, false, 10, 0},
        GetCase{"CountZeroOnEmpty", 0, 0, 0, true, 0, 0},
        GetCase{"ShortQueueKeepsAll", 5, 6, 0, true, 0, 5},
        GetCase{"ExactCount", 6, 6, 0, false, 6, 0},
        GetCase{"KeepLeavesOverlap", 10, 6, 2, false, 6, 6},
        GetCase{"KeepAllOfCount", 10, 4, 4, false, 4, 10},
        GetCase{"FullBufferTaken", 16, 16, 0, false, 16, 0},
        GetCase{"FullBufferKeep", 16, 16, 3, false, 16, 3},
        GetCase{"CountOnEmpty", 0, 4, 0, true, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BufferAggregator, KeptSamplesComeBackAtTheStartOfTheNextGet)
{
    BufferAggregator queue(2, 16);
    queue.add(ramp(10, 0.0));
    expectRamp(queue.get(6, 2), 6, 0.0);
    EXPECT_EQ(queue.size(), 6u);
    expectRamp(queue.get(6, 0), 6, 4.0);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(BufferAggregator, InterleavedAddAndGetKeepsOrderAcrossManyCycles)
{
    // Mimics the engine's model-rate queue: add uneven blocks, cut overlapping
    // segments. Every segment must be the exact continuation of the stream.
    BufferAggregator queue(2, 64);
    double nextIn = 0.0, nextOut = 0.0;
    const std::vector<std::size_t> blocks{7, 13, 1, 20, 9, 30, 3};
    for (int round = 0; round < 20; ++round)
    {
        const std::size_t n = blocks[round % blocks.size()];
        if (queue.size() + n > queue.capacity())
            break;
        queue.add(ramp(n, nextIn));
        nextIn += double(n);
        while (queue.size() >= 12)
        {
            xt::xarray<double> seg = queue.get(12, 4);
            expectRamp(seg, 12, nextOut);
            nextOut += 8.0;
        }
    }
    EXPECT_GT(nextOut, 100.0);
}

TEST(BufferAggregator, FlushReturnsEverythingAndEmpties)
{
    BufferAggregator queue(2, 8);
    queue.add(ramp(3, 5.0));
    expectRamp(queue.flush(), 3, 5.0);
    EXPECT_EQ(queue.size(), 0u);

    xt::xarray<double> empty = queue.flush();
    ASSERT_EQ(empty.dimension(), 2u);
    EXPECT_EQ(empty.shape()[0], 2u);
    EXPECT_EQ(empty.shape()[1], 0u);
}

TEST(BufferAggregator, CapacityIsFixedAndFillsExactly)
{
    BufferAggregator queue(2, 8);
    EXPECT_EQ(queue.capacity(), 8u);
    queue.add(ramp(5, 0.0));
    queue.add(ramp(3, 5.0));
    EXPECT_EQ(queue.size(), 8u);
    expectRamp(queue.get(0, 0), 8, 0.0);
    EXPECT_EQ(queue.capacity(), 8u);
}

TEST(BufferAggregator, RejectsMisuseWithoutCorruptingContents)
{
    BufferAggregator queue(2, 8);
    queue.add(ramp(6, 0.0));
    EXPECT_THROW(queue.add(ramp(3, 6.0)), std::length_error);
    EXPECT_THROW(queue.add(xt::xarray<double>::from_shape({1, 2})), std::invalid_argument);
    EXPECT_THROW(queue.add(xt::xarray<double>(1.0)), std::invalid_argument);
    EXPECT_THROW(queue.get(2, 3), std::invalid_argument);
    EXPECT_EQ(queue.size(), 6u);
    expectRamp(queue.flush(), 6, 0.0);
}

struct ShiftCase
{
    const char* name;
    std::size_t n;
    std::vector<double> expected;
};

class ShiftArray1D : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(ShiftArray1D, MovesLeftAndZeroesTail)
{
    xt::xtensor<double, 1> a{1, 2, 3, 4, 5};
    shiftArray(a, GetParam().n);
    ASSERT_EQ(a.size(), GetParam().expected.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(a(i), GetParam().expected[i]) << "index " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShiftArray1D,
    ::testing::Values(ShiftCase{"ByZero", 0, {1, 2, 3, 4, 5}},
                      ShiftCase{"ByOne", 1, {2, 3, 4, 5, 0}},
                      ShiftCase{"ByTwo", 2, {3, 4, 5, 0, 0}},
                      ShiftCase{"ByLength", 5, {0, 0, 0, 0, 0}},
                      ShiftCase{"BeyondLength", 7, {0, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShiftArray, ShiftsEveryRowOfA2DArrayAlike)
{
    xt::xarray<double> a{{1, 2, 3, 4}, {5, 6, 7, 8}};
    shiftArray(a, 3);
    xt::xarray<double> expected{{4, 0, 0, 0}, {8, 0, 0, 0}};
    EXPECT_EQ(a, expected);

    xt::xtensor<double, 2> b{{1, 2, 3}, {4, 5, 6}};
    shiftArray(b, 1);
    xt::xtensor<double, 2> expectedB{{2, 3, 0}, {5, 6, 0}};
    EXPECT_EQ(b, expectedB);
}

} // namespace
