/*
 * Bridges libsndfile and the separator. AudioFileReader opens an input, refuses files it cannot
 * separate, and hands out {2, n} float blocks, with mono copied into both rows. StemFileWriter
 * interleaves {2, n} blocks into a hidden sibling file and renames it into place only in commit.
 * Truncation is judged from the decoder's log text twice: at open, and again in checkComplete,
 * which also compares the frames read with the header's count. A reader is used as readStereo
 * until it returns zero frames, then checkComplete; a writer as write any number of times, then
 * one commit.
 */
#include "cli/AudioFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
/** Decoder remarks that mean the file is cut short (libsndfile keeps reading what is there). */
bool logShowsTruncation(const std::string& log)
{
    // Any one of these remarks anywhere in the log counts as truncation.
    static const char* markers[] = {"> file length", "ended unexpectedly", "not equal to frame count"};
    for (const char* marker : markers)
        if (log.find(marker) != std::string::npos)
            return true;
    // "data : <header size> (should be <available>)": WAV/W64/RF64 data chunk longer than the file.
    std::size_t pos = 0;
    while ((pos = log.find("(should be", pos)) != std::string::npos)
    {
        // The text from the start of the remark's line is taken, and only whether it begins with a
        // data chunk name matters, so the same remark about other chunks is ignored.
        const auto lineStart = log.rfind('\n', pos);
        const std::string line = log.substr(lineStart == std::string::npos ? 0 : lineStart + 1, pos);
        if (line.rfind("data", 0) == 0 || line.rfind("SSND", 0) == 0)
            return true;
        // Steps past this match so the next find moves on to a later remark.
        ++pos;
    }
    return false;
}

int sndfileFormat(OutputContainer container, SampleEncoding encoding)
{
    // Anything but FLAC is written as WAV, and any encoding other than 16-bit and float falls to
    // 24-bit PCM.
    const int major = container == OutputContainer::Flac ? SF_FORMAT_FLAC : SF_FORMAT_WAV;
    switch (encoding)
    {
    case SampleEncoding::Pcm16: return major | SF_FORMAT_PCM_16;
    case SampleEncoding::Float32: return major | SF_FORMAT_FLOAT;
    default: return major | SF_FORMAT_PCM_24;
    }
}

fs::path temporaryNameFor(const fs::path& finalPath)
{
    // A dot-prefixed sibling with the process id, e.g. out/song/vocals.wav becomes
    // out/song/.vocals.wav.part-1234. It stays in the same folder, so commit's rename moves no
    // data, and two processes writing the same stem use different names.
    return finalPath.parent_path() /
           ("." + finalPath.filename().string() + ".part-" + std::to_string(::getpid()));
}
} // namespace

AudioFileReader::AudioFileReader(const fs::path& path)
{
    file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
    {
        // Taken straight after the failed open, as the message of that failure.
        const std::string reason = sf_strerror(nullptr);
        // A zero-byte file gets its own message instead of libsndfile's generic one.
        if (fs::exists(path) && fs::file_size(path) == 0)
            throw std::runtime_error("empty file (0 bytes)");
        throw std::runtime_error("cannot read as audio: " + reason);
    }
    // A throwing constructor never runs the destructor, so the handle opened above is closed in
    // the catch before rethrowing.
    try
    {
        if (info.channels < 1 || info.channels > 2)
            throw std::runtime_error("has " + std::to_string(info.channels) +
                                     " channels; only mono and stereo files can be separated");
        if (info.samplerate <= 0)
            throw std::runtime_error("has an invalid sample rate");
        if (logShowsTruncation(decoderLog()))
            throw std::runtime_error("file is truncated (its header promises more audio than it holds)");
        // Compared as an optional, so an unknown length passes here and only a header that states
        // zero frames is refused.
        if (declaredFrames() == 0)
            throw std::runtime_error("contains no audio (0 samples)");
    }
    catch (...)
    {
        sf_close(file);
        throw;
    }
}

AudioFileReader::~AudioFileReader()
{
    sf_close(file);
}

std::optional<std::int64_t> AudioFileReader::declaredFrames() const
{
    // Negative counts and SF_COUNT_MAX are reported as an unknown length, not as a count.
    if (info.frames < 0 || info.frames == SF_COUNT_MAX)
        return std::nullopt;
    return info.frames;
}

xt::xarray<float> AudioFileReader::readStereo(std::size_t maxFrames)
{
    // The buffer is kept between calls and only grows to the largest request.
    interleaved.resize(maxFrames * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(file, interleaved.data(), static_cast<sf_count_t>(maxFrames));
    if (got < 0 || sf_error(file) != SF_ERR_NO_ERROR)
        throw std::runtime_error(std::string("read error: ") + sf_strerror(file));
    const auto n = static_cast<std::size_t>(got);
    xt::xarray<float> block = xt::zeros<float>({std::size_t(2), n});
    const std::size_t step = static_cast<std::size_t>(info.channels);
    for (std::size_t i = 0; i < n; ++i)
    {
        // With step 1 (mono) both rows read index i; with step 2 (stereo) they read 2i and 2i+1.
        // The constructor allows only these two channel counts.
        block(0, i) = interleaved[i * step];
        block(1, i) = interleaved[i * step + step - 1];
    }
    totalRead += got;
    return block;
}

void AudioFileReader::checkComplete()
{
    if (totalRead == 0)
        throw std::runtime_error("contains no audio (0 samples)");
    if (logShowsTruncation(decoderLog()))
        throw std::runtime_error("file is truncated (the stream ends unexpectedly)");
    const auto declared = declaredFrames();
    if (!declared)
        return;
    // MP3 lengths come from an encoder header or an estimate; allow a couple of frames of slack there.
    const bool mpeg = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
    // For MP3 the slack is the larger of two 1152-sample frames and 1% of the count: 100000
    // declared allows 2304 missing, 10000000 declared allows 100000. Reading more than declared is
    // never an error.
    const std::int64_t slack = mpeg ? std::max<std::int64_t>(2 * 1152, *declared / 100) : 0;
    if (totalRead + slack < *declared)
        throw std::runtime_error("file is truncated: " + std::to_string(totalRead) + " of " +
                                 std::to_string(*declared) + " samples could be decoded");
}

std::string AudioFileReader::decoderLog()
{
    // Zero-filled and one byte longer than the size passed in, so the returned text is always
    // terminated.
    char buffer[16384] = {};
    sf_command(file, SFC_GET_LOG_INFO, buffer, sizeof buffer - 1);
    return buffer;
}

StemFileWriter::StemFileWriter(fs::path finalPathIn, int sampleRate, OutputContainer container,
                               SampleEncoding encoding)
    : finalPath(std::move(finalPathIn)), tempPath(temporaryNameFor(finalPath))
{
    std::error_code ec;
    // A bare file name has no parent to create, and ec then stays clear.
    if (!finalPath.parent_path().empty())
        fs::create_directories(finalPath.parent_path(), ec);
    if (ec)
        throw std::runtime_error("cannot create output folder " + finalPath.parent_path().string() + ": " +
                                 ec.message());
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 2;
    info.format = sndfileFormat(container, encoding);
    // Refuses combinations the chosen format cannot store, such as an unsupported rate, before any
    // file is created.
    if (!sf_format_check(&info))
        throw std::runtime_error("cannot write " + finalPath.string() + " at " + std::to_string(sampleRate) +
                                 " Hz in the chosen format");
    // O_EXCL makes the open fail if a file with this temporary name is already there, instead of
    // writing into it.
    const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot write into " + finalPath.parent_path().string() + ": " +
                                 std::strerror(errno));
    // SF_TRUE hands the descriptor to libsndfile, which closes it with the handle.
    file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!file)
    {
        ::unlink(tempPath.c_str());
        throw std::runtime_error("cannot write " + finalPath.string() + ": " + sf_strerror(nullptr));
    }
    // Integer encodings then clip samples beyond full scale instead of wrapping them.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // The PEAK chunk of float files carries the time of writing: without it, the same stems are the
    // same bytes, whichever run, process or node wrote them.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

StemFileWriter::~StemFileWriter()
{
    // The file is closed before an uncommitted temporary is unlinked.
    closeFile();
    if (!committed)
        ::unlink(tempPath.c_str());
}

void StemFileWriter::write(const xt::xarray<float>& stereo)
{
    const std::size_t n = stereo.shape()[1];
    interleaved.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i)
    {
        interleaved[2 * i] = stereo(0, i);
        interleaved[2 * i + 1] = stereo(1, i);
    }
    // A short write is treated as a failure of the whole stem.
    if (sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(n)) != static_cast<sf_count_t>(n))
        throw std::runtime_error("cannot write " + finalPath.string() + ": " + sf_strerror(file));
}

void StemFileWriter::commit(bool overwrite)
{
    sf_write_sync(file);
    // The handle's error is read before closing, since closing clears the handle; a close error is
    // reported only when none came earlier.
    int error = sf_error(file);
    const int closeError = closeFile();
    if (error == SF_ERR_NO_ERROR)
        error = closeError;
    if (error != SF_ERR_NO_ERROR)
        throw std::runtime_error("cannot write " + finalPath.string() + ": " + sf_error_number(error));
    // RENAME_NOREPLACE makes the rename fail with EEXIST when the final name exists; with
    // overwrite the flags are 0 and an existing file is replaced in one step.
    const unsigned flags = overwrite ? 0 : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, finalPath.c_str(), flags) != 0)
        throw std::runtime_error("cannot move the finished stem to " + finalPath.string() + ": " +
                                 std::strerror(errno));
    // Set only after the rename, so any throw above leaves the temporary for the destructor to
    // remove.
    committed = true;
}

int StemFileWriter::closeFile()
{
    // The handle is nulled after closing, so the destructor's call after commit closes nothing
    // twice and returns no error.
    const int error = file ? sf_close(file) : SF_ERR_NO_ERROR;
    file = nullptr;
    return error;
}
