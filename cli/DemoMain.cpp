// marlune-demo-mix: writes the synthesised demo song used by run.sh, the tests and the benchmarks.
#include "cli/DemoMix.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace
{
int usage()
{
    std::fprintf(stderr, "Usage: marlune-demo-mix OUTPUT [--seconds S] [--rate HZ] [--channels N] [--float]\n"
                         "OUTPUT's extension picks the format: wav, aiff, flac, ogg, opus or mp3.\n");
    return 2;
}

// Maps the text after the last dot to a libsndfile format. The lookup is case-sensitive, and an
// unknown or missing extension returns 0, which then fails sf_format_check in main. --float
// changes only WAV; other containers keep their own subtype.
int formatFor(const std::string& path, bool floatSamples)
{
    static const std::map<std::string, int> formats{
        {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},  {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
        {"aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_24}, {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},  {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
        {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III}};
    const auto dot = path.rfind('.');
    const auto it = formats.find(dot == std::string::npos ? "" : path.substr(dot + 1));
    if (it == formats.end())
        return 0;
    if (floatSamples && (it->second & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV)
        return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    return it->second;
}
} // namespace

int main(int argc, char** argv)
{
    // OUTPUT must come first; a leading dash means an option was given in its place.
    if (argc < 2 || argv[1][0] == '-')
        return usage();
    const std::string output = argv[1];
    double seconds = 20.0;
    int rate = 44100;
    int channels = 2;
    bool floatSamples = false;
    for (int i = 2; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // An option that is last and lacks its value falls through to the final else and prints
        // usage, for example a trailing "--rate".
        const bool hasValue = i + 1 < argc;
        // atof and atoi give 0 for non-numeric text. A rate or channel count of 0 is rejected
        // below, while 0 seconds writes an empty file.
        if (arg == "--seconds" && hasValue)
            seconds = std::atof(argv[++i]);
        else if (arg == "--rate" && hasValue)
            rate = std::atoi(argv[++i]);
        else if (arg == "--channels" && hasValue)
            channels = std::atoi(argv[++i]);
        else if (arg == "--float")
            floatSamples = true;
        else
            return usage();
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = formatFor(output, floatSamples);
    // sf_format_check validates the format, rate and channel count together before anything is
    // opened. Usage and format problems exit with 2; write failures exit with 1.
    if (seconds < 0 || rate <= 0 || channels < 1 || !sf_format_check(&info))
    {
        std::fprintf(stderr, "marlune-demo-mix: unsupported format, rate or channel count for %s\n", output.c_str());
        return 2;
    }
    SNDFILE* file = sf_open(output.c_str(), SFM_WRITE, &info);
    if (!file)
    {
        std::fprintf(stderr, "marlune-demo-mix: cannot write %s: %s\n", output.c_str(), sf_strerror(nullptr));
        return 1;
    }
    DemoMixSynth synth(rate);
    constexpr std::size_t block = 4096;
    // The synth always renders stereo; frames holds the same audio remapped to the requested
    // channel count.
    std::vector<float> stereo(2 * block);
    std::vector<float> frames(static_cast<std::size_t>(channels) * block);
    // Rounds to the nearest frame, so 20 s at 44100 Hz is 882000 frames.
    auto remaining = static_cast<std::int64_t>(seconds * rate + 0.5);
    while (remaining > 0)
    {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(remaining, block));
        synth.render(stereo.data(), n);
        for (std::size_t i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c)
            {
                // Mono folds the mix down; extra channels get a half-level copy of left and right.
                const float l = stereo[2 * i];
                const float r = stereo[2 * i + 1];
                // With four channels, channel 2 is 0.5·left and channel 3 is 0.5·right; with three
                // channels, channel 2 is 0.5·left.
                frames[i * channels + c] = channels == 1 ? 0.5f * (l + r) : c < 2 ? stereo[2 * i + c] : 0.5f * (c % 2 ? r : l);
            }
        sf_writef_float(file, frames.data(), static_cast<sf_count_t>(n));
        remaining -= static_cast<std::int64_t>(n);
    }
    // The close result is checked as well, so a failure while finishing the file still gives exit
    // code 1.
    const int error = sf_close(file);
    if (error != 0)
    {
        std::fprintf(stderr, "marlune-demo-mix: cannot write %s: %s\n", output.c_str(), sf_error_number(error));
        return 1;
    }
    return 0;
}
