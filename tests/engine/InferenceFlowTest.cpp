#include "engine/InferenceFlow.h"
#include "engine/StreamTiming.h"
#include "tests/support/ContextNetwork.h"
#include "tests/support/Deadline.h"
#include "tests/support/Files.h"
#include "tests/support/HeldNetwork.h"

#include "inference/InferenceONNX.h"

#include <gtest/gtest.h>
#include <xtensor/xview.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t fftSize = separatorModelConfig.fftSize;
constexpr std::size_t hopSize = separatorModelConfig.hopSize;

// A deadlock must fail the run, not hang it: every wait on the engine is bounded by this.
constexpr auto hangLimit = 60s;

/** Network double that scales the spectrum by a fixed gain (1 = identity), optionally throwing or
    parking every call after the first `freeCalls` until released. */
class GainNetwork final : public IInference
{
public:
    explicit GainNetwork(float gain, std::size_t freeCalls = std::numeric_limits<std::size_t>::max())
        : gain(gain), freeCalls(freeCalls)
    {
    }

    bool run(const float* input, float* output, const Shape& shape) override
    {
        if (throwOnRun)
            throw std::runtime_error("network double failed");
        std::unique_lock<std::mutex> lock(mutex);
        ++calls;
        changed.notify_all();
        changed.wait(lock, [&] { return calls <= freeCalls || released; });
        lock.unlock();
        for (std::uint64_t i = 0; i < shape.elementCount(); ++i)
            output[i] = gain * input[i];
        return true;
    }

    /** Blocks (bounded) until the network has been entered `count` times. */
    void waitForCalls(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, scaledDeadline(hangLimit), [&] { return calls >= count; }))
            reportHangAndExit(("the network's call " + std::to_string(count)).c_str(), scaledDeadline(hangLimit));
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

    std::size_t callCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    std::atomic<bool> throwOnRun{false};

private:
    const float gain;
    const std::size_t freeCalls;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t calls = 0;
    bool released = false;
};

/**
 * Stereo test programme: different tones per channel, well below every Nyquist frequency in play
 * (the transform drops each frame's Nyquist bin, and the resamplers band-limit at ~20 kHz), with
 * 10 ms raised-cosine fades so resampled starts and ends carry no click.
 */
xt::xarray<float> tones(std::size_t length, double rate)
{
    xt::xarray<float> x = xt::zeros<float>({std::size_t(2), length});
    const double fade = 0.010 * rate;
    for (std::size_t i = 0; i < length; ++i)
    {
        const double t = double(i) / rate;
        double gain = 1.0;
        const double fromEdge = std::min(double(i), double(length - 1 - i));
        if (fromEdge < fade)
            gain = 0.5 - 0.5 * std::cos(M_PI * fromEdge / fade);
        x(0, i) = float(gain * (0.30 * std::sin(2 * M_PI * 440.0 * t) + 0.20 * std::sin(2 * M_PI * 1234.5 * t + 0.3) +
                                0.10 * std::sin(2 * M_PI * 5000.0 * t)));
        x(1, i) = float(gain * (0.25 * std::sin(2 * M_PI * 660.0 * t + 1.0) + 0.15 * std::sin(2 * M_PI * 3100.0 * t) +
                                0.05 * std::sin(2 * M_PI * 9000.0 * t + 2.0)));
    }
    return x;
}

struct Stems
{
    xt::xarray<float> vocal;
    xt::xarray<float> instrumental;
    std::size_t length() const { return vocal.shape(1); }
};

/** Takes everything the engine delivers until it reports the end with a 0-dimensional result. */
Stems drain(InferenceFlow& flow)
{
    std::vector<float> columns[2][2];
    for (;;)
    {
        const xt::xarray<float> both = flow.retrieveData(0, InferenceFlow::Both, true);
        if (both.dimension() == 0)
            break;
        EXPECT_EQ(both.dimension(), 3u);
        for (std::size_t stem = 0; stem < 2; ++stem)
            for (std::size_t c = 0; c < 2; ++c)
                for (std::size_t i = 0; i < both.shape(2); ++i)
                    columns[stem][c].push_back(both(stem, c, i));
    }
    Stems stems{xt::zeros<float>({std::size_t(2), columns[0][0].size()}),
                xt::zeros<float>({std::size_t(2), columns[1][0].size()})};
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < columns[0][c].size(); ++i)
        {
            stems.vocal(c, i) = columns[0][c][i];
            stems.instrumental(c, i) = columns[1][c][i];
        }
    return stems;
}

/** Feeds input in random block sizes (including empty blocks) from a second thread, ends it with
    sendEOF, and collects both stems. */
Stems separate(InferenceFlow& flow, const xt::xarray<float>& input, unsigned seed = 7)
{
    auto feeder = std::async(std::launch::async, [&] {
        std::mt19937 random(seed);
        std::uniform_int_distribution<std::size_t> blockSize(0, 3000);
        const std::size_t length = input.shape(1);
        for (std::size_t pos = 0; pos < length;)
        {
            const std::size_t n = std::min(blockSize(random), length - pos);
            flow.sendData(xt::view(input, xt::all(), xt::range(pos, pos + n)));
            pos += n;
        }
        flow.sendEOF();
    });
    Stems stems = runWithDeadline("draining the engine", hangLimit, [&] { return drain(flow); });
    runWithDeadline("feeding the engine", hangLimit, [&] { feeder.get(); });
    return stems;
}

/** Largest |a - b| over the first `length` samples of both channels. */
double maxDifference(const xt::xarray<float>& a, const xt::xarray<float>& b, std::size_t length, std::size_t offset = 0)
{
    double worst = 0.0;
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < length; ++i)
            worst = std::max(worst, std::abs(double(a(c, i + offset)) - double(b(c, i))));
    return worst;
}

/** Largest |input - vocal - instrumental|: the instrumental stem must be the mixture minus the vocal. */
double mixtureResidual(const xt::xarray<float>& input, const Stems& stems, std::size_t length)
{
    double worst = 0.0;
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < length; ++i)
            worst = std::max(worst, std::abs(double(input(c, i)) - double(stems.vocal(c, i)) -
                                             double(stems.instrumental(c, i))));
    return worst;
}

/** A real ONNX network that keeps what both channels share, bin by bin (scripts/make_centre_mask_model.py). */
std::shared_ptr<IInference> centreMaskNetwork()
{
    const std::string bytes = readFile(std::string(MARLUNE_INFERENCE_FIXTURES) + "/centre_mask.onnx");
    const std::vector<std::uint8_t> model(bytes.begin(), bytes.end());
    return InferenceONNX::create(model.data(), model.size(), "", separatorShape(separatorModelConfig));
}

TEST(InferenceFlow, LatencyIsTheFirstSegmentAtTheHostRate)
{
    const struct
    {
        double rate;
        std::size_t latency;
    } cases[] = {{44100.0, 265216}, {48000.0, 288670}, {96000.0, 577340}, {22050.0, 132608}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        InferenceFlow flow(c.rate, std::make_shared<GainNetwork>(1.0f), separatorModelConfig);
        EXPECT_EQ(flow.latencySamples(), c.latency);
    }
}

TEST(InferenceFlow, RejectsSettingsItCannotStreamWith)
{
    auto network = std::make_shared<GainNetwork>(1.0f);
    const struct
    {
        const char* name;
        double rate;
        std::shared_ptr<IInference> inference;
        ModelConfig config;
        std::size_t framesPerRun = realtimeFramesPerRun;
    } cases[] = {
        {"no network", 44100.0, nullptr, separatorModelConfig},
        {"zero rate", 0.0, network, separatorModelConfig},
        {"NaN rate", std::nan(""), network, separatorModelConfig},
        {"zero hop", 44100.0, network, {4096, 0, 256, 44100}},
        {"fft not whole hops", 44100.0, network, {4096, 1000, 256, 44100}},
        {"too few frames", 44100.0, network, {4096, 1024, 2, 44100}},
        {"no frames per run", 44100.0, network, separatorModelConfig, 0},
        {"more frames per run than a segment holds new", 44100.0, network, separatorModelConfig, 254},
        {"run beyond 10 s", 44100.0, network, {4096, 1024, 512, 44100}, 509},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(InferenceFlow(c.rate, c.inference, c.config, c.framesPerRun), std::invalid_argument);
    }
}

// At the model rate nothing is resampled, so the stems are exact functions of the input:
// vocal = gain x input (identity network: the input itself, minus each frame's Nyquist bin) and
// instrumental = input - vocal, from the very first delivered sample (which is input sample 0)
// to the last input sample.
TEST(InferenceFlow, StemsAt44100FollowTheNetworkFromTheFirstSample)
{
    const xt::xarray<float> input = tones(441000, 44100.0);
    for (const float gain : {1.0f, 0.25f, 0.0f})
    {
        SCOPED_TRACE(gain);
        InferenceFlow flow(44100.0, std::make_shared<GainNetwork>(gain), separatorModelConfig);
        const Stems stems = separate(flow, input);
        ASSERT_EQ(stems.length(), input.shape(1));
        ASSERT_EQ(stems.instrumental.shape(1), input.shape(1));

        const xt::xarray<float> expectedVocal = gain * input;
        EXPECT_LT(maxDifference(stems.vocal, expectedVocal, 1), 1e-5) << "first delivered sample is not input sample 0";
        EXPECT_LT(maxDifference(stems.vocal, expectedVocal, input.shape(1)), 1e-5);
        EXPECT_LT(mixtureResidual(input, stems, input.shape(1)), 1e-6);
    }
}

// Streams shorter than a frame, than the worker's wake-up threshold, than one segment, and spanning
// several segments all come out whole: the end of input is padded onto the hop grid and every real
// sample is delivered, aligned, before retrieveData reports the end.
TEST(InferenceFlow, SendEofDeliversTheWholeStreamThenReportsTheEnd)
{
    for (const std::size_t length : {std::size_t(1), std::size_t(1000), std::size_t(5000), std::size_t(61439),
                                     std::size_t(270000), std::size_t(600000)})
    {
        SCOPED_TRACE(length);
        const xt::xarray<float> input = tones(length, 44100.0);
        InferenceFlow flow(44100.0, std::make_shared<GainNetwork>(0.5f), separatorModelConfig);
        const Stems stems = separate(flow, input, unsigned(length));
        ASSERT_EQ(stems.length(), length);
        EXPECT_LT(maxDifference(stems.vocal, xt::xarray<float>(0.5f * input), length), 1e-5);
        EXPECT_LT(mixtureResidual(input, stems, length), 1e-6);

        for (const auto type : {InferenceFlow::Vocals, InferenceFlow::Instrumental, InferenceFlow::Both})
        {
            const auto after = runWithDeadline("retrieveData after the end", hangLimit, [&] { return flow.retrieveData(1000, type, false); });
            EXPECT_EQ(after.dimension(), 0u);
        }
        // Input after the end is dropped without waiting.
        runWithDeadline("sendData after the end", hangLimit, [&] { flow.sendData(input); });
        EXPECT_EQ(runWithDeadline("retrieveData after late input", hangLimit, [&] {
                      return flow.retrieveData(0, InferenceFlow::Both, true);
                  }).dimension(),
                  0u);
    }
}

// One sendData call with more audio than the input queue holds (about 24 s) must neither wait
// forever for room nor overflow the worker's model-rate queue on the first, padded cycle.
TEST(InferenceFlow, BlockLargerThanTheInputQueueGoesThroughWhole)
{
    InferenceFlow flow(44100.0, std::make_shared<GainNetwork>(1.0f), separatorModelConfig);
    const std::size_t length = 5 * flow.latencySamples() / 2 * 2;
    const xt::xarray<float> input = tones(length, 44100.0);
    auto feeder = std::async(std::launch::async, [&] {
        flow.sendData(input);
        flow.sendEOF();
    });
    const Stems stems = runWithDeadline("draining the engine", hangLimit, [&] { return drain(flow); });
    runWithDeadline("sending one huge block", hangLimit, [&] { feeder.get(); });
    ASSERT_EQ(stems.length(), length);
    EXPECT_LT(maxDifference(stems.vocal, input, length), 1e-5);
    EXPECT_LT(mixtureResidual(input, stems, length), 1e-6);
}

// The copy-only calls the audio thread uses: input read from the caller's rows (non-finite samples
// entering as silence) and both stems moved into caller-owned rows, block by block.
TEST(InferenceFlow, RowCallsCarryTheWholeStreamThroughCallerBuffers)
{
    InferenceFlow flow(48000.0, std::make_shared<GainNetwork>(0.5f), separatorModelConfig);
    EXPECT_EQ(flow.outputCapacity(), std::size_t(480000));
    const std::size_t length = 48000 * 14;
    const xt::xarray<float> input = tones(length, 48000.0);
    // The programme fades in from and out to exact zeros, which is what these must enter as.
    xt::xarray<float> sent = input;
    sent(0, 0) = std::numeric_limits<float>::quiet_NaN();
    sent(1, length - 1) = std::numeric_limits<float>::infinity();

    auto feeder = std::async(std::launch::async, [&] {
        const std::size_t blocks[] = {512, 0, 4096, 333, 70000};
        std::size_t pos = 0;
        for (std::size_t b = 0; pos < length; ++b)
        {
            const std::size_t n = std::min(blocks[b % 5], length - pos);
            const float* rows[2] = {sent.data() + pos, sent.data() + length + pos};
            flow.sendData(rows, n);
            pos += n;
        }
        flow.sendEOF();
    });

    const std::size_t slack = 8; // the resamplers may round the length by a sample or two
    Stems stems{xt::zeros<float>({std::size_t(2), length + slack}), xt::zeros<float>({std::size_t(2), length + slack})};
    const std::size_t stride = length + slack;
    std::size_t received = 0;
    const std::size_t blocks[] = {5000, 1, 70000};
    for (std::size_t b = 0;; ++b)
    {
        const std::size_t wanted = std::min(blocks[b % 3], length + slack - received);
        const bool ready = runWithDeadline("waiting for stems", hangLimit, [&] { return flow.waitForStems(wanted); });
        const std::size_t n = ready ? wanted : flow.stemsReady();
        if (n == 0)
            break;
        float* vocal[2] = {stems.vocal.data() + received, stems.vocal.data() + stride + received};
        float* instrumental[2] = {stems.instrumental.data() + received, stems.instrumental.data() + stride + received};
        ASSERT_EQ(flow.takeStems(n, vocal, instrumental), n);
        received += n;
    }
    runWithDeadline("feeding the engine", hangLimit, [&] { feeder.get(); });
    ASSERT_NEAR(double(received), double(length), 2.0);
    const std::size_t common = std::min(received, length);
    EXPECT_LT(maxDifference(stems.vocal, xt::xarray<float>(0.5f * input), common), 1e-5);
    EXPECT_LT(mixtureResidual(input, stems, common), 1e-5);
    EXPECT_EQ(flow.health().underruns(), 0u);
}

// A stream sent far ahead of the worker (as a file is) keeps the model-rate queue full; what the
// resampler returns on top of a chunk's nominal length must still fit, or the worker stops early.
TEST(InferenceFlow, StreamSentFarAheadOfTheWorkerGoesThroughWholeAtEveryRate)
{
    for (const double rate : {44100.0, 48000.0})
    {
        SCOPED_TRACE(rate);
        const std::size_t length = std::size_t(30.0 * rate);
        const xt::xarray<float> input = tones(length, rate);
        InferenceFlow flow(rate, std::make_shared<GainNetwork>(1.0f), separatorModelConfig);
        auto feeder = std::async(std::launch::async, [&] {
            for (std::size_t pos = 0; pos < length; pos += 16384)
                flow.sendData(xt::view(input, xt::all(), xt::range(pos, std::min(length, pos + 16384))));
            flow.sendEOF();
        });
        const Stems stems = runWithDeadline("draining the engine", hangLimit, [&] { return drain(flow); });
        runWithDeadline("feeding the engine", hangLimit, [&] { feeder.get(); });
        ASSERT_NEAR(double(stems.length()), double(length), 2.0);
    }
}

TEST(InferenceFlow, EndWithoutAnyInputReportsTheEndAtOnce)
{
    auto network = std::make_shared<GainNetwork>(1.0f);
    InferenceFlow flow(44100.0, network, separatorModelConfig);
    flow.sendData(xt::zeros<float>({std::size_t(2), std::size_t(0)}));
    flow.sendEOF();
    const auto result = runWithDeadline("retrieveData on an empty stream", hangLimit, [&] {
        return flow.retrieveData(512, InferenceFlow::Vocals, false);
    });
    EXPECT_EQ(result.dimension(), 0u);
    EXPECT_EQ(network->callCount(), 0u);
}

// The network runs on a fixed grid of frames, so neither the block sizes nor when the worker wakes
// nor how long each run takes may change a sample: the engine's stems equal the pipeline's run over
// the whole input in one piece, with a network whose answer depends on the whole segment.
TEST(InferenceFlow, StemsDependOnlyOnTheInputWhateverBlocksAndTiming)
{
    for (const double rate : {44100.0, 48000.0})
    {
        SCOPED_TRACE(rate);
        const xt::xarray<float> input = tones(static_cast<std::size_t>(8.0 * rate), rate);
        std::vector<float> reference[2];
        SeparationPipeline pipeline(rate, std::make_shared<ContextNetwork>(), separatorModelConfig, realtimeFramesPerRun);
        const StemSink collect = [&](const float* const* vocal, const float* const* instrumental, std::size_t n) {
            reference[0].insert(reference[0].end(), vocal[0], vocal[0] + n);
            reference[1].insert(reference[1].end(), instrumental[1], instrumental[1] + n);
            return true;
        };
        pipeline.push(input, collect);
        pipeline.finish(collect);

        for (const unsigned seed : {3u, 4u})
        {
            InferenceFlow flow(rate, std::make_shared<ContextNetwork>(std::chrono::milliseconds(40), seed),
                               separatorModelConfig);
            const Stems stems = separate(flow, input, seed);
            ASSERT_EQ(stems.length(), reference[0].size());
            const auto vocalLeft = xt::view(stems.vocal, 0, xt::all());
            const auto instrumentalRight = xt::view(stems.instrumental, 1, xt::all());
            EXPECT_EQ(std::vector<float>(vocalLeft.begin(), vocalLeft.end()), reference[0]);
            EXPECT_EQ(std::vector<float>(instrumentalRight.begin(), instrumentalRight.end()), reference[1]);
        }
    }
}

// Blocks of {2, 0} and blocks of the wrong shape leave the stream untouched: what comes out is
// exactly the separation of the well-formed blocks, still starting at their first sample.
TEST(InferenceFlow, EmptyAndMalformedBlocksAddNothing)
{
    const xt::xarray<float> input = tones(100000, 44100.0);
    const std::vector<xt::xarray<float>> ignored = {
        xt::zeros<float>({std::size_t(2), std::size_t(0)}),
        xt::ones<float>({std::size_t(3), std::size_t(64)}),
        xt::ones<float>({std::size_t(64)}),
        xt::xarray<float>(1.0f),
    };
    InferenceFlow flow(44100.0, std::make_shared<GainNetwork>(1.0f), separatorModelConfig);
    auto feeder = std::async(std::launch::async, [&] {
        for (std::size_t pos = 0; pos < input.shape(1); pos += 2500)
        {
            for (const auto& block : ignored)
                flow.sendData(block);
            flow.sendData(xt::view(input, xt::all(), xt::range(pos, std::min(pos + 2500, input.shape(1)))));
        }
        flow.sendEOF();
    });
    const Stems stems = runWithDeadline("draining the engine", hangLimit, [&] { return drain(flow); });
    runWithDeadline("feeding the engine", hangLimit, [&] { feeder.get(); });
    ASSERT_EQ(stems.length(), input.shape(1));
    EXPECT_LT(maxDifference(stems.vocal, input, input.shape(1)), 1e-5);
}

TEST(InferenceFlow, NonFiniteInputSamplesEnterAsSilence)
{
    xt::xarray<float> input = tones(200000, 44100.0);
    xt::xarray<float> sanitised = input;
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (std::size_t k = 0; k < 30; ++k)
    {
        const std::size_t channel = k % 2;
        const std::size_t at = 3000 + k * 6007;
        input(channel, at) = bad[k % 3];
        sanitised(channel, at) = 0.0f;
    }
    InferenceFlow flow(44100.0, std::make_shared<GainNetwork>(1.0f), separatorModelConfig);
    const Stems stems = separate(flow, input);
    ASSERT_EQ(stems.length(), input.shape(1));
    EXPECT_TRUE(xt::all(xt::isfinite(stems.vocal)));
    EXPECT_TRUE(xt::all(xt::isfinite(stems.instrumental)));
    // A zeroed sample is a click with energy up to the Nyquist frequency, which every frame drops.
    EXPECT_LT(maxDifference(stems.vocal, sanitised, input.shape(1)), 1e-4);
    EXPECT_LT(mixtureResidual(sanitised, stems, input.shape(1)), 1e-6);
}

// Shapes and counts of retrieveData. The network parks on its second run, so by then the first
// cycle's output is completely buffered and "everything" is a known amount: one 200000-sample
// block becomes a first segment of 203776 padded samples (whole hops), 196 frames, of which the
// newest is held back and the first four hops (the padding) are dropped.
TEST(InferenceFlow, RetrieveDataShapesAndCounts)
{
    // The first run frames 61 frames and holds the newest back; its first fftSize samples are padding.
    constexpr std::size_t firstRunOutput = realtimeFramesPerRun * hopSize - fftSize;
    const xt::xarray<float> input = tones(300000, 44100.0);
    auto network = std::make_shared<GainNetwork>(0.25f, 1);
    InferenceFlow flow(44100.0, network, separatorModelConfig);
    // A failed assertion must not leave the worker parked in the network: the engine (destroyed after
    // this guard) could never be joined.
    const std::unique_ptr<GainNetwork, void (*)(GainNetwork*)> releaseOnExit(network.get(), [](GainNetwork* n) { n->release(); });
    flow.sendData(xt::view(input, xt::all(), xt::range(0, 200000)));
    network->waitForCalls(1);
    flow.sendData(xt::view(input, xt::all(), xt::range(200000, 300000)));
    network->waitForCalls(2);

    const struct
    {
        std::size_t count;
        InferenceFlow::OutputType type;
        bool takeAll;
        std::vector<std::size_t> shape;
        float gain;  // of the stem(s) returned, first stem first
    } cases[] = {
        {1000, InferenceFlow::Vocals, false, {2, 1000}, 0.25f},
        {700, InferenceFlow::Instrumental, false, {2, 700}, 0.75f},
        {300, InferenceFlow::Both, false, {2, 2, 300}, 0.25f},
        {1, InferenceFlow::Vocals, false, {2, 1}, 0.25f},
        {2000, InferenceFlow::Instrumental, true, {2, firstRunOutput - 2001}, 0.75f},
    };
    std::size_t position = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "count " << c.count << " type " << int(c.type) << " takeAll " << c.takeAll);
        const auto result = runWithDeadline("retrieveData", hangLimit, [&] { return flow.retrieveData(c.count, c.type, c.takeAll); });
        ASSERT_EQ(std::vector<std::size_t>(result.shape().begin(), result.shape().end()), c.shape);
        const std::size_t m = c.shape.back();
        const xt::xarray<float> expected = xt::view(input, xt::all(), xt::range(position, position + m));
        if (c.type == InferenceFlow::Both)
        {
            EXPECT_LT(maxDifference(xt::view(result, 0), xt::xarray<float>(0.25f * expected), m), 1e-5) << "vocal first";
            EXPECT_LT(maxDifference(xt::view(result, 1), xt::xarray<float>(0.75f * expected), m), 1e-5);
        }
        else
        {
            EXPECT_LT(maxDifference(result, xt::xarray<float>(c.gain * expected), m), 1e-5);
        }
        position += m;
    }

    // Both stems stay in step whichever one a call returns, and takeAll with count 0 means "everything".
    network->release();
    flow.sendEOF();
    const auto rest = runWithDeadline("retrieveData of the rest", hangLimit, [&] { return flow.retrieveData(0, InferenceFlow::Both, true); });
    ASSERT_EQ(rest.dimension(), 3u);
    EXPECT_LT(maxDifference(xt::view(rest, 1), xt::xarray<float>(0.75f * xt::view(input, xt::all(), xt::range(position, position + rest.shape(2)))),
                            rest.shape(2)),
              1e-5);
}

// Destroying the engine must end the worker wherever it is. A destruction that hangs fails the
// deadline; a destruction that starts another network pass on its way out shows in the call count.
TEST(InferenceFlow, DestructionEndsTheWorkerWhereverItIs)
{
    const xt::xarray<float> input = tones(900000, 44100.0);
    const auto firstSamples = [&](std::size_t n) { return xt::xarray<float>(xt::view(input, xt::all(), xt::range(0, n))); };

    {
        SCOPED_TRACE("worker waiting for the first input");
        auto network = std::make_shared<GainNetwork>(1.0f);
        auto flow = std::make_unique<InferenceFlow>(44100.0, network, separatorModelConfig);
        runWithDeadline("destruction", hangLimit, [&] { flow.reset(); });
        EXPECT_EQ(network->callCount(), 0u);
    }
    {
        SCOPED_TRACE("worker waiting for more than a partial block");
        auto network = std::make_shared<GainNetwork>(1.0f);
        auto flow = std::make_unique<InferenceFlow>(44100.0, network, separatorModelConfig);
        flow->sendData(firstSamples(30000));
        runWithDeadline("destruction", hangLimit, [&] { flow.reset(); });
        EXPECT_EQ(network->callCount(), 0u) << "a stop must not be mistaken for the end of input";
    }
    {
        SCOPED_TRACE("worker inside a network run");
        auto network = std::make_shared<GainNetwork>(1.0f, 0);
        auto flow = std::make_unique<InferenceFlow>(44100.0, network, separatorModelConfig);
        flow->sendData(firstSamples(100000));
        network->waitForCalls(1);
        auto destruction = std::async(std::launch::async, [&] { flow.reset(); });
        network->release();
        runWithDeadline("destruction", hangLimit, [&] { destruction.get(); });
        EXPECT_EQ(network->callCount(), 1u);
    }
    {
        SCOPED_TRACE("worker waiting for room in the full output queues");
        // 900000 samples fit the input queue; the output queues (10 s) are full after eight runs of 60 frames.
        auto network = std::make_shared<GainNetwork>(1.0f);
        auto flow = std::make_unique<InferenceFlow>(44100.0, network, separatorModelConfig);
        flow->sendData(input);
        network->waitForCalls(8);
        std::this_thread::sleep_for(300ms); // let it reach the wait; destruction must end either state
        const std::size_t calls = network->callCount();
        EXPECT_GE(calls * realtimeFramesPerRun * hopSize, flow->outputCapacity()) << "the queues were not full";
        runWithDeadline("destruction", hangLimit, [&] { flow.reset(); });
        EXPECT_EQ(network->callCount(), calls);
    }
    {
        SCOPED_TRACE("worker already ended by sendEOF");
        auto flow = std::make_unique<InferenceFlow>(44100.0, std::make_shared<GainNetwork>(1.0f), separatorModelConfig);
        flow->sendData(firstSamples(10000));
        flow->sendEOF();
        runWithDeadline("drain", hangLimit, [&] { return drain(*flow); });
        runWithDeadline("destruction", hangLimit, [&] { flow.reset(); });
    }
}

// A network that throws must not take the process down or leave the audio thread waiting forever:
// the engine stops, input is dropped and retrieveData reports the end.
TEST(InferenceFlow, FailingNetworkStopsTheEngineWithoutHangingTheCaller)
{
    auto network = std::make_shared<GainNetwork>(1.0f);
    network->throwOnRun = true;
    InferenceFlow flow(44100.0, network, separatorModelConfig);
    const xt::xarray<float> input = tones(100000, 44100.0);
    flow.sendData(input);
    const auto result = runWithDeadline("retrieveData", hangLimit, [&] { return flow.retrieveData(4096, InferenceFlow::Both, false); });
    EXPECT_EQ(result.dimension(), 0u);
    // The input queue holds about 24 s; without the stop these would wait forever for a dead worker.
    runWithDeadline("sendData", hangLimit, [&] {
        for (int i = 0; i < 12; ++i)
            flow.sendData(input);
    });
}

// A failed run (the runtime's own report, not an exception) stops the engine with that reason.
TEST(InferenceFlow, FailedNetworkRunStopsTheEngineWithTheReason)
{
    auto network = std::make_shared<HeldNetwork>(std::make_shared<GainNetwork>(1.0f));
    network->failing = true;
    InferenceFlow flow(44100.0, network, separatorModelConfig);
    flow.sendData(tones(flow.latencySamples() + 1000, 44100.0));
    EXPECT_FALSE(runWithDeadline("waiting for stems", hangLimit, [&] { return flow.waitForStems(1); }));
    EXPECT_TRUE(flow.health().failed());
    EXPECT_EQ(flow.health().failure(), "the network run failed");
}

// The real-time calls never wait. Positions taken while the stems are late are counted, and their
// stems are dropped when they come, so the stems after them belong to their own positions again.
TEST(InferenceFlow, LateStemsAreDroppedSoTheNextOnesStayAligned)
{
    constexpr std::size_t firstRunOutput = realtimeFramesPerRun * hopSize - fftSize;
    auto network = std::make_shared<GainNetwork>(0.5f, 1);
    InferenceFlow flow(44100.0, network, separatorModelConfig);
    const std::unique_ptr<GainNetwork, void (*)(GainNetwork*)> releaseOnExit(network.get(), [](GainNetwork* n) { n->release(); });
    const std::size_t length = flow.latencySamples() + 4 * realtimeFramesPerRun * hopSize;
    const xt::xarray<float> input = tones(length, 44100.0);
    const float* rows[2] = {input.data(), input.data() + length};
    ASSERT_TRUE(flow.pushInput(rows, length));
    network->waitForCalls(2); // the second run is held: the first run's stems are all there is
    ASSERT_TRUE(runWithDeadline("first stems", hangLimit, [&] { return flow.waitForStems(firstRunOutput); }));
    EXPECT_EQ(flow.stemsReady(), firstRunOutput);

    constexpr std::size_t late = 10000;
    xt::xarray<float> vocal = xt::zeros<float>({std::size_t(2), firstRunOutput + late});
    xt::xarray<float> instrumental = vocal;
    float* v[2] = {vocal.data(), vocal.data() + vocal.shape(1)};
    float* i[2] = {instrumental.data(), instrumental.data() + instrumental.shape(1)};
    EXPECT_EQ(flow.takeStems(firstRunOutput + late, v, i), firstRunOutput);
    EXPECT_EQ(flow.takeStems(late, v, i), 0u) << "a second late block is the same stretch";
    EXPECT_EQ(flow.health().underruns(), 1u);
    EXPECT_EQ(flow.health().missedSamples(), 2 * late);

    network->release();
    constexpr std::size_t checked = 3000;
    ASSERT_TRUE(runWithDeadline("stems after the release", hangLimit, [&] { return flow.waitForStems(checked); }));
    ASSERT_EQ(flow.takeStems(checked, v, i), checked);
    const std::size_t position = firstRunOutput + 2 * late;
    const xt::xarray<float> expected = xt::view(input, xt::all(), xt::range(position, position + checked));
    EXPECT_LT(maxDifference(vocal, xt::xarray<float>(0.5f * expected), checked), 1e-5);
    EXPECT_LT(maxDifference(instrumental, xt::xarray<float>(0.5f * expected), checked), 1e-5);
}

// Real-time input that no longer fits (the worker held up for longer than the input ring covers)
// would have to be dropped, shifting every later stem: the engine stops with a failure instead.
TEST(InferenceFlow, RealtimeInputBeyondTheRingStopsTheEngineWithAFailure)
{
    auto network = std::make_shared<GainNetwork>(1.0f, 0);
    InferenceFlow flow(44100.0, network, separatorModelConfig);
    const xt::xarray<float> block = tones(44100, 44100.0);
    const float* rows[2] = {block.data(), block.data() + block.shape(1)};
    std::size_t pushed = 0;
    while (flow.pushInput(rows, block.shape(1)))
        pushed += block.shape(1);
    EXPECT_GE(pushed, 4 * flow.latencySamples() - block.shape(1));
    network->release();
    EXPECT_FALSE(runWithDeadline("waiting for the end", hangLimit, [&] { return flow.waitForStems(flow.outputCapacity()); }));
    EXPECT_TRUE(flow.health().failed());
    EXPECT_NE(flow.health().failure().find("behind"), std::string::npos) << flow.health().failure();
    EXPECT_FALSE(flow.pushInput(rows, 1)) << "nothing more goes in";
}

// With the host rate away from the model rate the stems pass two resamplers. They stay aligned with
// the input. The resamplers are linear-phase and compensate their own filter delay: measured, the
// round trip host rate -> 44100 Hz -> host rate reproduces the input at lag 0 (a lag of +-1 sample
// would leave errors of 0.06 to 0.3 on these tones), with about 4e-7 error at 48 and 96 kHz.
// So the stems line up with the input at lag 0, and the engine adds no delay beyond the reported latency.
TEST(InferenceFlow, ResampledRatesKeepStemsAlignedWithTheInput)
{
    for (const double rate : {48000.0, 96000.0})
    {
        SCOPED_TRACE(rate);
        const std::size_t length = std::size_t(4.0 * rate);
        const xt::xarray<float> input = tones(length, rate);
        InferenceFlow flow(rate, std::make_shared<GainNetwork>(0.5f), separatorModelConfig);
        const Stems stems = separate(flow, input);
        ASSERT_NEAR(double(stems.length()), double(length), 2.0);
        const std::size_t common = std::min(stems.length(), length);

        // The lag that matches the vocal stem best to half the input, searched over +-64 samples.
        const xt::xarray<float> half = 0.5f * input;
        int bestLag = 0;
        double bestError = std::numeric_limits<double>::max();
        for (int lag = -64; lag <= 64; ++lag)
        {
            double error = 0.0;
            for (std::size_t c = 0; c < 2; ++c)
                for (std::size_t i = 64; i + 64 < common; i += 7)
                    error = std::max(error, std::abs(double(stems.vocal(c, i)) - double(half(c, i - lag))));
            if (error < bestError)
            {
                bestError = error;
                bestLag = lag;
            }
        }
        EXPECT_EQ(bestLag, 0);
        EXPECT_LT(maxDifference(stems.vocal, half, common), 1e-5);
        EXPECT_LT(maxDifference(stems.instrumental, half, common), 1e-5);
        EXPECT_LT(mixtureResidual(input, stems, common), 1e-5);
    }
}

// The centre-mask network keeps what both channels share: a centred tone is the "vocal",
// a tone in the left channel only is "instrumental". Both stems must line up with the input from
// the first delivered sample, and the instrumental stem is exactly the mixture minus the vocal.
TEST(InferenceFlow, CentreMaskNetworkSeparatesCentreFromSide)
{
    const std::size_t length = 400000;
    const xt::xarray<float> base = tones(length, 44100.0);
    xt::xarray<float> centre = xt::zeros<float>({std::size_t(2), length});
    xt::xarray<float> side = xt::zeros<float>({std::size_t(2), length});
    for (std::size_t i = 0; i < length; ++i)
    {
        centre(0, i) = centre(1, i) = base(0, i);
        side(0, i) = base(1, i);
    }
    const xt::xarray<float> input = centre + side;
    InferenceFlow flow(44100.0, centreMaskNetwork(), separatorModelConfig);
    const Stems stems = separate(flow, input);
    ASSERT_EQ(stems.length(), length);
    EXPECT_LT(mixtureResidual(input, stems, length), 1e-6);
    EXPECT_LT(maxDifference(stems.vocal, centre, 2048), 1e-2) << "stems do not start at input sample 0";
    EXPECT_LT(maxDifference(stems.vocal, centre, length), 1e-2);
    EXPECT_LT(maxDifference(stems.instrumental, side, length), 1e-2);
}

} // namespace

namespace
{
struct ThreadPriority
{
    int nice;
    int policy;
    std::string name;
};

/** Nice value and scheduling policy of every thread of this process, by thread id. */
std::map<long, ThreadPriority> threadPriorities()
{
    std::map<long, ThreadPriority> threads;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream file(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        // Fields after the command's closing parenthesis, starting with field 3 (state).
        std::istringstream rest(text.substr(close + 2));
        std::vector<std::string> fields{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
        const auto open = text.find('(');
        const std::string name = open == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
        if (fields.size() > 38)
            threads[std::stol(task.path().filename().string())] = {std::stoi(fields[19 - 3]), std::stoi(fields[41 - 3]), name};
    }
    return threads;
}

/** The priority of the one thread an engine built on the calling thread starts, and the caller's own. */
std::pair<ThreadPriority, ThreadPriority> workerAndCreator()
{
    const auto before = threadPriorities();
    InferenceFlow flow(44100.0, std::make_shared<ContextNetwork>(), separatorModelConfig);
    std::this_thread::sleep_for(50ms); // the worker sets its priority as it starts
    const auto after = threadPriorities();
    // A sanitizer may start threads of its own meanwhile; the worker names itself.
    std::vector<ThreadPriority> started;
    for (const auto& [id, priority] : after)
        if (before.count(id) == 0 && priority.name == "marlune-worker")
            started.push_back(priority);
    EXPECT_EQ(started.size(), 1u);
    const auto self = static_cast<long>(::syscall(SYS_gettid));
    return {started.empty() ? ThreadPriority{} : started.front(), after.at(self)};
}
} // namespace

namespace
{
/** Passes the input through and notes, in order, which network ran. */
class OrderNetwork final : public IInference
{
public:
    OrderNetwork(int id, std::vector<int>& order, std::mutex& mutex) : id(id), order(order), mutex(mutex) {}

    bool run(const float* input, float* output, const Shape& shape) override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            order.push_back(id);
        }
        std::copy(input, input + shape.elementCount(), output);
        return true;
    }

private:
    int id;
    std::vector<int>& order;
    std::mutex& mutex;
};

/** Lets the process's scheduler take one run at a time for a test, and restores it. */
struct OneRunAtATime
{
    std::shared_ptr<RunScheduler> scheduler = processRunScheduler();
    std::size_t before = scheduler->concurrentRuns();
    OneRunAtATime() { scheduler->setConcurrentRuns(1); }
    ~OneRunAtATime() { scheduler->setConcurrentRuns(before); }
};
} // namespace

// Engines in one process take turns for their network runs, and the run whose stems will be played
// first goes first: an engine played at a short latency (Low) before one played at its own, seconds
// later (Standard), whichever asked first.
TEST(InferenceFlow, RunsTakeTurnsTheStemsPlayedFirstFirst)
{
    const OneRunAtATime oneRun;
    const std::atomic<bool> notStopping{false};
    std::vector<int> order;
    std::mutex orderMutex;
    const double rate = 44100.0;
    const StreamTiming low = streamTiming(LatencyMode::Low, rate, separatorModelConfig);
    const std::size_t firstRun = earliestLatency(rate, separatorModelConfig, realtimeFramesPerRun);
    const xt::xarray<float> input = tones(firstRun, rate);
    std::optional<RunScheduler::Turn> held;
    held.emplace(oneRun.scheduler->waitForTurn(RunScheduler::Clock::now(), notStopping));
    InferenceFlow standard(rate, std::make_shared<OrderNetwork>(2, order, orderMutex), separatorModelConfig);
    InferenceFlow lowLatency(rate, std::make_shared<OrderNetwork>(1, order, orderMutex), separatorModelConfig,
                             realtimeFramesPerRun, nullptr, low.latency);
    const auto waitUntilAsking = [&](std::size_t runs) {
        runWithDeadline("engines asking for a turn", hangLimit, [&] {
            while (oneRun.scheduler->waitingRuns() < runs)
                std::this_thread::sleep_for(1ms);
        });
    };
    // The Standard engine asks first.
    standard.sendData(input);
    waitUntilAsking(1);
    lowLatency.sendData(input);
    waitUntilAsking(2);
    {
        const std::lock_guard<std::mutex> lock(orderMutex);
        EXPECT_TRUE(order.empty()) << "a network ran while another held the only turn";
    }
    held.reset();
    const auto ran = [&] {
        const std::lock_guard<std::mutex> lock(orderMutex);
        return order.size();
    };
    runWithDeadline("both engines' runs", hangLimit, [&] {
        while (ran() < 2)
            std::this_thread::sleep_for(1ms);
    });
    const std::lock_guard<std::mutex> lock(orderMutex);
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order.front(), 1) << "the engine played at the low latency ran first";
}

// The worker never competes with the host's audio thread: it runs a few nice steps below the thread
// that built the engine, and never at a real-time policy, even when a real-time thread built it.
TEST(InferenceFlow, WorkerRunsBelowTheThreadThatBuildsIt)
{
    const auto [worker, creator] = workerAndCreator();
    EXPECT_EQ(worker.policy, SCHED_OTHER);
    EXPECT_EQ(worker.nice, std::min(creator.nice + 2, 19));

    bool realtimeCreator = false;
    std::pair<ThreadPriority, ThreadPriority> fromRealtime{};
    std::thread([&] {
        sched_param parameters{};
        parameters.sched_priority = 10;
        realtimeCreator = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
        if (realtimeCreator)
            fromRealtime = workerAndCreator();
    }).join();
    if (!realtimeCreator)
        GTEST_SKIP() << "this machine does not allow a real-time thread";
    EXPECT_EQ(fromRealtime.second.policy, SCHED_FIFO);
    EXPECT_EQ(fromRealtime.first.policy, SCHED_OTHER);
}
