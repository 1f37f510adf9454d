#include "dsp/StemCrossfader.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
constexpr std::size_t fade = 100;

/** Three constant sources (vocal 1, instrumental 10, dry 100) through the fader, n samples, channel 0. */
std::vector<float> mix(StemCrossfader& fader, std::size_t n)
{
    const std::vector<float> vocal(n, 1.0f), instrumental(n, 10.0f), dry(n, 100.0f);
    std::vector<float> out(n, -1.0f), discard(n);
    const float* v[2] = {vocal.data(), vocal.data()};
    const float* i[2] = {instrumental.data(), instrumental.data()};
    const float* d[2] = {dry.data(), dry.data()};
    float* o[2] = {out.data(), discard.data()};
    fader.process(v, i, d, o, 2, n);
    return out;
}
} // namespace

TEST(StemCrossfader, SettledSourceIsCopiedExactly)
{
    StemCrossfader fader(fade, OutputSource::Instrumental);
    for (const float s : mix(fader, 50))
        EXPECT_EQ(s, 10.0f);
    fader.setSource(OutputSource::Dry, true);
    for (const float s : mix(fader, 50))
        EXPECT_EQ(s, 100.0f);
}

TEST(StemCrossfader, ChangeFadesLinearlyOverTheFadeLengthAcrossBlocks)
{
    StemCrossfader fader(fade, OutputSource::Vocals);
    fader.setSource(OutputSource::Instrumental);
    std::vector<float> out = mix(fader, 30);
    const std::vector<float> rest = mix(fader, 200);
    out.insert(out.end(), rest.begin(), rest.end());
    for (std::size_t k = 0; k < out.size(); ++k)
    {
        const float p = std::min(1.0f, static_cast<float>(k + 1) / fade);
        EXPECT_NEAR(out[k], 1.0f + 9.0f * p, 1e-4f) << k;
    }
    EXPECT_EQ(out.back(), 10.0f);
    EXPECT_FALSE(fader.fading());
}

TEST(StemCrossfader, ChangeMidFadeKeepsTheGainsSummingToOne)
{
    StemCrossfader fader(fade, OutputSource::Vocals);
    fader.setSource(OutputSource::Instrumental);
    mix(fader, 50);
    fader.setSource(OutputSource::Dry);
    const std::size_t n = 300;
    const std::vector<float> vocal(n, 1.0f), dry(n, 1.0f), instrumental(n, 1.0f);
    std::vector<float> out(n);
    const float* v[1] = {vocal.data()};
    const float* i[1] = {instrumental.data()};
    const float* d[1] = {dry.data()};
    float* o[1] = {out.data()};
    fader.process(v, i, d, o, 1, n);
    for (const float s : out)
        EXPECT_NEAR(s, 1.0f, 1e-5f);
    EXPECT_EQ(fader.source(), OutputSource::Dry);
}

TEST(StemCrossfader, SameSourceAgainDoesNotRestartAFade)
{
    StemCrossfader fader(fade, OutputSource::Vocals);
    fader.setSource(OutputSource::Vocals);
    EXPECT_FALSE(fader.fading());
    for (const float s : mix(fader, 10))
        EXPECT_EQ(s, 1.0f);
}
