#pragma once

#include "tests/support/Signals.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <xtensor/xarray.hpp>

#include <algorithm>

// Header only: the plug-in tests and the host tests compile against different copies of JUCE
// (the plug-in's shared code and our VST3 host), so nothing JUCE-dependent can be built once.

/** The samples of a stereo juce::AudioBuffer; it must outlive the result. */
inline SampleAt sampleOf(const juce::AudioBuffer<float>& buffer)
{
    return [&buffer](std::size_t c, std::size_t t) { return buffer.getSample(static_cast<int>(c), static_cast<int>(t)); };
}

/** length samples of a stereo signal {2, n} from start on (to its end by default), as a juce::AudioBuffer. */
inline juce::AudioBuffer<float> toBuffer(const xt::xarray<float>& signal, std::size_t start = 0,
                                         std::size_t length = static_cast<std::size_t>(-1))
{
    length = std::min(length, signal.shape(1) - start);
    juce::AudioBuffer<float> buffer(2, static_cast<int>(length));
    for (int c = 0; c < 2; ++c)
        std::copy_n(&signal(static_cast<std::size_t>(c), start), length, buffer.getWritePointer(c));
    return buffer;
}
