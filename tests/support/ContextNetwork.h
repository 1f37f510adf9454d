#pragma once

#include "inference/IInference.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

/**
 * A network double whose answer for every frame depends on the whole segment (a gain from the
 * segment's mean magnitude), as the trained network's normalisation does: a segment cut elsewhere
 * changes the stems. With a jitter it also sleeps a random 0 to jitter per run, so the thread that
 * calls it falls behind and catches up in a different rhythm every run.
 */
class ContextNetwork final : public IInference
{
public:
    explicit ContextNetwork(std::chrono::milliseconds jitter = std::chrono::milliseconds(0), unsigned seed = 1)
        : jitter(jitter), random(seed)
    {
    }

    bool run(const float* input, float* output, const Shape& shape) override
    {
        if (jitter.count() > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(random() % (1000 * jitter.count())));
        const std::uint64_t n = shape.elementCount();
        double sum = 0.0;
        for (std::uint64_t i = 0; i < n; ++i)
            sum += std::abs(input[i]);
        const auto gain = static_cast<float>(0.5 + 0.4 * std::tanh(sum / static_cast<double>(n)));
        for (std::uint64_t i = 0; i < n; ++i)
            output[i] = gain * input[i];
        ++runs;
        return true;
    }

    std::atomic<std::size_t> runs{0};

private:
    std::chrono::milliseconds jitter;
    std::mt19937 random;
};
