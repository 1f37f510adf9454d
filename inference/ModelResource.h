#pragma once

#include <cstdint>
#include <vector>

// The separator network as stored in the binary: scrambled with the build's 30-character model key.
// Generated at build time from models/separator.onnx (see resources/CMakeLists.txt).
extern "C"
{
    extern const unsigned char separator_model[];
    extern const std::uint64_t separator_model_size;
}

/** Length of the model key. */
inline constexpr std::size_t modelKeyLength = 30;

/** The plain model bytes, exactly separator_model_size of them, in a fresh buffer owned by the caller. */
std::vector<std::uint8_t> descrambleModel();
