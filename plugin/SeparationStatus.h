#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

/** What the editor shows of the separation, copied out of the processor in one call as plain values,
    so the editor needs nothing of the engine. */
struct SeparationStatus
{
    bool failed = false;            ///< the separation stopped
    juce::String failure;           ///< why it stopped (may be empty even when it did)
    std::size_t lateStretches = 0;  ///< stretches where separated audio was not ready in time
    juce::String modelNotice;       ///< why a model file is not used, or empty
    juce::String modelFileName;     ///< the model file in use, or empty for the built-in model
};
