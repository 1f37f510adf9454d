#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

/**
 * Fixed-capacity ring of multi-channel float samples between exactly one producer thread and one
 * consumer thread. Neither side ever waits or locks: each side advances only its own counter and
 * reads the other's, so a real-time audio thread can be either end. Allocates only when built.
 */
class SampleRing
{
public:
    /** Allocates channels x capacity samples. Throws std::invalid_argument for 0 channels or capacity. */
    SampleRing(std::size_t channels, std::size_t capacity);

    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    std::size_t channels() const { return channelCount; }
    std::size_t capacity() const { return slots; }

    /** Producer: room for this many more samples per channel. */
    std::size_t writable() const;

    /** Consumer: samples per channel ready to be read. */
    std::size_t readable() const;

    /** Producer: appends n samples of every channel rows[c]; n must not exceed writable(). */
    void write(const float* const* rows, std::size_t n);

    /** Consumer: moves the n oldest samples of every channel into rows[c]; n must not exceed readable(). */
    void read(float* const* rows, std::size_t n);

    /** Consumer: drops the n oldest samples; n must not exceed readable(). */
    void discard(std::size_t n);

private:
    std::size_t channelCount;
    std::size_t slots;
    std::vector<float> storage; // channel c occupies [c * slots, (c + 1) * slots)
    // Monotonic counts; each is written by one side only. Apart, so the two sides do not share a cache line.
    alignas(64) std::atomic<std::size_t> written{0};
    alignas(64) std::atomic<std::size_t> consumed{0};
};
