#include "cli/StreamSeparation.h"

#include "cli/AudioFiles.h"

#include <xtensor/xview.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <thread>

namespace
{
constexpr std::size_t blockFrames = 16384;

/** The first block covers more than the engine's worker can take in one cycle (its model-rate queue
    holds 10 s). The worker then never finds a partial first block, and as the reader stays ahead of
    it, every cycle takes the same amount: the stems do not depend on thread timing. */
std::size_t firstBlockFrames(double sampleRate)
{
    return static_cast<std::size_t>(std::ceil(12.0 * sampleRate));
}

/** Reads the file into the engine, then the silent tail and the end of input. Runs on its own thread
    and never throws: a failure is stored, and the engine always gets its end of input so the
    draining thread is released. */
class Producer
{
public:
    Producer(InferenceFlow& flow, AudioFileReader& reader, const std::atomic<bool>& stop)
        : flow(flow), reader(reader), stop(stop)
    {
    }

    void run()
    {
        try
        {
            feedFile();
            if (!stop)
                feedSilence(trailingSilenceFrames(reader.sampleRate()));
        }
        catch (...)
        {
            error = std::current_exception();
        }
        flow.sendEOF();
        done = true;
    }

    /** Length of the real input; negative until the whole file has been read. */
    std::int64_t inputLength() const { return length.load(); }
    bool finished() const { return done.load(); }
    std::exception_ptr failure() const { return error; }

private:
    void feedFile()
    {
        std::size_t frames = firstBlockFrames(reader.sampleRate());
        while (!stop)
        {
            auto block = reader.readStereo(frames);
            frames = blockFrames;
            if (block.shape()[1] == 0)
                break;
            flow.sendData(std::move(block));
        }
        if (stop)
            return;
        reader.checkComplete();
        // Published before any silence is sent, so every output sample past this length is tail.
        length = reader.framesRead();
    }

    void feedSilence(std::size_t frames)
    {
        while (frames > 0 && !stop)
        {
            const std::size_t n = std::min(frames, blockFrames);
            flow.sendData(xt::zeros<float>({std::size_t(2), n}));
            frames -= n;
        }
    }

    InferenceFlow& flow;
    AudioFileReader& reader;
    const std::atomic<bool>& stop;
    std::atomic<std::int64_t> length{-1};
    std::atomic<bool> done{false};
    std::exception_ptr error;
};

} // namespace

std::size_t trailingSilenceFrames(double sampleRate)
{
    // Two FFT frames at the model rate cover the overlap-add tail and the rest of the last hop;
    // 50 ms more cover the delay of both resampling stages.
    const double modelRate = static_cast<double>(separatorModelConfig.sampleRate);
    const double modelFrames = 2.0 * static_cast<double>(separatorModelConfig.fftSize);
    return static_cast<std::size_t>(std::ceil(modelFrames * sampleRate / modelRate + 0.05 * sampleRate));
}

std::int64_t separateStream(InferenceFlow& flow, AudioFileReader& reader, const StemConsumer& consume,
                            const ProgressCallback& progress, const std::atomic<bool>& cancel)
{
    std::atomic<bool> stop{false};
    Producer producer(flow, reader, stop);
    std::thread producerThread([&producer] { producer.run(); });

    std::exception_ptr consumerError;
    std::int64_t delivered = 0;
    while (true)
    {
        if (cancel)
            stop = true;
        // Leaving early is only safe once the producer is out of sendData for good; until then
        // keep draining so the engine keeps taking input.
        if (stop && producer.finished())
            break;
        const auto out = flow.retrieveData(0, InferenceFlow::Both, true);
        if (out.dimension() == 0)
            break;
        if (stop)
            continue;
        const std::int64_t length = producer.inputLength();
        const auto available = static_cast<std::int64_t>(out.shape()[2]);
        const std::int64_t keep = length < 0 ? available : std::clamp<std::int64_t>(length - delivered, 0, available);
        if (keep == 0)
            continue;
        const auto n = static_cast<std::size_t>(keep);
        const xt::xarray<float> vocal = xt::view(out, 0, xt::all(), xt::range(0, n));
        const xt::xarray<float> instrumental = xt::view(out, 1, xt::all(), xt::range(0, n));
        try
        {
            consume(vocal, instrumental);
        }
        catch (...)
        {
            consumerError = std::current_exception();
            stop = true;
            continue;
        }
        delivered += keep;
        progress(delivered);
    }
    producerThread.join();

    if (cancel)
        throw SeparationCancelled();
    if (consumerError)
        std::rethrow_exception(consumerError);
    if (producer.failure())
        std::rethrow_exception(producer.failure());
    if (delivered != producer.inputLength())
        throw std::runtime_error("separation ended early: " + std::to_string(delivered) + " of " +
                                 std::to_string(producer.inputLength()) + " samples came out of the engine");
    return delivered;
}
