#include "dsp/PreProcessor.h"

#include <gtest/gtest.h>
#include <xtensor/xadapt.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "dsp/PostProcessor.h"
#include "dsp/Window.h"
#include "tests/support/LogCapture.h"

namespace {

constexpr std::size_t C = 2, N = 4096, H = 1024, S = 256, B = N / 2;

xt::xtensor<float, 1> blackman()
{
    const std::vector<float> w = getWindow(WindowType::Blackman, int(N));
    return xt::adapt(w, {N});
}

// Records every network call (shape and a copy of the input) and fills the
// output through a replaceable rule; the default rule marks each value with the
// run, frame position, plane and bin it came from, so a returned frame can be
// traced back to exactly one place in exactly one run.
class RecordingInference : public IInference
{
public:
    using Rule = std::function<void(const float*, float*, const Shape&, std::size_t run)>;

    bool run(const float* input, float* output, const Shape& shape) override
    {
        shapes.push_back(shape);
        inputs.emplace_back(input, input + shape.elementCount());
        rule(input, output, shape, shapes.size() - 1);
        return succeed;
    }

    static float marker(std::size_t run, std::size_t position, std::size_t plane, std::size_t bin)
    {
        // Below 2^24, so exact in float.
        return float(((run * S + position) * 4 + plane) * B + bin);
    }

    static void markPositions(const float*, float* output, const Shape& shape, std::size_t run)
    {
        for (std::size_t p = 0; p < shape.dims[1]; ++p)
            for (std::size_t i = 0; i < shape.dims[2]; ++i)
                for (std::size_t k = 0; k < shape.dims[3]; ++k)
                    output[(p * shape.dims[2] + i) * shape.dims[3] + k] = marker(run, i, p, k);
    }

    static void identity(const float* input, float* output, const Shape& shape, std::size_t)
    {
        std::copy(input, input + shape.elementCount(), output);
    }

    float inputAt(std::size_t run, std::size_t plane, std::size_t position, std::size_t bin) const
    {
        return inputs[run][(plane * S + position) * B + bin];
    }

    Rule rule = markPositions;
    bool succeed = true;
    std::vector<Shape> shapes;
    std::vector<std::vector<float>> inputs;
};

xt::xarray<float> noise(std::size_t L, unsigned seed)
{
    xt::xarray<float> x = xt::xarray<float>::from_shape({C, L});
    std::uint32_t state = seed * 2654435761u + 1u;
    for (float& v : x)
    {
        state = state * 1664525u + 1013904223u;
        v = float(state >> 8) / float(1u << 24) - 0.5f;
    }
    return x;
}

// Checks that `frames` (C, count*N) holds the marked output of `run` at
// positions first .. first+count-1, with real/imaginary planes interleaved.
void expectMarkedFrames(const xt::xarray<float>& frames, std::size_t run, std::size_t first, std::size_t count)
{
    ASSERT_EQ(frames.dimension(), 2u);
    ASSERT_EQ(frames.shape()[0], C);
    ASSERT_EQ(frames.shape()[1], count * N);
    for (std::size_t c = 0; c < C; ++c)
        for (std::size_t j = 0; j < count; ++j)
            for (std::size_t k : {std::size_t(0), std::size_t(1), B - 1})
            {
                ASSERT_EQ(frames(c, j * N + 2 * k), RecordingInference::marker(run, first + j, 2 * c, k))
                    << "channel " << c << " frame " << j << " bin " << k;
                ASSERT_EQ(frames(c, j * N + 2 * k + 1), RecordingInference::marker(run, first + j, 2 * c + 1, k))
                    << "channel " << c << " frame " << j << " bin " << k;
            }
}

bool positionIsZero(const RecordingInference& net, std::size_t run, std::size_t position)
{
    for (std::size_t p = 0; p < 2 * C; ++p)
        for (std::size_t k = 0; k < B; ++k)
            if (net.inputAt(run, p, position, k) != 0.0f)
                return false;
    return true;
}

TEST(PreProcessor, FirstSegmentReturnsAllButTheNewestOfItsFrames)
{
    auto net = std::make_shared<RecordingInference>();
    PreProcessor pre(C, N, H, blackman(), net, S, true);
    EXPECT_EQ(pre.needData(), 265216u);

    const xt::xarray<float> out = pre.put(noise((S - 1) * H, 1), false);

    ASSERT_EQ(net->shapes.size(), 1u);
    const Shape& shape = net->shapes[0];
    EXPECT_EQ(shape.dims[0], 1u);
    EXPECT_EQ(shape.dims[1], 4u);
    EXPECT_EQ(shape.dims[2], 256u);
    EXPECT_EQ(shape.dims[3], 2048u);
    for (std::size_t pos = 0; pos < 4; ++pos)
        EXPECT_TRUE(positionIsZero(*net, 0, pos)) << "position " << pos;
    for (std::size_t pos : {std::size_t(4), std::size_t(100), std::size_t(255)})
        EXPECT_FALSE(positionIsZero(*net, 0, pos)) << "position " << pos;

    EXPECT_EQ(out.shape()[1], 1028096u);
    expectMarkedFrames(out, 0, 4, 251);
    expectMarkedFrames(pre.flush(), 0, 255, 1);
    EXPECT_EQ(pre.needData(), 263168u);
}

TEST(PreProcessor, LaterSegmentsReturnTheHeldBackFrameRecomputedThenTheirNewFrames)
{
    auto net = std::make_shared<RecordingInference>();
    PreProcessor pre(C, N, H, blackman(), net, S, true);
    pre.put(noise((S - 1) * H, 1), false);

    const xt::xarray<float> out = pre.put(noise((S - 4) * H + N, 2), false);

    // Positions 253 .. 255 of the first run slid to 0 .. 2.
    for (std::size_t shared = 0; shared < 3; ++shared)
        for (std::size_t p = 0; p < 2 * C; ++p)
            for (std::size_t k = 0; k < B; k += 97)
                ASSERT_EQ(net->inputAt(1, p, shared, k), net->inputAt(0, p, 253 + shared, k));
    expectMarkedFrames(out, 1, 2, 253);
    expectMarkedFrames(pre.flush(), 1, 255, 1);
}

TEST(PreProcessor, LastSegmentAlsoReturnsTheNewestFrame)
{
    auto net = std::make_shared<RecordingInference>();
    PreProcessor pre(C, N, H, blackman(), net, S, true);
    pre.put(noise((S - 1) * H, 1), false);
    ASSERT_EQ(pre.needData(), 263168u);

    const xt::xarray<float> out = pre.put(noise(pre.needData(), 3), true);

    // needData() samples make 254 new frames: only positions 0 and 1 are shared.
    expectMarkedFrames(out, 1, 1, 255);
    EXPECT_EQ(pre.flush().dimension(), 0u);
}

TEST(PreProcessor, WithoutOverlapEveryCallReturnsExactlyItsNewFrames)
{
    auto net = std::make_shared<RecordingInference>();
    PreProcessor pre(C, N, H, blackman(), net, S, false);
    EXPECT_EQ(pre.needData(), (S - 1) * H + N);

    expectMarkedFrames(pre.put(noise((S - 1) * H, 1), false), 0, 4, 252);
    EXPECT_EQ(pre.needData(), (S - 1) * H + N);
    expectMarkedFrames(pre.put(noise(pre.needData(), 2), false), 1, 0, 256);
    EXPECT_EQ(pre.flush().dimension(), 0u);
}

TEST(PreProcessor, NetworkFailureReturnsEmptyAndKeepsTheFirstSegmentState)
{
    LogRecorder log;
    auto net = std::make_shared<RecordingInference>();
    PreProcessor pre(C, N, H, blackman(), net, S, true);
    net->succeed = false;

    const xt::xarray<float> failed = pre.put(noise((S - 1) * H, 1), false);
    EXPECT_EQ(failed.dimension(), 0u);
    EXPECT_EQ(log.count(plog::error, "Inference failed"), 1u);
    EXPECT_EQ(pre.needData(), 265216u);

    // The next successful call is still treated as the first segment, and the
    // failed call's frames stay in the segment (slid along by the new ones).
    net->succeed = true;
    const xt::xarray<float> out = pre.put(noise(2 * H + N, 2), false);
    expectMarkedFrames(out, 1, 253, 2);
    for (std::size_t k = 0; k < B; k += 101)
        EXPECT_EQ(net->inputAt(1, 0, 252, k), net->inputAt(0, 0, 255, k));
}

TEST(PreProcessor, ShortSignalAddsNoFrameAndRunsOnTheUnchangedSegment)
{
    auto net = std::make_shared<RecordingInference>();
    PreProcessor pre(C, N, H, blackman(), net, S, true);
    pre.put(noise((S - 1) * H, 1), false);

    const xt::xarray<float> nothing = pre.put(noise(N - 1, 2), false);
    ASSERT_EQ(nothing.dimension(), 2u);
    EXPECT_EQ(nothing.shape()[1], 0u);
    EXPECT_EQ(net->inputs[1], net->inputs[0]);

    expectMarkedFrames(pre.put(noise(10, 3), true), 2, 255, 1);
}

TEST(PreProcessor, NonFiniteNetworkOutputBecomesZeroAndIsReportedOnce)
{
    LogRecorder log;
    auto net = std::make_shared<RecordingInference>();
    net->rule = [](const float* in, float* out, const Shape& shape, std::size_t run) {
        RecordingInference::identity(in, out, shape, run);
        const std::size_t plane = S * B;
        out[0 * plane + 200 * B + 5] = std::numeric_limits<float>::quiet_NaN();      // ch 0 re
        out[1 * plane + 200 * B + 6] = std::numeric_limits<float>::infinity();       // ch 0 im
        out[3 * plane + 201 * B + 7] = -std::numeric_limits<float>::infinity();      // ch 1 im
    };
    PreProcessor pre(C, N, H, blackman(), net, S, true);

    for (int call = 0; call < 2; ++call)
    {
        const std::size_t L = call == 0 ? pre.needData() : std::size_t(100) * H;
        const xt::xarray<float> out = pre.put(noise(L, unsigned(call + 1)), false);
        ASSERT_EQ(out.dimension(), 2u);
        const std::size_t frames = out.shape()[1] / N;
        const std::size_t firstPosition = S - 1 - frames;
        for (float v : out)
            ASSERT_TRUE(std::isfinite(v));
        // Check the marked bins where they are easy to locate: the first call returns positions 0 .. 254.
        if (call == 0)
        {
            const std::size_t f200 = (200 - firstPosition) * N, f201 = (201 - firstPosition) * N;
            EXPECT_EQ(out(0, f200 + 2 * 5), 0.0f);
            EXPECT_EQ(out(0, f200 + 2 * 6 + 1), 0.0f);
            EXPECT_EQ(out(1, f201 + 2 * 7 + 1), 0.0f);
            // Neighbouring values pass through untouched.
            EXPECT_EQ(out(0, f200 + 2 * 5 + 1), net->inputAt(0, 1, 200, 5));
            EXPECT_EQ(out(1, f201 + 2 * 7), net->inputAt(0, 2, 201, 7));
            EXPECT_NE(out(1, f201 + 2 * 7), 0.0f);
        }
    }
    EXPECT_EQ(log.count(plog::warning, "non-finite"), 1u);
}

TEST(PreProcessor, RejectsBadInputBeforeTouchingState)
{
    auto net = std::make_shared<RecordingInference>();
    PreProcessor pre(C, N, H, blackman(), net, S, true);
    EXPECT_THROW(pre.put(xt::xarray<float>::from_shape({1, N}), false), std::invalid_argument);
    EXPECT_THROW(pre.put(xt::xarray<float>(0.0f), false), std::invalid_argument);
    // One sample more than S frames need.
    EXPECT_THROW(pre.put(noise((S - 1) * H + N + H, 1), false), std::out_of_range);
    EXPECT_TRUE(net->shapes.empty());
    EXPECT_EQ(pre.needData(), 265216u);
    // A signal of exactly S frames fills the whole segment.
    expectMarkedFrames(pre.put(noise(pre.needData(), 1), false), 0, 0, 255);
}

TEST(PreProcessor, RejectsInconsistentSettings)
{
    auto net = std::make_shared<RecordingInference>();
    EXPECT_THROW(PreProcessor(C, N, H, xt::zeros<float>({N / 2}), net, S, true), std::invalid_argument);
    EXPECT_THROW(PreProcessor(C, N, H, blackman(), nullptr, S, true), std::invalid_argument);
    EXPECT_THROW(PreProcessor(C, N, H, blackman(), net, 2, true), std::invalid_argument);
    EXPECT_THROW(PreProcessor(C, N, 0, blackman(), net, S, true), std::invalid_argument);
    EXPECT_THROW(PreProcessor(C, 4064, H, xt::zeros<float>({std::size_t(4064)}), net, S, true),
                 std::invalid_argument);
}

// Front end and back end with an identity network between them, driven the way
// the engine drives them (each signal overlaps the previous one by N - H), must
// give back the input. Low sines keep the per-frame Nyquist bin negligible.
TEST(PreProcessor, IdentityNetworkThroughBackEndReproducesTheInput)
{
    auto net = std::make_shared<RecordingInference>();
    net->rule = RecordingInference::identity;
    PreProcessor pre(C, N, H, blackman(), net, S, true);
    PostProcessor post(C, N, H, blackman());

    const std::size_t total = 265216 + 2 * 263168 - 2 * (N - H);
    xt::xarray<float> stream = xt::xarray<float>::from_shape({C, total});
    for (std::size_t n = 0; n < total; ++n)
    {
        const double t = double(n) / 44100.0;
        stream(0, n) = float(0.5 * std::sin(2 * M_PI * 440.0 * t) + 0.25 * std::sin(2 * M_PI * 3150.0 * t));
        stream(1, n) = float(0.7 * std::sin(2 * M_PI * 97.0 * t + 1.0));
    }

    std::vector<std::vector<double>> output(C);
    std::size_t start = 0;
    for (int call = 0; call < 3; ++call)
    {
        const std::size_t L = pre.needData();
        ASSERT_LE(start + L, total);
        xt::xarray<float> signal = xt::xarray<float>::from_shape({C, L});
        for (std::size_t c = 0; c < C; ++c)
            std::copy(&stream(c, start), &stream(c, start) + L, &signal(c, 0));
        const xt::xarray<float> frames = pre.put(signal, call == 2);
        ASSERT_EQ(frames.dimension(), 2u);
        for (std::size_t f = 0; f < frames.shape()[1] / N; ++f)
        {
            xt::xarray<double> frame = xt::xarray<double>::from_shape({C, N});
            for (std::size_t c = 0; c < C; ++c)
                for (std::size_t i = 0; i < N; ++i)
                    frame(c, i) = frames(c, f * N + i);
            const xt::xarray<double> block = post.processFrame(frame);
            for (std::size_t c = 0; c < C; ++c)
                output[c].insert(output[c].end(), block.data() + c * H, block.data() + (c + 1) * H);
        }
        start += L - (N - H);
    }

    // Every frame of the stream came back exactly once, in order.
    const std::size_t frames = (total - N) / H + 1;
    ASSERT_EQ(output[0].size(), frames * H);
    double worst = 0.0;
    for (std::size_t c = 0; c < C; ++c)
        for (std::size_t n = H; n < output[c].size(); ++n)
            worst = std::max(worst, std::abs(output[c][n] - double(stream(c, n))));
    EXPECT_LT(worst, 1e-5);
}

} // namespace
