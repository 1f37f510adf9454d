#include "engine/SampleRing.h"

#include <algorithm>
#include <stdexcept>

SampleRing::SampleRing(std::size_t channels, std::size_t capacity)
    : channelCount(channels), slots(capacity)
{
    if (channels == 0 || capacity == 0)
        throw std::invalid_argument("SampleRing: channels and capacity must be non-zero");
    storage.assign(channels * capacity, 0.0f);
}

std::size_t SampleRing::writable() const
{
    // The producer's own count needs no ordering; the consumer's must be seen after its reads finished.
    return slots - (written.load(std::memory_order_relaxed) - consumed.load(std::memory_order_acquire));
}

std::size_t SampleRing::readable() const
{
    return written.load(std::memory_order_acquire) - consumed.load(std::memory_order_relaxed);
}

void SampleRing::write(const float* const* rows, std::size_t n)
{
    const std::size_t start = written.load(std::memory_order_relaxed) % slots;
    const std::size_t first = std::min(n, slots - start);
    for (std::size_t c = 0; c < channelCount; ++c)
    {
        float* line = storage.data() + c * slots;
        std::copy(rows[c], rows[c] + first, line + start);
        std::copy(rows[c] + first, rows[c] + n, line);
    }
    written.store(written.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

void SampleRing::read(float* const* rows, std::size_t n)
{
    const std::size_t start = consumed.load(std::memory_order_relaxed) % slots;
    const std::size_t first = std::min(n, slots - start);
    for (std::size_t c = 0; c < channelCount; ++c)
    {
        const float* line = storage.data() + c * slots;
        std::copy(line + start, line + start + first, rows[c]);
        std::copy(line, line + (n - first), rows[c] + first);
    }
    consumed.store(consumed.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

void SampleRing::discard(std::size_t n)
{
    consumed.store(consumed.load(std::memory_order_relaxed) + n, std::memory_order_release);
}
