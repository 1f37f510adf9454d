#include "dsp/StemCrossfader.h"

#include <algorithm>

namespace
{
std::array<float, 3> unitGains(OutputSource source)
{
    std::array<float, 3> gains{};
    gains[static_cast<std::size_t>(source)] = 1.0f;
    return gains;
}
} // namespace

StemCrossfader::StemCrossfader(std::size_t fadeSamples, OutputSource initial)
    : normalStep(1.0f / static_cast<float>(std::max<std::size_t>(fadeSamples, 1))),
      step(normalStep),
      target(initial),
      from(unitGains(initial)),
      to(unitGains(initial))
{
}

StemCrossfader::Gains StemCrossfader::currentGains() const
{
    Gains g{};
    for (std::size_t k = 0; k < g.size(); ++k)
        g[k] = from[k] + (to[k] - from[k]) * progress;
    return g;
}

void StemCrossfader::setSource(OutputSource source, bool immediate)
{
    if (immediate)
    {
        target = source;
        from = to = unitGains(source);
        progress = 1.0f;
        return;
    }
    if (source == target)
        return;
    step = normalStep;
    from = currentGains();
    to = unitGains(source);
    target = source;
    progress = 0.0f;
}

void StemCrossfader::setSourceWithin(OutputSource source, std::size_t fadeSamples)
{
    if (fadeSamples == 0)
    {
        setSource(source, true);
        return;
    }
    const float shorter = std::max(normalStep, 1.0f / static_cast<float>(fadeSamples));
    setSource(source);
    step = shorter;
}

void StemCrossfader::process(const float* const* vocal, const float* const* instrumental, const float* const* dry,
                             float* const* out, std::size_t channels, std::size_t n)
{
    const float* const* sources[3] = {vocal, instrumental, dry};
    std::size_t i = 0;
    if (fading())
    {
        const float start = progress;
        std::size_t fadeEnd = 0;
        for (std::size_t c = 0; c < channels; ++c)
        {
            float p = start;
            std::size_t j = 0;
            for (; j < n && p < 1.0f; ++j)
            {
                p = std::min(1.0f, p + step);
                float sample = 0.0f;
                for (std::size_t k = 0; k < 3; ++k)
                    sample += (from[k] + (to[k] - from[k]) * p) * sources[k][c][j];
                out[c][j] = sample;
            }
            progress = p;
            fadeEnd = j;
        }
        i = fadeEnd;
    }
    if (i == n)
        return;
    // Settled: one source, copied as it is.
    const float* const* settled = sources[static_cast<std::size_t>(target)];
    for (std::size_t c = 0; c < channels; ++c)
        if (out[c] + i != settled[c] + i)
            std::copy(settled[c] + i, settled[c] + n, out[c] + i);
}
