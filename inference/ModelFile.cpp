#include "inference/ModelFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace
{
constexpr std::uintmax_t largestModelBytes = std::uintmax_t(1) << 30;
} // namespace

std::vector<std::uint8_t> readModelFile(const std::string& path)
{
    std::error_code error;
    if (std::filesystem::exists(path, error) && !std::filesystem::is_regular_file(path, error))
        throw std::runtime_error("the model file '" + path + "' is not a regular file");
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        throw std::runtime_error("cannot read the model file '" + path + "': " + std::strerror(errno));
    const std::streamoff size = file.tellg();
    if (size <= 0)
        throw std::runtime_error("the model file '" + path + "' is empty or not a regular file");
    if (static_cast<std::uintmax_t>(size) > largestModelBytes)
        throw std::runtime_error("the model file '" + path + "' is larger than 1 GiB: not a separator model");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size))
        throw std::runtime_error("cannot read the model file '" + path + "' to its end");
    return bytes;
}
