#include "dsp/StemOutputs.h"

StemOutputs::StemOutputs(std::size_t fadeSamples, OutputSource initial, std::size_t maxSamples)
    : main(fadeSamples, initial), other(fadeSamples, counterpart(initial)), silence(maxSamples, 0.0f)
{
}

OutputSource StemOutputs::counterpart(OutputSource source)
{
    switch (source)
    {
    case OutputSource::Vocals:
        return OutputSource::Instrumental;
    case OutputSource::Instrumental:
        return OutputSource::Vocals;
    case OutputSource::Dry:
        break;
    }
    // The other output's "dry" input is silence: main and other still add up to the mixture.
    return OutputSource::Dry;
}

void StemOutputs::setSource(OutputSource source, bool immediate)
{
    main.setSource(source, immediate);
    other.setSource(counterpart(source), immediate);
}

void StemOutputs::setSourceWithin(OutputSource source, std::size_t fadeSamples)
{
    main.setSourceWithin(source, fadeSamples);
    other.setSourceWithin(counterpart(source), fadeSamples);
}

void StemOutputs::process(const float* const* vocal, const float* const* instrumental, const float* const* dry,
                          float* const* mainOut, float* const* otherOut, std::size_t channels, std::size_t n)
{
    main.process(vocal, instrumental, dry, mainOut, channels, n);
    if (otherOut == nullptr)
        return;
    const float* silent[2] = {silence.data(), silence.data()};
    other.process(vocal, instrumental, silent, otherOut, channels, n);
}
