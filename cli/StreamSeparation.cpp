/*
 * Streams one audio file through a separation pipeline and passes on exactly as many stem samples
 * as the file held. separateStream reads fixed-size blocks until the reader returns none, then
 * pads with silence and finishes the pipeline. StemCollector receives every output block, trims
 * anything past the input's length and reports cumulative progress. The input length is set only
 * after the whole file has been read and checked, so until then nothing is trimmed.
 */
#include "cli/StreamSeparation.h"

#include "cli/AudioFiles.h"
#include "inference/ModelConfig.h"

#include <xtensor/xbuilder.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace
{
constexpr std::size_t blockFrames = 16384;
constexpr std::size_t stereo = 2;

/** Hands the pipeline's stems on, cut to the input's length once that is known. */
class StemCollector
{
public:
    StemCollector(const StemConsumer& consume, const ProgressCallback& progress, const std::atomic<bool>& cancel)
        : consume(consume), progress(progress), cancel(cancel)
    {
    }

    bool operator()(const float* const* vocal, const float* const* instrumental, std::size_t n)
    {
        // Once cancel is set, no further samples reach consume or progress.
        if (cancel)
            return false;
        // E.g. with 100000 input samples, 98000 already delivered and a block of 4096, 2000 are
        // kept and the rest of the block is dropped; once all samples are delivered, each later
        // block is dropped but true is still returned.
        const std::int64_t keep = std::clamp<std::int64_t>(inputLength - delivered, 0, static_cast<std::int64_t>(n));
        if (keep == 0)
            return true;
        const auto count = static_cast<std::size_t>(keep);
        consume(toArray(vocal, count), toArray(instrumental, count));
        delivered += keep;
        progress(delivered);
        return true;
    }

    /** Until the whole file is read every stem sample is real: the stems never run ahead of the input. */
    std::int64_t inputLength = std::numeric_limits<std::int64_t>::max();
    std::int64_t delivered = 0;

private:
    static xt::xarray<float> toArray(const float* const* rows, std::size_t n)
    {
        xt::xarray<float> a = xt::xarray<float>::from_shape({stereo, n});
        for (std::size_t c = 0; c < stereo; ++c)
            std::copy(rows[c], rows[c] + n, a.data() + c * n);
        return a;
    }

    const StemConsumer& consume;
    const ProgressCallback& progress;
    const std::atomic<bool>& cancel;
};
} // namespace

// E.g. 44100 Hz gives ceil(2205) = 2205 frames of padding.
std::size_t trailingSilenceFrames(double sampleRate)
{
    // Well over the one or two samples that the two rate conversions can round away.
    return static_cast<std::size_t>(std::ceil(0.05 * sampleRate));
}

std::int64_t separateStream(SeparationPipeline& pipeline, AudioFileReader& reader, const StemConsumer& consume,
                            const ProgressCallback& progress, const std::atomic<bool>& cancel)
{
    StemCollector collector(consume, progress, cancel);
    const StemSink sink = [&collector](const float* const* v, const float* const* i, std::size_t n) {
        return collector(v, i, n);
    };
    while (!cancel)
    {
        const auto block = reader.readStereo(blockFrames);
        if (block.shape()[1] == 0)
            break;
        pipeline.push(block, sink);
    }
    if (cancel)
        throw SeparationCancelled();
    reader.checkComplete();
    collector.inputLength = reader.framesRead();

    pipeline.push(xt::zeros<float>({stereo, trailingSilenceFrames(reader.sampleRate())}), sink);
    pipeline.finish(sink);
    if (cancel)
        throw SeparationCancelled();
    // The clamp keeps delivered from exceeding inputLength, so a mismatch here means the stems
    // came out short.
    if (collector.delivered != collector.inputLength)
        throw std::runtime_error("separation ended early: " + std::to_string(collector.delivered) + " of " +
                                 std::to_string(collector.inputLength) + " samples came out of the engine");
    return collector.delivered;
}
