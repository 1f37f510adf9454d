#include "dsp/StemOutputs.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
constexpr std::size_t fade = 100;
constexpr std::size_t block = 64;

/** Vocal and instrumental rows that add up to the dry row, as the engine's stems do. */
struct Signals
{
    std::vector<float> vocal, instrumental, dry;
    explicit Signals(std::size_t n) : vocal(n), instrumental(n), dry(n)
    {
        for (std::size_t t = 0; t < n; ++t)
        {
            vocal[t] = 0.25f + 0.001f * float(t % 17);
            instrumental[t] = -0.5f + 0.002f * float(t % 13);
            dry[t] = vocal[t] + instrumental[t];
        }
    }
};
} // namespace

TEST(StemOutputs, TheOtherOutputPlaysTheCounterpart)
{
    EXPECT_EQ(StemOutputs::counterpart(OutputSource::Vocals), OutputSource::Instrumental);
    EXPECT_EQ(StemOutputs::counterpart(OutputSource::Instrumental), OutputSource::Vocals);
    EXPECT_EQ(StemOutputs::counterpart(OutputSource::Dry), OutputSource::Dry);
}

// Through stem changes, fades to the input (bypass, late stems) and shortened fades, mid-fade changes
// included, the two outputs add up to the mixture at every sample; settled, each is exactly its source.
TEST(StemOutputs, BothOutputsAlwaysAddUpToTheMixture)
{
    StemOutputs outputs(fade, OutputSource::Vocals, block);
    const struct
    {
        OutputSource source;
        std::size_t within; // 0: a normal fade
    } changes[] = {{OutputSource::Instrumental, 0}, {OutputSource::Dry, 0},  {OutputSource::Vocals, 0},
                   {OutputSource::Dry, 30},          {OutputSource::Instrumental, 0}, {OutputSource::Vocals, 0}};
    const Signals s(block);
    std::vector<float> main(block), other(block);
    const auto run = [&] {
        const float* v[2] = {s.vocal.data(), s.vocal.data()};
        const float* i[2] = {s.instrumental.data(), s.instrumental.data()};
        const float* d[2] = {s.dry.data(), s.dry.data()};
        float* m[2] = {main.data(), main.data()};
        float* o[2] = {other.data(), other.data()};
        outputs.process(v, i, d, m, o, 2, block);
        for (std::size_t t = 0; t < block; ++t)
            ASSERT_NEAR(main[t] + other[t], s.dry[t], 1e-6f) << "sample " << t;
    };
    // One block per change: shorter than a fade, so every change but the first lands mid-fade.
    for (const auto& change : changes)
    {
        if (change.within > 0)
            outputs.setSourceWithin(change.source, change.within);
        else
            outputs.setSource(change.source);
        run();
    }
    for (int b = 0; b < 3; ++b)
        run();
    EXPECT_EQ(main, s.vocal);
    EXPECT_EQ(other, s.instrumental);
}
