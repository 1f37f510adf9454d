#pragma once

#include "dsp/StemCrossfader.h"

#include <cstddef>
#include <vector>

/**
 * The plug-in's two outputs: the main one plays the chosen source (a stem, or the delayed input), the
 * other one the stem not chosen, or silence while the main one plays the input. Both fade alike, so
 * at every sample the two add up to the mixture the stems came from. Allocates only when built.
 */
class StemOutputs
{
public:
    /** Fades last fadeSamples; process takes at most maxSamples at a time. */
    StemOutputs(std::size_t fadeSamples, OutputSource initial, std::size_t maxSamples);

    /** Fades the main output to `source` and the other one to its counterpart (see StemCrossfader). */
    void setSource(OutputSource source, bool immediate = false);

    /** As setSource, over fadeSamples instead of the usual length. */
    void setSourceWithin(OutputSource source, std::size_t fadeSamples);

    OutputSource source() const { return main.source(); }

    /** Writes n samples of both outputs for channels c < channels; `other` may be null (no second
        output). n must not exceed maxSamples. */
    void process(const float* const* vocal, const float* const* instrumental, const float* const* dry,
                 float* const* mainOut, float* const* otherOut, std::size_t channels, std::size_t n);

    /** What the other output plays while the main one plays `source`. */
    static OutputSource counterpart(OutputSource source);

private:
    StemCrossfader main;
    StemCrossfader other;
    std::vector<float> silence;
};
