/*
 * Assigns each input to one shard using a machine-independent FNV-1a hash of its key.
 */
#include "cli/Sharding.h"

std::uint64_t stableHash(const std::string& text)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char byte : text)
    {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

bool belongsToShard(const std::string& key, int index, int count)
{
    // Index is 1-based: remainder 0 is shard 1.
    return static_cast<int>(stableHash(key) % static_cast<std::uint64_t>(count)) == index - 1;
}
