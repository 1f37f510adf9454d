#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

/** A whole audio file as libsndfile decodes it. */
struct Audio
{
    int rate = 0;
    int channels = 0;
    int format = 0; // libsndfile's SF_FORMAT_* bits
    std::int64_t frames = 0;
    std::vector<float> samples; // interleaved

    float at(std::int64_t frame, int channel) const { return samples[static_cast<std::size_t>(frame * channels + channel)]; }
};

/** Decodes every frame of a file; throws std::runtime_error when libsndfile cannot open it. */
Audio readAudio(const std::filesystem::path& path);

/** Writes frames x channels samples in format (SF_FORMAT_*), sample(frame, channel) giving each,
    creating the folders above the file. */
void writeAudio(const std::filesystem::path& path, int rate, int channels, std::int64_t frames, int format,
                const std::function<float(std::int64_t, int)>& sample);
