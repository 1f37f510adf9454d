#include "engine/SampleRing.h"
#include "tests/support/Deadline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <stdexcept>
#include <vector>

namespace
{
using namespace std::chrono_literals;

/** Sample i of channel c in the test stream: unique, so a sample out of place shows. */
float streamSample(std::size_t c, std::size_t i)
{
    return static_cast<float>(i) + 0.25f * static_cast<float>(c);
}

std::vector<std::vector<float>> streamRows(std::size_t channels, std::size_t from, std::size_t n)
{
    std::vector<std::vector<float>> rows(channels, std::vector<float>(n));
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < n; ++i)
            rows[c][i] = streamSample(c, from + i);
    return rows;
}
} // namespace

TEST(SampleRing, RejectsAnEmptyShape)
{
    EXPECT_THROW(SampleRing(0, 16), std::invalid_argument);
    EXPECT_THROW(SampleRing(2, 0), std::invalid_argument);
}

// Writes, reads and discards of every size, wrapping around the end many times, on one thread:
// the counts always add up and every sample comes out once, in order, in its own channel.
TEST(SampleRing, KeepsOrderAndCountsAcrossTheWrap)
{
    constexpr std::size_t channels = 3, capacity = 37;
    SampleRing ring(channels, capacity);
    std::mt19937 random(5);
    std::size_t written = 0, consumed = 0;
    for (int step = 0; step < 5000; ++step)
    {
        ASSERT_EQ(ring.readable(), written - consumed);
        ASSERT_EQ(ring.writable(), capacity - (written - consumed));
        if (random() % 2 == 0)
        {
            const std::size_t n = random() % (ring.writable() + 1);
            const auto rows = streamRows(channels, written, n);
            const float* in[channels] = {rows[0].data(), rows[1].data(), rows[2].data()};
            ring.write(in, n);
            written += n;
        }
        else
        {
            const std::size_t n = random() % (ring.readable() + 1);
            if (random() % 4 == 0)
            {
                ring.discard(n);
                consumed += n;
                continue;
            }
            std::vector<std::vector<float>> rows(channels, std::vector<float>(n));
            float* out[channels] = {rows[0].data(), rows[1].data(), rows[2].data()};
            ring.read(out, n);
            for (std::size_t c = 0; c < channels; ++c)
                for (std::size_t i = 0; i < n; ++i)
                    ASSERT_EQ(rows[c][i], streamSample(c, consumed + i)) << "channel " << c << " sample " << consumed + i;
            consumed += n;
        }
    }
}

// One producer and one consumer thread, neither ever waiting on the other: the consumer sees the
// whole stream in order (the ThreadSanitizer run checks the two sides' memory ordering).
TEST(SampleRing, CarriesAStreamBetweenTwoThreads)
{
    constexpr std::size_t channels = 2, total = 400000;
    SampleRing ring(channels, 1000);
    auto producer = std::async(std::launch::async, [&] {
        std::mt19937 random(1);
        for (std::size_t sent = 0; sent < total;)
        {
            const std::size_t n = std::min({ring.writable(), std::size_t(random() % 300), total - sent});
            if (n == 0)
            {
                std::this_thread::yield();
                continue;
            }
            const auto rows = streamRows(channels, sent, n);
            const float* in[channels] = {rows[0].data(), rows[1].data()};
            ring.write(in, n);
            sent += n;
        }
    });
    runWithDeadline("consuming the stream", 120s, [&] {
        std::mt19937 random(2);
        std::vector<float> left(300), right(300);
        float* out[channels] = {left.data(), right.data()};
        for (std::size_t received = 0; received < total;)
        {
            const std::size_t n = std::min(ring.readable(), std::size_t(random() % 300));
            if (n == 0)
            {
                std::this_thread::yield();
                continue;
            }
            ring.read(out, n);
            for (std::size_t i = 0; i < n; ++i)
            {
                ASSERT_EQ(left[i], streamSample(0, received + i));
                ASSERT_EQ(right[i], streamSample(1, received + i));
            }
            received += n;
        }
    });
    producer.get();
}
