#pragma once

#include <cstdint>

// The editor's logo (resources/logo.svg), compiled in at build time.
extern "C" {
extern const unsigned char logo_svg[];
extern const std::uint64_t logo_svg_size;
}
