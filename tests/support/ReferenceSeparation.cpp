#include "tests/support/ReferenceSeparation.h"

#include "inference/ModelConfig.h"
#include "engine/SeparationPipeline.h"
#include "inference/InferenceONNX.h"
#include "inference/ModelResource.h"
#include "tests/support/Deadline.h"

#include <xtensor/xbuilder.hpp>
#include <xtensor/xview.hpp>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
xt::xarray<float> separateInOnePiece(const xt::xarray<float>& input, double sampleRate, const ModelConfig& config,
                                     std::size_t framesPerRun)
{
    const std::vector<std::uint8_t> model = descrambleModel();
    std::size_t delivered = 0;
    xt::xarray<float> stems = separateWithPipeline(
        input, sampleRate, InferenceONNX::createSeparator(model.data(), model.size(), config), config, framesPerRun,
        &delivered);
    if (delivered != input.shape(1))
        throw std::runtime_error("separateWithEngine: " + std::to_string(delivered) + " of " +
                                 std::to_string(input.shape(1)) + " samples came out");
    return stems;
}
} // namespace

xt::xarray<float> separateWithPipeline(const xt::xarray<float>& input, double sampleRate,
                                       std::shared_ptr<IInference> network, const ModelConfig& framing,
                                       std::size_t framesPerRun, std::size_t* delivered)
{
    SeparationPipeline pipeline(sampleRate, std::move(network), framing, framesPerRun);
    const std::size_t n = input.shape(1);
    xt::xarray<float> stems = xt::zeros<float>({std::size_t{2}, std::size_t{2}, n});
    std::size_t at = 0;
    const StemSink sink = [&](const float* const* vocal, const float* const* instrumental, std::size_t count) {
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t t = 0; t < count; ++t)
            {
                stems(0, c, at + t) = vocal[c][t];
                stems(1, c, at + t) = instrumental[c][t];
            }
        at += count;
        return true;
    };
    pipeline.push(input, sink);
    pipeline.finish(sink);
    if (delivered != nullptr)
        *delivered = at;
    return stems;
}

xt::xarray<float> separateWithEngine(const xt::xarray<float>& input, double sampleRate)
{
    return separateWithEngine(input, sampleRate, separatorModelConfig, realtimeFramesPerRun);
}

xt::xarray<float> separateWithEngine(const xt::xarray<float>& input, double sampleRate, const ModelConfig& framing,
                                     std::size_t framesPerRun)
{
    return runWithDeadline("the reference separation", std::chrono::seconds(900),
                           [&] { return separateInOnePiece(input, sampleRate, framing, framesPerRun); });
}

xt::xarray<float> makeTestMix(std::size_t n, double sampleRate, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    xt::xarray<float> mix = xt::zeros<float>({std::size_t{2}, n});
    const double twoPi = 2.0 * std::numbers::pi;
    double lowPassed = 0.0;
    for (std::size_t t = 0; t < n; ++t)
    {
        const double time = static_cast<double>(t) / sampleRate;
        // A gliding tone with a slow tremolo: no period that a misaligned copy could match.
        const double glide = 220.0 * time + 40.0 * time * time;
        const double voice = 0.25 * std::sin(twoPi * glide) * (0.6 + 0.4 * std::sin(twoPi * 0.7 * time));
        lowPassed = 0.95 * lowPassed + 0.05 * noise(random);
        const double common = voice + 0.2 * lowPassed;
        mix(0, t) = static_cast<float>(common + 0.05 * noise(random));
        mix(1, t) = static_cast<float>(common + 0.05 * noise(random));
    }
    return mix;
}

float deviationFromStems(const SampleAt& output, const xt::xarray<float>& stems, const StemAt& stemAt,
                         std::size_t latency, std::size_t from, std::size_t to)
{
    if (from < latency || to - latency > stems.shape(2))
        throw std::invalid_argument("deviationFromStems: range outside the reference");
    return largestDifference(output, [&](std::size_t c, std::size_t t) { return stems(stemAt(t), c, t - latency); },
                             from, to);
}
