#include "engine/SeparationPipeline.h"
#include "tests/support/ContextNetwork.h"

#include <gtest/gtest.h>
#include <xtensor/xbuilder.hpp>
#include <xtensor/xview.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

// The single-threaded pipeline: its stems depend on the input samples alone, and the network runs
// once per stride of new frames.

namespace
{
constexpr std::size_t hopSize = separatorModelConfig.hopSize;

xt::xarray<float> noiseMix(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    xt::xarray<float> x = xt::zeros<float>({std::size_t(2), n});
    for (std::size_t t = 0; t < n; ++t)
    {
        const float common = 0.3f * std::sin(0.01f * static_cast<float>(t)) * (1.0f + 0.5f * std::sin(1e-4f * static_cast<float>(t)));
        x(0, t) = common + noise(random);
        x(1, t) = common + noise(random);
    }
    return x;
}

struct Output
{
    std::vector<float> samples[2][2]; // [stem][channel]
    std::size_t length() const { return samples[0][0].size(); }
};

/** Pushes input in the given chunk sizes (cycled), then ends the stream; returns both stems. */
Output separate(SeparationPipeline& pipeline, const xt::xarray<float>& input, const std::vector<std::size_t>& chunks)
{
    Output out;
    const StemSink sink = [&](const float* const* vocal, const float* const* instrumental, std::size_t n) {
        for (std::size_t c = 0; c < 2; ++c)
        {
            out.samples[0][c].insert(out.samples[0][c].end(), vocal[c], vocal[c] + n);
            out.samples[1][c].insert(out.samples[1][c].end(), instrumental[c], instrumental[c] + n);
        }
        return true;
    };
    const std::size_t n = input.shape(1);
    for (std::size_t at = 0, k = 0; at < n; ++k)
    {
        const std::size_t size = std::min(chunks[k % chunks.size()], n - at);
        pipeline.push(xt::view(input, xt::all(), xt::range(at, at + size)), sink);
        at += size;
    }
    pipeline.finish(sink);
    return out;
}

std::vector<std::size_t> randomChunks(unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> size(0, 9000);
    std::vector<std::size_t> chunks(101);
    for (auto& c : chunks)
        c = size(random);
    chunks[3] = 1;
    chunks[50] = 700000; // more than the pipeline takes through its resampler at once
    return chunks;
}
} // namespace

TEST(SeparationPipeline, StemsDependOnlyOnTheInputNotOnTheChunking)
{
    for (const double rate : {44100.0, 48000.0, 22050.0, 96000.0})
    {
        SCOPED_TRACE(rate);
        const xt::xarray<float> input = noiseMix(static_cast<std::size_t>(9.0 * rate), 5);
        SeparationPipeline whole(rate, std::make_shared<ContextNetwork>(), separatorModelConfig, 60);
        const Output reference = separate(whole, input, {input.shape(1)});
        for (const unsigned seed : {1u, 2u})
        {
            SeparationPipeline chunked(rate, std::make_shared<ContextNetwork>(), separatorModelConfig, 60);
            const Output out = separate(chunked, input, randomChunks(seed));
            ASSERT_EQ(out.length(), reference.length());
            for (std::size_t stem = 0; stem < 2; ++stem)
                for (std::size_t c = 0; c < 2; ++c)
                    EXPECT_EQ(out.samples[stem][c], reference.samples[stem][c]) << "stem " << stem << " channel " << c;
        }
    }
}

TEST(SeparationPipeline, TheGridDecidesTheStemsSoAnotherStrideChangesThem)
{
    // The fixture network is context dependent enough to tell two grids apart; without this the
    // chunking test above could pass with a network that ignores its segment.
    const xt::xarray<float> input = noiseMix(400000, 6);
    SeparationPipeline a(44100.0, std::make_shared<ContextNetwork>(), separatorModelConfig, 60);
    SeparationPipeline b(44100.0, std::make_shared<ContextNetwork>(), separatorModelConfig, 61);
    EXPECT_NE(separate(a, input, {4096}).samples[0][0], separate(b, input, {4096}).samples[0][0]);
}

TEST(SeparationPipeline, NetworkRunsOncePerStrideOfNewFrames)
{
    struct Case
    {
        std::size_t framesPerRun;
        std::size_t runs;
    };
    for (const Case c : {Case{60, 1}, Case{60, 4}, Case{253, 2}, Case{1, 7}})
    {
        auto network = std::make_shared<ContextNetwork>();
        SeparationPipeline pipeline(44100.0, network, separatorModelConfig, c.framesPerRun);
        const StemSink ignore = [](const float* const*, const float* const*, std::size_t) { return true; };
        // At 44.1 kHz every stride of framesPerRun hops completes one run.
        const std::size_t stride = c.framesPerRun * hopSize;
        pipeline.push(xt::zeros<float>({std::size_t(2), c.runs * stride - 1}), ignore);
        EXPECT_EQ(network->runs, c.runs - 1) << c.framesPerRun;
        pipeline.push(xt::zeros<float>({std::size_t(2), std::size_t(1)}), ignore);
        EXPECT_EQ(network->runs, c.runs) << c.framesPerRun;
    }
}

TEST(SeparationPipeline, DeliversTheWholeStreamAlignedAtEveryLength)
{
    struct Case
    {
        double rate;
        std::size_t length;
        std::size_t shortBy; // the two rate conversions may round away a sample at the very end
    };
    for (const Case c : {Case{44100.0, 1, 0}, Case{44100.0, 4095, 0}, Case{44100.0, 300001, 0}, Case{48000.0, 5, 2},
                         Case{48000.0, 200000, 2}, Case{8000.0, 30000, 2}})
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.length << " samples");
        const xt::xarray<float> input = noiseMix(c.length, 8);
        SeparationPipeline pipeline(c.rate, std::make_shared<ContextNetwork>(), separatorModelConfig, 60);
        const Output out = separate(pipeline, input, {3000});
        EXPECT_LE(out.length(), c.length);
        EXPECT_GE(out.length() + c.shortBy, c.length);
        EXPECT_EQ(pipeline.samplesDelivered(), out.length());
        if (c.rate == 44100.0)
        {
            // Mixture minus vocal, computed in double: the stems sum to the input.
            float worst = 0.0f;
            for (std::size_t ch = 0; ch < 2; ++ch)
                for (std::size_t t = 0; t < out.length(); ++t)
                    worst = std::max(worst, std::abs(out.samples[0][ch][t] + out.samples[1][ch][t] - input(ch, t)));
            EXPECT_LE(worst, 1e-6f);
        }
    }
}

TEST(SeparationPipeline, NonFiniteInputCountsAsSilence)
{
    xt::xarray<float> input = noiseMix(150000, 9);
    xt::xarray<float> cleaned = input;
    for (std::size_t t = 70000; t < 70300; ++t)
    {
        input(t % 2, t) = t % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : -std::numeric_limits<float>::infinity();
        cleaned(t % 2, t) = 0.0f;
    }
    SeparationPipeline dirty(44100.0, std::make_shared<ContextNetwork>(), separatorModelConfig, 60);
    SeparationPipeline clean(44100.0, std::make_shared<ContextNetwork>(), separatorModelConfig, 60);
    EXPECT_EQ(separate(dirty, input, {5000}).samples[0][1], separate(clean, cleaned, {5000}).samples[0][1]);
}

TEST(SeparationPipeline, ASinkThatStopsEndsTheWork)
{
    auto network = std::make_shared<ContextNetwork>();
    SeparationPipeline pipeline(44100.0, network, separatorModelConfig, 60);
    const StemSink refuse = [](const float* const*, const float* const*, std::size_t) { return false; };
    EXPECT_FALSE(pipeline.push(noiseMix(400000, 3), refuse));
    EXPECT_EQ(network->runs, 1u) << "no further runs once the sink has stopped the pipeline";
    EXPECT_EQ(pipeline.samplesDelivered(), 0u);
}

TEST(SeparationPipeline, RejectsWhatItCannotRun)
{
    const auto network = std::make_shared<ContextNetwork>();
    EXPECT_THROW(SeparationPipeline(44100.0, network, separatorModelConfig, 0), std::invalid_argument);
    EXPECT_THROW(SeparationPipeline(44100.0, network, separatorModelConfig, maxFramesPerRun(separatorModelConfig) + 1),
                 std::invalid_argument);
    EXPECT_NO_THROW(SeparationPipeline(44100.0, network, separatorModelConfig, maxFramesPerRun(separatorModelConfig)));
    EXPECT_THROW(SeparationPipeline(0.0, network, separatorModelConfig, 60), std::invalid_argument);
    EXPECT_THROW(SeparationPipeline(44100.0, nullptr, separatorModelConfig, 60), std::invalid_argument);

    SeparationPipeline pipeline(44100.0, network, separatorModelConfig, 60);
    const StemSink ignore = [](const float* const*, const float* const*, std::size_t) { return true; };
    EXPECT_THROW(pipeline.push(xt::zeros<float>({std::size_t(1), std::size_t(100)}), ignore), std::invalid_argument);
    EXPECT_THROW(pipeline.push(xt::zeros<float>({std::size_t(100)}), ignore), std::invalid_argument);
}
