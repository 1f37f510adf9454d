#pragma once

#include "dsp/DelayLine.h"
#include "dsp/StemOutputs.h"
#include "engine/EngineHealth.h"
#include "engine/StreamTiming.h"

#include <xtensor/xtensor.hpp>

#include <cstddef>
#include <memory>

class IInference;
class InferenceFlow;

/**
 * One stream of the plug-in, from a prepare or a latency change on: an engine on the mode's grid,
 * the input delayed by the mode's latency, and the two outputs. Once the latency has passed the
 * chosen stem plays; whatever plays instead (the start, the host's bypass, stems that came late) is
 * the delayed input, so every output keeps one timeline. Everything a block needs is allocated when
 * the stream is built; process only copies, and waits for the engine only when rendering offline.
 */
class SeparationStream
{
public:
    /** Builds the engine and starts its worker; throws when it cannot. process takes at most
        maxChunk samples at a time. Late stems and failures are reported to `health`. */
    SeparationStream(double sampleRate, std::shared_ptr<IInference> network, LatencyMode mode, std::size_t maxChunk,
                     std::shared_ptr<EngineHealth> health);
    ~SeparationStream();

    SeparationStream(const SeparationStream&) = delete;
    SeparationStream& operator=(const SeparationStream&) = delete;

    LatencyMode mode() const { return latencyMode; }
    std::size_t latency() const { return timing.latency; }
    std::size_t maxChunk() const { return scratch.shape(1); }
    const std::shared_ptr<EngineHealth>& health() const { return report; }

    /** Starts the delayed input from the input another stream has seen, so a change of stream keeps
        the input's timeline (call before the first process). */
    void continueFrom(const SeparationStream& previous);

    /** n samples of in[c] in, the main output into out[c] and the other stem into other[c] (other may
        be null). in and out may be the same rows. n must not exceed maxChunk(). */
    void process(const float* const* in, float* const* out, float* const* other, std::size_t n, OutputSource source,
                 bool offline);

private:
    std::size_t separatedSamplesIn(std::size_t blockSamples);
    void chooseSource(OutputSource wanted, std::size_t needed, bool immediate, bool offline);
    void writeSeparated(const float* const* dry, float* const* out, float* const* other, std::size_t toOutput);

    LatencyMode latencyMode;
    StreamTiming timing;
    std::shared_ptr<EngineHealth> report;
    std::size_t fadeSamples;
    xt::xtensor<float, 2> scratch; // rows: the delayed input, then both stems, two channels each
    DelayLine dryDelay;
    StemOutputs outputs;
    std::size_t samplesReceived = 0; // sent to the engine since the music started
    bool streamStarted = false;      // the first sample that is not silence has arrived
    bool underrunning = false;       // stems were late: the delayed input plays until they are ahead again
    std::unique_ptr<InferenceFlow> flow; // last: its worker stops first
};

/** Length of the crossfade between stems, between a stem and the delayed input, and between streams. */
inline constexpr double streamCrossfadeSeconds = 0.01;
