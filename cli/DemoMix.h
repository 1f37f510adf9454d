#pragma once

#include <cstddef>
#include <cstdint>

/**
 * Synthesises a short pop-style demo song, block by block: a sung-sounding voice (harmonic source
 * with vibrato, vowel formants and syllable envelopes, centred) over bass, a chord pad spread in
 * stereo, a kick and metallic hi-hats. Everything stays below 10 kHz so the mix survives any
 * sample rate unchanged. Deterministic: the same rate gives the same samples.
 */
class DemoMixSynth
{
public:
    explicit DemoMixSynth(double sampleRate);

    /** Writes the next `frames` stereo frames, interleaved left/right. */
    void render(float* interleaved, std::size_t frames);

private:
    float voiceSample(double t);
    float bassSample(double t);
    void padSample(double t, float& left, float& right);
    float drumSample(double t);

    double rate;
    std::int64_t position = 0;
    double voicePhase = 0.0;
    double bassPhase = 0.0;
    double padPhases[2][3] = {};
};
