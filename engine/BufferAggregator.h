#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include <xtensor/xarray.hpp>
#include <xtensor/xtensor.hpp>

/**
 * Shifts a contiguous row-major array left by n along its last axis and zeroes
 * the vacated tail; every row of a 2-D array is treated alike. With n at or
 * beyond the axis length the whole array becomes zero.
 */
template <class A>
void shiftArray(A& a, std::size_t n)
{
    static_assert(std::decay_t<A>::static_layout == xt::layout_type::row_major,
                  "shiftArray needs a contiguous row-major container");
    if (a.dimension() == 0 || a.size() == 0 || n == 0)
        return;
    const std::size_t width = a.shape().back();
    const std::size_t rows = a.size() / width;
    auto* data = a.data();
    using Value = std::remove_reference_t<decltype(*data)>;
    const std::size_t moved = n < width ? width - n : 0;
    for (std::size_t r = 0; r < rows; ++r)
    {
        Value* row = data + r * width;
        if (moved > 0)
            std::copy(row + n, row + width, row); // forward copy is safe for a left shift
        std::fill(row + moved, row + width, Value(0));
    }
}

/**
 * Fixed-capacity multi-channel sample queue whose contents always start at
 * column 0. Not synchronised: the owner guards shared instances.
 */
class BufferAggregator
{
public:
    /** Allocates {channels, capacity} once; the queue starts empty. */
    BufferAggregator(std::size_t channels, std::size_t capacity);

    /** Appends a {channels, n} block. Throws std::invalid_argument on a wrong
     *  channel count and std::length_error when the block does not fit. */
    void add(xt::xarray<double> block);

    /**
     * Returns the first `count` samples (all buffered ones when count is 0) and
     * removes them except the last `keep`, which the next call returns again.
     * Returns a 0-dimensional array and changes nothing when fewer than count
     * samples (or none) are buffered.
     */
    xt::xarray<double> get(std::size_t count, std::size_t keep);

    /** Returns everything buffered, shape {channels, size}, and empties the queue. */
    xt::xarray<double> flush();

    /** Valid samples per channel. */
    std::size_t size() const { return size_; }

    /** Fixed number of samples per channel the queue can hold. */
    std::size_t capacity() const { return buffer_.shape()[1]; }

private:
    xt::xarray<double> copyFront(std::size_t count) const;

    xt::xtensor<double, 2> buffer_;
    std::size_t size_ = 0;
};
