#include "tests/support/AudioFiles.h"

#include <sndfile.h>

#include <algorithm>
#include <stdexcept>
#include <string>

Audio readAudio(const std::filesystem::path& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        throw std::runtime_error("cannot open " + path.string() + ": " + sf_strerror(nullptr));
    Audio audio{info.samplerate, info.channels, info.format, 0, {}};
    std::vector<float> block(4096 * static_cast<std::size_t>(info.channels));
    sf_count_t got;
    while ((got = sf_readf_float(file, block.data(), 4096)) > 0)
    {
        audio.samples.insert(audio.samples.end(), block.begin(), block.begin() + got * info.channels);
        audio.frames += got;
    }
    sf_close(file);
    return audio;
}

void writeAudio(const std::filesystem::path& path, int rate, int channels, std::int64_t frames, int format,
                const std::function<float(std::int64_t, int)>& sample)
{
    std::filesystem::create_directories(path.parent_path());
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    std::vector<float> block(4096 * static_cast<std::size_t>(channels));
    for (std::int64_t at = 0; at < frames;)
    {
        const std::int64_t n = std::min<std::int64_t>(4096, frames - at);
        for (std::int64_t i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c)
                block[static_cast<std::size_t>(i * channels + c)] = sample(at + i, c);
        sf_writef_float(file, block.data(), n);
        at += n;
    }
    sf_close(file);
}
