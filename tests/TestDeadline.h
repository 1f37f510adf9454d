#pragma once

#include <chrono>
#include <cstdlib>

/** MARLUNE_TEST_DEADLINE_SCALE (default 1): how much longer the tests' hang detectors wait.
    Sanitizer builds run our code many times slower; scaling keeps a slow run from passing for
    a stuck one without loosening the limits of the normal build. */
inline long deadlineScale()
{
    const char* text = std::getenv("MARLUNE_TEST_DEADLINE_SCALE");
    const long scale = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
    return scale > 1 ? scale : 1;
}

/** A hang detector's limit: `base` times deadlineScale(). */
inline std::chrono::seconds scaledDeadline(std::chrono::seconds base)
{
    return base * deadlineScale();
}
