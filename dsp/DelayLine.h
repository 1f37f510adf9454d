#pragma once

#include <cstddef>
#include <vector>

/** Delays every channel of a signal by a fixed number of samples; the line starts silent. */
class DelayLine
{
public:
    /** Allocates the whole line; a delay of 0 passes the signal through. */
    DelayLine(std::size_t channels, std::size_t delaySamples);

    /** Writes in[c][0, n) into the line and puts the samples from delaySamples earlier into
        out[c][0, n). in and out may be the same memory. Allocates nothing. */
    void process(const float* const* in, float* const* out, std::size_t n);

    std::size_t delay() const { return delaySamples; }

    /** Fills this line with the most recent input `other` holds (silence where it holds less), as if
        this line had been running in its place. Allocates nothing. */
    void continueFrom(const DelayLine& other);

private:
    std::size_t delaySamples;
    std::vector<std::vector<float>> lines;
    std::size_t position = 0;
};
