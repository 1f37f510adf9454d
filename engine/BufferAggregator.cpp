#include "engine/BufferAggregator.h"

#include <stdexcept>
#include <string>

BufferAggregator::BufferAggregator(std::size_t channels, std::size_t capacity)
    : buffer_(xt::xtensor<double, 2>::shape_type{channels, capacity})
{
}

void BufferAggregator::add(xt::xarray<double> block)
{
    const std::size_t channels = buffer_.shape()[0];
    if (block.dimension() != 2 || block.shape()[0] != channels)
        throw std::invalid_argument("BufferAggregator::add: block must have shape {"
                                    + std::to_string(channels) + ", n}");
    const std::size_t n = block.shape()[1];
    checkRoom(n);
    const std::size_t cap = capacity();
    for (std::size_t c = 0; c < channels; ++c)
    {
        const double* src = block.data() + c * n;
        std::copy(src, src + n, buffer_.data() + c * cap + size_);
    }
    size_ += n;
}

void BufferAggregator::checkRoom(std::size_t n) const
{
    if (n > capacity() - size_)
        throw std::length_error("BufferAggregator::add: " + std::to_string(n)
                                + " samples do not fit (size " + std::to_string(size_)
                                + ", capacity " + std::to_string(capacity()) + ")");
}

void BufferAggregator::checkKeep(std::size_t count, std::size_t keep) const
{
    // Handing out more than was taken would make size_ wrap around.
    if (keep > count)
        throw std::invalid_argument("BufferAggregator::get: keep (" + std::to_string(keep)
                                    + ") exceeds count (" + std::to_string(count) + ")");
}

xt::xarray<double> BufferAggregator::copyFront(std::size_t count) const
{
    const std::size_t channels = buffer_.shape()[0];
    const std::size_t cap = capacity();
    xt::xarray<double> result = xt::xarray<double>::from_shape({channels, count});
    for (std::size_t c = 0; c < channels; ++c)
    {
        const double* src = buffer_.data() + c * cap;
        std::copy(src, src + count, result.data() + c * count);
    }
    return result;
}

xt::xarray<double> BufferAggregator::get(std::size_t count, std::size_t keep)
{
    const std::size_t c = count == 0 ? size_ : count;
    if (size_ == 0 || size_ < c)
        return xt::xarray<double>(0.0);
    checkKeep(c, keep);
    xt::xarray<double> result = copyFront(c);
    consume(c - keep);
    return result;
}

void BufferAggregator::consume(std::size_t consumed)
{
    // Only the samples still valid move to the front; the columns beyond size_
    // carry no meaning, so shifting the whole row (cost ~ capacity) would be
    // wasted work on the audio thread, which empties its queue on every block.
    const std::size_t remaining = size_ - consumed;
    if (consumed > 0 && remaining > 0)
    {
        const std::size_t channels = buffer_.shape()[0];
        const std::size_t cap = capacity();
        for (std::size_t ch = 0; ch < channels; ++ch)
        {
            double* row = buffer_.data() + ch * cap;
            std::copy(row + consumed, row + size_, row);
        }
    }
    size_ = remaining;
}

xt::xarray<double> BufferAggregator::flush()
{
    xt::xarray<double> result = copyFront(size_);
    size_ = 0;
    return result;
}
