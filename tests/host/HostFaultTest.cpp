#include "tests/support/BoundedHost.h"
#include "tests/support/Files.h"
#include "tests/support/JuceBuffers.h"
#include "tests/support/ReferenceSeparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

// The built bundle in our host when its surroundings are broken: an embedded model that does not
// descramble (a build with another model key) and a data folder that cannot be created. Each case
// loads its own copy of the bundle with HOME pointing where the case needs it, because the plug-in
// fixes its data folder when the module is loaded.

namespace
{
constexpr double rate = 44100.0;
constexpr int latencyAt44k = 265216;

std::string readBytes(const juce::File& file)
{
    return readFile(file.getFullPathName().toStdString());
}

void writeBytes(const juce::File& file, const std::string& bytes)
{
    writeFile(file.getFullPathName().toStdString(), bytes);
}

juce::File pluginBinary(const juce::File& bundle)
{
    return bundle.getChildFile("Contents/x86_64-linux").getChildFile(bundle.getFileNameWithoutExtension() + ".so");
}

/**
 * Turns a bundle copy into the same build with a different model key: the key is stored next to
 * the scrambled model as 30 plain bytes, so replacing them makes the plug-in descramble garbage
 * exactly as a build configured with a wrong MARLUNE_MODEL_KEY would, without a second build.
 */
void giveWrongModelKey(const juce::File& bundle)
{
    const std::string key = readBytes(juce::File(MARLUNE_MODEL_KEY_FILE));
    ASSERT_EQ(key.size(), 30u);
    const juce::File binary = pluginBinary(bundle);
    std::string bytes = readBytes(binary);
    const auto at = bytes.find(key);
    ASSERT_NE(at, std::string::npos) << "the model key is not in the plug-in binary";
    ASSERT_EQ(bytes.find(key, at + 1), std::string::npos) << "the model key is in the binary more than once";
    std::string wrongKey = key;
    std::reverse(wrongKey.begin(), wrongKey.end());
    ASSERT_NE(wrongKey, key);
    bytes.replace(at, key.size(), wrongKey);
    writeBytes(binary, bytes);
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

/** A fresh bundle copy loaded with HOME set to home (restored afterwards). */
class HostWithHome
{
public:
    HostWithHome(JuceTestApp& appIn, const juce::File& home) : app(appIn), copy(juce::File(MARLUNE_VST3_BUNDLE))
    {
        if (const char* previous = std::getenv("HOME"))
            previousHome = previous;
        setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
    }

    ~HostWithHome()
    {
        host.reset();
        setenv("HOME", previousHome.c_str(), 1);
    }

    const juce::File& bundle() const { return copy.bundle(); }

    /** Scans the copy (which loads it) the first time, and creates an instance. */
    std::unique_ptr<juce::AudioPluginInstance> create()
    {
        if (!host)
            host = std::make_unique<BoundedHost>(app, copy.bundle());
        return host->create(rate, 512);
    }

    /** The latency that the host has heard of after the prepare. */
    int prepare(juce::AudioPluginInstance& instance) { return host->prepare(instance, rate, 4096); }

    juce::AudioBuffer<float> run(juce::AudioPluginInstance& instance, const xt::xarray<float>& input)
    {
        return host->run(instance, toBuffer(input), {4096, 0, 1000, 7});
    }

    void release(juce::AudioPluginInstance& instance) { host->release(instance); }

    void destroy(std::unique_ptr<juce::AudioPluginInstance>& instance) { host->destroy(instance); }

private:
    JuceTestApp& app;
    TemporaryBundleCopy copy;
    std::string previousHome;
    std::unique_ptr<BoundedHost> host;
};

class HostFaults : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app = std::make_unique<JuceTestApp>();
        folder = juce::File::createTempFile("marlune-faults");
        ASSERT_TRUE(folder.createDirectory());
    }

    void TearDown() override
    {
        folder.deleteRecursively();
        app.reset();
    }

    std::unique_ptr<JuceTestApp> app;
    juce::File folder;
};

// A model that does not load: every prepare fails cleanly with an error line in the log, the
// plug-in reports no latency and passes its input through unchanged, and the host carries on.
TEST_F(HostFaults, DamagedModelFailsPrepareCleanlyAndPassesAudioThrough)
{
    const juce::File home = folder.getChildFile("home");
    ASSERT_TRUE(home.createDirectory());
    HostWithHome host(*app, home);
    giveWrongModelKey(host.bundle());
    if (HasFatalFailure())
        return;
    const juce::File log = home.getChildFile(".config/Brimwell GMBH/Tarvex.Plugin/plugin.log");
    const xt::xarray<float> input = makeTestMix(static_cast<std::size_t>(latencyAt44k) + 50000, rate, 21);

    auto instance = host.create();
    for (int attempt = 1; attempt <= 2; ++attempt)
    {
        SCOPED_TRACE(testing::Message() << "prepare #" << attempt);
        EXPECT_EQ(host.prepare(*instance), 0);
        const std::string logged = readBytes(log);
        EXPECT_EQ(count(logged, "[PROCESSOR] Failed to prepare"), static_cast<std::size_t>(attempt)) << logged;
        const auto output = host.run(*instance, input);
        EXPECT_TRUE(identical(sampleOf(output), sampleOf(input), 0, input.shape(1))) << "the input must pass through unchanged";
        host.release(*instance);
    }
    host.destroy(instance);

    // The host is still in one piece: the same module gives a new instance that behaves the same.
    auto second = host.create();
    EXPECT_EQ(host.prepare(*second), 0);
    host.destroy(second);
    std::printf("log after the damaged-model prepares:\n%s", readBytes(log).c_str());
}

// A data folder that cannot be created (HOME lies below a regular file, which blocks even root):
// the plug-in separates as usual and writes no log anywhere.
TEST_F(HostFaults, UncreatableDataFolderLeavesThePluginWorkingWithoutALog)
{
    const juce::File blocker = folder.getChildFile("not-a-folder");
    writeBytes(blocker, "a file where a folder should be\n");
    HostWithHome host(*app, blocker.getChildFile("home"));
    const xt::xarray<float> input = makeTestMix(static_cast<std::size_t>(latencyAt44k) + 50000, rate, 22);

    auto instance = host.create();
    ASSERT_EQ(host.prepare(*instance), latencyAt44k);
    const auto output = host.run(*instance, input);
    host.destroy(instance);

    const std::size_t n = input.shape(1);
    ASSERT_TRUE(isSilent(sampleOf(output), 0, latencyAt44k)) << "before the latency the plug-in plays silence";
    EXPECT_EQ(firstNonFinite(sampleOf(output), latencyAt44k, n), n);
    EXPECT_GT(rms(sampleOf(output), latencyAt44k, n), 0.01) << "nothing was separated";
    EXPECT_FALSE(identical(sampleOf(output), sampleOf(input), latencyAt44k, n))
        << "the input passed through instead of being separated";
    EXPECT_EQ(readBytes(blocker), "a file where a folder should be\n");
    EXPECT_EQ(folder.findChildFiles(juce::File::findFiles, true, "*.log").size(), 0);
}
} // namespace
