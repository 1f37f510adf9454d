#pragma once

#include <cstdint>
#include <string>
#include <vector>

/** Reads a user's model file whole. Throws std::runtime_error naming the file when it cannot be read,
    is empty, or is larger than any separator model could be (a wrong file picked by mistake). */
std::vector<std::uint8_t> readModelFile(const std::string& path);
