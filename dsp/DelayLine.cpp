#include "dsp/DelayLine.h"

#include <algorithm>

DelayLine::DelayLine(std::size_t channels, std::size_t delaySamples_)
    : delaySamples(delaySamples_), lines(channels, std::vector<float>(delaySamples_, 0.0f))
{
}

void DelayLine::process(const float* const* in, float* const* out, std::size_t n)
{
    if (delaySamples == 0)
    {
        for (std::size_t c = 0; c < lines.size(); ++c)
            if (out[c] != in[c])
                std::copy(in[c], in[c] + n, out[c]);
        return;
    }
    std::size_t start = position;
    for (std::size_t c = 0; c < lines.size(); ++c)
    {
        float* line = lines[c].data();
        std::size_t p = start;
        for (std::size_t i = 0; i < n; ++i)
        {
            const float sample = in[c][i]; // read first: in and out may alias
            out[c][i] = line[p];
            line[p] = sample;
            if (++p == delaySamples)
                p = 0;
        }
        position = p;
    }
}

void DelayLine::continueFrom(const DelayLine& other)
{
    position = 0;
    for (std::size_t c = 0; c < lines.size(); ++c)
    {
        const std::vector<float>* from = c < other.lines.size() ? &other.lines[c] : nullptr;
        for (std::size_t k = 0; k < delaySamples; ++k)
        {
            // line[k] is read delaySamples - k samples from now: the input of that many samples ago.
            const std::size_t age = delaySamples - k;
            const bool held = from != nullptr && age <= other.delaySamples;
            lines[c][k] = held ? (*from)[(other.position + other.delaySamples - age) % other.delaySamples] : 0.0f;
        }
    }
}
