#include "engine/BufferAggregator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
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

// The copy-only paths used under the engine's locks must behave exactly like add/get: a queue fed
// through raw float rows and emptied into caller rows is mirrored against one using arrays.
TEST(BufferAggregator, RowPathsMatchTheArrayPathsThroughRepeatedCycles)
{
    BufferAggregator viaArrays(2, 40), viaRows(2, 40);
    double next = 0.0, expectedFirst = 0.0;
    std::vector<float> out0(40), out1(40);
    float* outRows[2] = {out0.data(), out1.data()};
    const std::size_t adds[] = {7, 13, 1, 20, 9};
    const std::size_t gets[][2] = {{5, 2}, {10, 0}, {0, 0}, {12, 4}, {3, 3}};
    for (int cycle = 0; cycle < 5; ++cycle)
    {
        const xt::xarray<double> block = ramp(adds[cycle], next);
        const xt::xarray<float> floats = block;
        const float* inRows[2] = {floats.data(), floats.data() + adds[cycle]};
        viaArrays.add(block);
        viaRows.add(inRows, adds[cycle], [](float v) { return double(v); });
        next += double(adds[cycle]);
        ASSERT_EQ(viaRows.size(), viaArrays.size());

        const auto [count, keep] = std::pair{gets[cycle][0], gets[cycle][1]};
        const xt::xarray<double> expected = viaArrays.get(count, keep);
        const std::size_t copied = viaRows.getInto(count, keep, outRows);
        ASSERT_EQ(copied, expected.shape()[1]) << "cycle " << cycle;
        for (std::size_t i = 0; i < copied; ++i)
        {
            EXPECT_EQ(double(out0[i]), expected(0, i)) << "cycle " << cycle << " column " << i;
            EXPECT_EQ(double(out1[i]), expected(1, i)) << "cycle " << cycle << " column " << i;
        }
        EXPECT_EQ(viaRows.size(), viaArrays.size()) << "cycle " << cycle;
        expectedFirst += double(copied - keep);
    }
    expectRamp(viaRows.flush(), viaArrays.size(), expectedFirst);
}

TEST(BufferAggregator, RowPathsConvertAndRefuseWhatDoesNotFit)
{
    BufferAggregator queue(2, 4);
    const float left[] = {1.5f, -2.0f, 3.0f}, right[] = {4.0f, 5.0f, 6.0f};
    const float* rows[2] = {left, right};
    queue.add(rows, 3, [](float v) { return 2.0 * double(v); });
    EXPECT_THROW(queue.add(rows, 2, [](float v) { return double(v); }), std::length_error);
    EXPECT_EQ(queue.size(), 3u);

    double out0[4] = {}, out1[4] = {};
    double* outRows[2] = {out0, out1};
    EXPECT_EQ(queue.getInto(4, 0, outRows), 0u) << "fewer than count buffered";
    EXPECT_THROW(queue.getInto(2, 3, outRows), std::invalid_argument);
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.getInto(0, 0, outRows), 3u);
    EXPECT_EQ(out0[0], 3.0);
    EXPECT_EQ(out0[1], -4.0);
    EXPECT_EQ(out1[2], 12.0);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.getInto(0, 0, outRows), 0u) << "empty queue";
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
