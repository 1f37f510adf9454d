#pragma once

#include <chrono>
#include <cstdlib>

/** A hang detector's limit: `base` times MARLUNE_TEST_DEADLINE_SCALE (default 1).
    Sanitizer builds run our code many times slower; scaling keeps a slow run from passing for
    a stuck one without loosening the limits of the normal build. */
inline std::chrono::seconds scaledDeadline(std::chrono::seconds base)
{
    const char* text = std::getenv("MARLUNE_TEST_DEADLINE_SCALE");
    const long scale = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
    return base * (scale > 1 ? scale : 1);
}
