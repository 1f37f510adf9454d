#pragma once

#include "cli/CliOptions.h"

#include <sndfile.h>
#include <xtensor/xarray.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

/**
 * Reads an audio file block by block as stereo (mono is duplicated into both channels).
 * Opening throws std::runtime_error with a one-line reason for unreadable, empty, truncated
 * or more-than-stereo files; reading throws when the file turns out to be damaged.
 */
class AudioFileReader
{
public:
    explicit AudioFileReader(const std::filesystem::path& path);
    ~AudioFileReader();
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    int sampleRate() const { return info.samplerate; }
    int channels() const { return info.channels; }

    /** Frame count from the header, or nothing when the format does not know it in advance. */
    std::optional<std::int64_t> declaredFrames() const;

    /** Next block as {2, n} with n <= maxFrames; n == 0 at the end of the file. */
    xt::xarray<float> readStereo(std::size_t maxFrames);

    std::int64_t framesRead() const { return totalRead; }

    /** Call after the last block: throws when fewer frames arrived than the file promised, or none. */
    void checkComplete();

private:
    std::string decoderLog();

    SF_INFO info{};
    SNDFILE* file = nullptr;
    std::int64_t totalRead = 0;
    std::vector<float> interleaved;
};

/**
 * Writes one stem into a hidden temporary file next to its final path; commit() renames it into
 * place, so a final name never holds a partial file. Destroying an uncommitted writer removes
 * the temporary file. Samples beyond full scale are clipped, not wrapped, in integer formats.
 */
class StemFileWriter
{
public:
    StemFileWriter(std::filesystem::path finalPath, int sampleRate, OutputContainer container,
                   SampleEncoding encoding);
    ~StemFileWriter();
    StemFileWriter(const StemFileWriter&) = delete;
    StemFileWriter& operator=(const StemFileWriter&) = delete;

    /** Appends a {2, n} block. */
    void write(const xt::xarray<float>& stereo);

    /** Closes the file and moves it to its final name; without overwrite an existing file is an error. */
    void commit(bool overwrite);

    const std::filesystem::path& path() const { return finalPath; }

private:
    int closeFile();

    std::filesystem::path finalPath;
    std::filesystem::path tempPath;
    SNDFILE* file = nullptr;
    bool committed = false;
    std::vector<float> interleaved;
};
