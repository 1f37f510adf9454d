#include "resampling/Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

xt::xarray<float> sine(std::size_t channels, std::size_t L, double frequency, double rate, double amplitude)
{
    xt::xarray<float> x = xt::xarray<float>::from_shape({channels, L});
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t n = 0; n < L; ++n)
            x(c, n) = float(amplitude * std::sin(2 * M_PI * frequency * double(n) / rate + double(c)));
    return x;
}

xt::xarray<float> columns(const xt::xarray<float>& x, std::size_t from, std::size_t to)
{
    const std::size_t channels = x.shape()[0], L = x.shape()[1];
    xt::xarray<float> out = xt::xarray<float>::from_shape({channels, to - from});
    for (std::size_t c = 0; c < channels; ++c)
        std::copy(x.data() + c * L + from, x.data() + c * L + to, out.data() + c * (to - from));
    return out;
}

void append(std::vector<std::vector<float>>& out, const xt::xarray<float>& block)
{
    if (block.dimension() != 2)
        return;
    const std::size_t L = block.shape()[1];
    for (std::size_t c = 0; c < out.size(); ++c)
        out[c].insert(out[c].end(), block.data() + c * L, block.data() + (c + 1) * L);
}

xt::xarray<float> row(const xt::xarray<float>& x, std::size_t c)
{
    const std::size_t L = x.shape()[1];
    xt::xarray<float> out = xt::xarray<float>::from_shape({std::size_t(1), L});
    std::copy(x.data() + c * L, x.data() + (c + 1) * L, out.data());
    return out;
}

// Streams x through host -> model -> host rate in blocks, as the engine does,
// and returns everything that comes out including both flushes.
std::vector<std::vector<float>> roundTrip(const xt::xarray<float>& x, double hostRate, std::size_t block)
{
    Resampler down(x.shape()[0], hostRate, 44100.0);
    Resampler up(x.shape()[0], 44100.0, hostRate);
    std::vector<std::vector<float>> out(x.shape()[0]);
    const std::size_t L = x.shape()[1];
    for (std::size_t start = 0; start < L; start += block)
        append(out, up.resample(down.resample(columns(x, start, std::min(L, start + block)))));
    const xt::xarray<float> tail = down.flush();
    if (tail.dimension() == 2)
        append(out, up.resample(tail));
    append(out, up.flush());
    return out;
}

// Delay of the host -> 44100 -> host chain in host samples, from where a unit
// impulse comes out (parabolic interpolation around the peak).
double roundTripDelay(double hostRate)
{
    const std::size_t L = std::size_t(hostRate), at = L / 3;
    xt::xarray<float> impulse = xt::zeros<float>({std::size_t(1), L});
    impulse(0, at) = 1.0f;
    const auto out = roundTrip(impulse, hostRate, 61440)[0];
    std::size_t peak = 0;
    for (std::size_t n = 1; n < out.size(); ++n)
        if (out[n] > out[peak])
            peak = n;
    const double a = out[peak - 1], b = out[peak], c = out[peak + 1];
    return double(peak) + 0.5 * (a - c) / (a - 2 * b + c) - double(at);
}

struct LengthCase
{
    const char* name;
    double from, to;
    std::size_t block, nominal; // nominal = floor(block * to / from)
    std::size_t backlogBound;   // about twice the library's largest start-up shortfall
};

class ResamplerLengths : public ::testing::TestWithParam<LengthCase> {};

// The block sizes leave a large fraction in block * ratio: capping every block
// at its own floor(L * ratio) would lose that fraction each time, and the
// converter's backlog (the stream's latency) would then grow by thousands of
// samples over these 4000 blocks instead of staying bounded.
TEST_P(ResamplerLengths, OutputFollowsTheInputWithABoundedBacklog)
{
    const LengthCase& p = GetParam();
    Resampler r(2, p.from, p.to);
    const xt::xarray<float> block = sine(2, p.block, 440.0, p.from, 0.5);
    std::size_t in = 0, out = 0, worstBacklog = 0;
    for (int i = 0; i < 4000; ++i)
    {
        const xt::xarray<float> o = r.resample(block);
        ASSERT_EQ(o.dimension(), 2u);
        ASSERT_EQ(o.shape()[0], 2u);
        if (i == 0)
        {
            EXPECT_LT(o.shape()[1], p.nominal); // the filter delay is withheld at the start
        }
        in += p.block;
        out += o.shape()[1];
        const auto entitled = std::size_t(std::floor(double(in) * p.to / p.from));
        ASSERT_LE(out, entitled) << "block " << i;
        worstBacklog = std::max(worstBacklog, entitled - out);
    }
    EXPECT_LE(worstBacklog, p.backlogBound);

    const xt::xarray<float> tail = r.flush();
    ASSERT_EQ(tail.dimension(), 2u);
    EXPECT_LE(tail.shape()[1], 8192u);
    EXPECT_NEAR(double(out + tail.shape()[1]), std::floor(double(in) * p.to / p.from), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerLengths,
                         ::testing::Values(LengthCase{"From48kTo44k1", 48000, 44100, 1024, 940, 1700},
                                           LengthCase{"From44k1To96k", 44100, 96000, 1023, 2226, 4000},
                                           LengthCase{"From88k2To44k1", 88200, 44100, 1001, 500, 1800}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Resampler, FirstBlocksAreShorterThanNominal)
{
    // 48 kHz -> 44.1 kHz: a 1024-sample block is worth 940 samples at most.
    Resampler r(2, 48000, 44100);
    const xt::xarray<float> first = r.resample(sine(2, 1024, 440.0, 48000.0, 0.5));
    EXPECT_LT(first.shape()[1], 940u);
    Resampler up(2, 44100, 96000);
    EXPECT_LT(up.resample(sine(2, 1024, 440.0, 44100.0, 0.5)).shape()[1], 2229u);
}

TEST(Resampler, EqualRatesPassThroughUnchanged)
{
    Resampler r(2, 44100, 44100);
    const xt::xarray<float> x = sine(2, 1000, 440.0, 44100.0, 0.5);
    EXPECT_EQ(r.resample(x), x);
    EXPECT_EQ(r.flush().dimension(), 0u);
}

TEST(Resampler, ChannelsAreConvertedIndependently)
{
    xt::xarray<float> x = sine(2, 48000, 1000.0, 48000.0, 0.9);
    for (std::size_t n = 0; n < 48000; ++n)
        x(1, n) = 0.0f;
    Resampler stereo(2, 48000, 44100);
    Resampler mono(1, 48000, 44100);
    const xt::xarray<float> out = stereo.resample(x);
    const xt::xarray<float> reference = mono.resample(row(x, 0));
    ASSERT_EQ(out.shape()[1], reference.shape()[1]);
    ASSERT_GT(out.shape()[1], 40000u);
    for (std::size_t n = 0; n < out.shape()[1]; ++n)
    {
        ASSERT_EQ(out(1, n), 0.0f) << "sample " << n;
        ASSERT_EQ(out(0, n), reference(0, n)) << "sample " << n;
    }
}

TEST(Resampler, BlockSizeDoesNotChangeTheStream)
{
    const xt::xarray<float> x = sine(2, 20000, 3000.0, 48000.0, 0.5);
    Resampler whole(2, 48000, 44100), pieces(2, 48000, 44100);
    std::vector<std::vector<float>> a(2), b(2);
    append(a, whole.resample(x));
    append(a, whole.flush());
    // Uneven pieces, including an empty block, which must not end the stream.
    const std::vector<std::size_t> cuts{0, 1, 7, 7, 1000, 1001, 4096, 13000, 20000};
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
        append(b, pieces.resample(columns(x, cuts[i], cuts[i + 1])));
    append(b, pieces.flush());
    ASSERT_EQ(a[0].size(), b[0].size());
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t n = 0; n < a[c].size(); ++n)
            ASSERT_NEAR(a[c][n], b[c][n], 1e-6) << "channel " << c << " sample " << n;
}

TEST(Resampler, SineRoundTripThrough44k1IsCleanAfterTheFilterDelay)
{
    const double rate = 48000.0, frequency = 1000.0;
    const double delay = roundTripDelay(rate);
    const xt::xarray<float> x = sine(1, 2 * 48000, frequency, rate, 0.5);
    const auto out = roundTrip(x, rate, 4096)[0];
    ASSERT_GE(out.size(), 2u * 48000u - 2);

    // Compare away from both ends, against the input delayed by the measured
    // (possibly fractional) filter delay.
    double error = 0.0, power = 0.0;
    for (std::size_t n = 8000; n < 88000; ++n)
    {
        const double expected = 0.5 * std::sin(2 * M_PI * frequency * (double(n) - delay) / rate);
        error += (out[n] - expected) * (out[n] - expected);
        power += expected * expected;
    }
    const double errorDb = 10.0 * std::log10(error / power);
    std::printf("round trip error %.1f dB, delay %.4f samples\n", errorDb, delay);
    EXPECT_LT(errorDb, -60.0) << "delay " << delay;
}

TEST(Resampler, RoundTripDelays)
{
    // The engine compensates for these in its reported latency; a change of the
    // converter settings must show up here.
    for (double rate : {48000.0, 88200.0, 96000.0})
    {
        const double delay = roundTripDelay(rate);
        std::printf("round trip %g -> 44100 -> %g: delay %.4f samples\n", rate, rate, delay);
        // libsoxr withholds its filter's group delay, so the output stays aligned
        // with the input: output sample n belongs to input sample n.
        EXPECT_NEAR(delay, 0.0, 0.01) << rate;
    }
    EXPECT_EQ(roundTripDelay(44100.0), 0.0);
}

TEST(Resampler, AnyChannelCountWorks)
{
    Resampler r(3, 44100, 48000);
    const xt::xarray<float> out = r.resample(sine(3, 4410, 500.0, 44100.0, 0.5));
    EXPECT_EQ(out.shape()[0], 3u);
    EXPECT_LE(out.shape()[1], 4800u);
}

TEST(Resampler, RejectsBadSetupAndShapes)
{
    EXPECT_THROW(Resampler(0, 48000, 44100), std::invalid_argument);
    EXPECT_THROW(Resampler(2, 0, 44100), std::invalid_argument);
    EXPECT_THROW(Resampler(2, 48000, -1), std::invalid_argument);
    Resampler r(2, 48000, 44100);
    EXPECT_THROW(r.resample(xt::zeros<float>({std::size_t(1), std::size_t(100)})), std::invalid_argument);
    EXPECT_THROW(r.resample(xt::xarray<float>(0.0f)), std::invalid_argument);
}

} // namespace
