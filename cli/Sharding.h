#pragma once

#include <cstdint>
#include <string>

/** FNV-1a, 64 bits, over the bytes of text: the same value on every machine and in every run. */
std::uint64_t stableHash(const std::string& text);

/** Whether the input with this key belongs to shard index of count (1 <= index <= count). Every key
    belongs to exactly one shard of a given count. */
bool belongsToShard(const std::string& key, int index, int count);
