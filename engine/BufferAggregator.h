#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "dsp/ShiftArray.h"

#include <xtensor/xarray.hpp>
#include <xtensor/xtensor.hpp>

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
     * Appends n samples of every channel c from rows[c][0, n), each passed through
     * convert (Sample -> double). Throws std::length_error when they do not fit.
     * Allocates nothing, so it may run under a lock the audio thread takes.
     */
    template <class Sample, class Convert>
    void add(const Sample* const* rows, std::size_t n, Convert convert)
    {
        checkRoom(n);
        const std::size_t channels = buffer_.shape()[0], cap = capacity();
        for (std::size_t c = 0; c < channels; ++c)
        {
            double* destination = buffer_.data() + c * cap + size_;
            for (std::size_t i = 0; i < n; ++i)
                destination[i] = convert(rows[c][i]);
        }
        size_ += n;
    }

    /**
     * Returns the first `count` samples (all buffered ones when count is 0) and
     * removes them except the last `keep`, which the next call returns again.
     * Returns a 0-dimensional array and changes nothing when fewer than count
     * samples (or none) are buffered.
     */
    xt::xarray<double> get(std::size_t count, std::size_t keep);

    /**
     * As get, but copies the samples into rows[c][0, count) (converted to Sample) instead of
     * returning them; count 0 takes all. Returns the number copied, 0 (changing nothing) when
     * fewer than count are buffered. Allocates nothing.
     */
    template <class Sample>
    std::size_t getInto(std::size_t count, std::size_t keep, Sample* const* rows)
    {
        const std::size_t c = count == 0 ? size_ : count;
        if (size_ == 0 || size_ < c)
            return 0;
        checkKeep(c, keep);
        const std::size_t channels = buffer_.shape()[0], cap = capacity();
        for (std::size_t ch = 0; ch < channels; ++ch)
        {
            const double* source = buffer_.data() + ch * cap;
            for (std::size_t i = 0; i < c; ++i)
                rows[ch][i] = static_cast<Sample>(source[i]);
        }
        consume(c - keep);
        return c;
    }

    /** Returns everything buffered, shape {channels, size}, and empties the queue. */
    xt::xarray<double> flush();

    /** Valid samples per channel. */
    std::size_t size() const { return size_; }

    /** Fixed number of samples per channel the queue can hold. */
    std::size_t capacity() const { return buffer_.shape()[1]; }

private:
    xt::xarray<double> copyFront(std::size_t count) const;
    void checkRoom(std::size_t n) const;
    void checkKeep(std::size_t count, std::size_t keep) const;
    void consume(std::size_t consumed);

    xt::xtensor<double, 2> buffer_;
    std::size_t size_ = 0;
};
