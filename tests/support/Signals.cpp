#include "tests/support/Signals.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

SampleAt sampleOf(const xt::xarray<float>& signal)
{
    return [&signal](std::size_t c, std::size_t t) { return signal(c, t); };
}

namespace
{
float silence(std::size_t, std::size_t)
{
    return 0.0f;
}
} // namespace

bool isSilent(const SampleAt& signal, std::size_t from, std::size_t to)
{
    return identical(signal, silence, from, to);
}

bool identical(const SampleAt& a, const SampleAt& b, std::size_t from, std::size_t to)
{
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t t = from; t < to; ++t)
            if (a(c, t) != b(c, t))
                return false;
    return true;
}

float largestDifference(const SampleAt& a, const SampleAt& b, std::size_t from, std::size_t to)
{
    float worst = 0.0f;
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t t = from; t < to; ++t)
        {
            const float d = std::abs(a(c, t) - b(c, t));
            worst = std::max(worst, std::isfinite(d) ? d : std::numeric_limits<float>::infinity());
        }
    return worst;
}

std::size_t firstNonFinite(const SampleAt& signal, std::size_t from, std::size_t to)
{
    for (std::size_t t = from; t < to; ++t)
        for (std::size_t c = 0; c < 2; ++c)
            if (!std::isfinite(signal(c, t)))
                return t;
    return to;
}

double rms(const SampleAt& signal, std::size_t from, std::size_t to)
{
    return rmsDifference(signal, silence, from, to);
}

double rmsDifference(const SampleAt& a, const SampleAt& b, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t t = from; t < to; ++t)
        {
            const double d = static_cast<double>(a(c, t)) - static_cast<double>(b(c, t));
            sum += d * d;
        }
    return std::sqrt(sum / (2.0 * static_cast<double>(to - from)));
}

std::vector<int> randomBlockSizes(unsigned seed, int smallest, int largest, std::size_t count, std::size_t firstEmpty,
                                  std::size_t emptyEvery)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> size(smallest, largest);
    std::vector<int> sizes(count);
    for (std::size_t i = 0; i < count; ++i)
        sizes[i] = i >= firstEmpty && (i - firstEmpty) % emptyEvery == 0 ? 0 : size(random);
    return sizes;
}
