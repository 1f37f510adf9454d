#pragma once

#include <array>
#include <cstddef>

/** What the plug-in outputs: one of the two stems, or the input delayed like them. */
enum class OutputSource
{
    Vocals = 0,
    Instrumental = 1,
    Dry = 2
};

/**
 * Mixes the vocal, instrumental and dry signals so that a change of source fades linearly over a
 * fixed number of samples instead of clicking. The gains always sum to one, also when the source
 * changes again mid-fade. Allocates nothing.
 */
class StemCrossfader
{
public:
    StemCrossfader(std::size_t fadeSamples, OutputSource initial);

    /** Fades to `source` from the current mix; with `immediate` the source applies at once. */
    void setSource(OutputSource source, bool immediate = false);

    /** Fades to `source` over fadeSamples instead of the usual length (0 applies it at once); when
        the signal being left ends sooner than a normal fade would. Later fades are normal again. */
    void setSourceWithin(OutputSource source, std::size_t fadeSamples);

    /** out[c][i] = mix of vocal[c][i], instrumental[c][i] and dry[c][i] for i < n, c < channels. */
    void process(const float* const* vocal, const float* const* instrumental, const float* const* dry,
                 float* const* out, std::size_t channels, std::size_t n);

    OutputSource source() const { return target; }
    bool fading() const { return progress < 1.0f; }

private:
    using Gains = std::array<float, 3>;
    Gains currentGains() const;

    float normalStep;
    float step;
    OutputSource target;
    Gains from{};
    Gains to{};
    float progress = 1.0f;
};
