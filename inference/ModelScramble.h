#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>

/** XORs byte i of bytes with key character i mod key.size(), in place. The operation is its own inverse,
    so it both scrambles a plain model and descrambles the stored one. Throws on an empty key. */
inline void applyModelKey(std::span<std::uint8_t> bytes, std::string_view key)
{
    if (key.empty())
        throw std::invalid_argument("model key must not be empty");
    std::size_t keyPosition = 0;
    for (auto& byte : bytes)
    {
        byte ^= static_cast<std::uint8_t>(key[keyPosition]);
        if (++keyPosition == key.size())
            keyPosition = 0;
    }
}
