// marlune-plugin-render: renders an audio file offline through a built VST3 bundle in our test host,
// the way a DAW bounces a track: the instance is told it runs offline, prepared for the file's rate,
// fed the whole file in blocks of one size and released. Tests use it to get the VST3's render of a
// file that another host renders through another format.
//
//   marlune-plugin-render BUNDLE.vst3 IN OUT.wav [--block N] [--stem CHOICE]
//
// --stem sets the plug-in's "Stem" parameter to the named choice before the render.
//
// OUT holds the plug-in's main output bus (as many channels as the input), 32-bit float, the same
// length and rate as IN, with the plug-in's latency left in (nothing is shifted). The latency the
// plug-in reported is printed on stdout as "latency=N". Exit status: 0 done, 1 failed, 2 usage.

#include "tests/support/AudioFiles.h"
#include "tests/support/BoundedHost.h"

#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
struct Options
{
    std::string bundle, input, output;
    int block = 1024;
    std::string stem;
};

bool parse(int argc, char** argv, Options& options)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--block" && i + 1 < argc)
            options.block = std::atoi(argv[++i]);
        else if (arg == "--stem" && i + 1 < argc)
            options.stem = argv[++i];
        else
            positional.push_back(arg);
    }
    if (positional.size() != 3 || options.block < 1)
        return false;
    options.bundle = positional[0];
    options.input = positional[1];
    options.output = positional[2];
    return true;
}

juce::AudioBuffer<float> toBuffer(const Audio& audio)
{
    juce::AudioBuffer<float> buffer(audio.channels, static_cast<int>(audio.frames));
    for (int c = 0; c < audio.channels; ++c)
        for (std::int64_t t = 0; t < audio.frames; ++t)
            buffer.setSample(c, static_cast<int>(t), audio.at(t, c));
    return buffer;
}

void chooseStem(juce::AudioProcessor& instance, const std::string& choice)
{
    auto* stem = findParameter(instance, "Stem");
    if (stem == nullptr)
        throw std::runtime_error("the plug-in has no parameter 'Stem'");
    const int steps = stem->getNumSteps();
    for (int index = 0; index < steps && steps > 1; ++index)
    {
        const float value = static_cast<float>(index) / static_cast<float>(steps - 1);
        if (stem->getText(value, 100).equalsIgnoreCase(juce::String(choice)))
            return stem->setValueNotifyingHost(value);
    }
    throw std::runtime_error("'Stem' has no choice '" + choice + "'");
}

int render(const Options& options)
{
    const Audio input = readAudio(options.input);
    JuceTestApp app;
    BoundedHost host(app, juce::File(options.bundle));
    auto instance = host.create(input.rate, options.block);
    if (!options.stem.empty())
        chooseStem(*instance, options.stem);
    host.prepare(*instance, input.rate, options.block);
    // The latency for this rate reaches a VST3 host through its message loop, some time after the prepare.
    app.pumpUntil([&] { return instance->getLatencySamples() > 0; }, BoundedHost::latencyWait);
    const int latency = instance->getLatencySamples();
    const juce::AudioBuffer<float> output = host.run(*instance, toBuffer(input), {options.block});
    host.release(*instance);
    host.destroy(instance);

    writeAudio(options.output, input.rate, input.channels, input.frames, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
               [&](std::int64_t t, int c) { return output.getSample(c, static_cast<int>(t)); });
    std::printf("latency=%d\n", latency);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options))
    {
        std::fprintf(stderr, "usage: %s BUNDLE.vst3 IN OUT.wav [--block N] [--stem CHOICE]\n", argv[0]);
        return 2;
    }
    try
    {
        return render(options);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}
