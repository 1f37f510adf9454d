#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include <xtensor/xlayout.hpp>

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
