// The command-line separator and the VST3 plug-in must deliver the same stems for the same input:
// the plug-in, loaded by our JUCE test host, renders the file offline, and its output a latency
// later is compared with the CLI's vocal stem.
#include "tests/support/AudioFiles.h"
#include "tests/support/BoundedHost.h"
#include "tests/support/CliTest.h"
#include "tests/support/Deadline.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace
{
juce::AudioBuffer<float> readStereo(const fs::path& path, int& rate)
{
    const Audio audio = readAudio(path);
    if (audio.channels != 2)
        throw std::runtime_error("cannot read stereo " + path.string());
    rate = audio.rate;
    juce::AudioBuffer<float> buffer(2, static_cast<int>(audio.frames));
    for (int t = 0; t < buffer.getNumSamples(); ++t)
        for (int c = 0; c < 2; ++c)
            buffer.setSample(c, t, audio.at(t, c));
    return buffer;
}

/** RMS of output[offset + t] - expected[t] over RMS of expected, over all of expected. */
double relativeError(const juce::AudioBuffer<float>& output, int offset, const juce::AudioBuffer<float>& expected)
{
    double error = 0.0;
    double energy = 0.0;
    for (int c = 0; c < 2; ++c)
        for (int t = 0; t < expected.getNumSamples(); ++t)
        {
            const double e = expected.getSample(c, t);
            const double d = output.getSample(c, offset + t) - e;
            error += d * d;
            energy += e * e;
        }
    return std::sqrt(error / std::max(energy, 1e-30));
}

using CliVersusPlugin = CliTest;

TEST_F(CliVersusPlugin, VocalStemsAgreeUpToThePluginsLatency)
{
    const fs::path input = dir / "song.wav";
    ASSERT_EQ(runProcess({MARLUNE_DEMO_MIX_PATH, input.string(), "--seconds", "9", "--float"}).exitCode, 0);
    const auto cli = separate({"-q", "--bits", "32f", "--stem", "vocals", "-o", out.string(), input.string()});
    ASSERT_EQ(cli.exitCode, 0) << cli.err;

    int rate = 0;
    const juce::AudioBuffer<float> mix = readStereo(input, rate);
    int stemRate = 0;
    const juce::AudioBuffer<float> cliVocals = readStereo(out / "song" / "vocals.wav", stemRate);
    ASSERT_EQ(rate, 44100);
    ASSERT_EQ(cliVocals.getNumSamples(), mix.getNumSamples());

    JuceTestApp app;
    TemporaryBundleCopy copy(juce::File(MARLUNE_VST3_BUNDLE));
    BoundedHost host(app, copy.bundle());
    constexpr int maxBlock = 4096;
    auto plugin = host.create(rate, maxBlock);
    {
        Watchdog watchdog("preparing the plug-in", BoundedHost::controlDeadline);
        plugin->prepareToPlay(rate, maxBlock); // the plug-in's default stem is the vocals
    }
    // The host hears of the latency through the message thread.
    app.pumpUntil([&] { return plugin->getLatencySamples() > 0; }, BoundedHost::latencyWait);
    const int latency = plugin->getLatencySamples();
    ASSERT_GT(latency, 0);

    // The song followed by a latency (and a little more) of silence, so the whole song comes out.
    juce::AudioBuffer<float> render(2, mix.getNumSamples() + latency + 128);
    render.clear();
    for (int c = 0; c < 2; ++c)
        render.copyFrom(c, 0, mix, c, 0, mix.getNumSamples());
    const juce::AudioBuffer<float> output = host.run(*plugin, render, {1024, 333, maxBlock, 1});
    host.release(*plugin);
    ASSERT_EQ(output.getNumSamples(), render.getNumSamples());

    // Both run the same pipeline on the same samples, but the CLI lets the network take as many new
    // frames per run as a segment allows while the plug-in runs it every 60 frames, so the network sees
    // its frames in other company: the stems differ by the framing (measured 8 %, the same in every
    // run, since neither depends on timing). Another stem is off by 100 % or more. The alignment is
    // checked by comparison: the plug-in's latency must be the best-matching shift.
    const double aligned = relativeError(output, latency, cliVocals);
    EXPECT_LT(aligned, 0.2);
    std::printf("relative error at the latency %.4f\n", aligned);
    for (const int shift : {-64, -4, -2, -1, 1, 2, 4, 64})
    {
        const double shifted = relativeError(output, latency + shift, cliVocals);
        std::printf("  shifted by %d: %.4f\n", shift, shifted);
        EXPECT_GT(shifted, aligned) << "shift " << shift;
    }
}
} // namespace
