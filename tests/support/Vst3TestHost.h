#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A small VST3 host for tests, built on JUCE's own VST3 hosting: it loads a bundle the way a DAW
// does (scan, create, prepare, process, release) and also reads the factory's raw class table,
// which JUCE's plug-in descriptions do not carry in full. Create and use it on the thread that
// owns JUCE's message manager (see JuceTestApp).

/** Keeps JUCE's message manager alive on the creating thread; the host's message thread. */
class JuceTestApp
{
public:
    JuceTestApp();

    /** Runs the message loop until done() is true or timeout has passed; returns done(). */
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    /** Runs the message loop for a short slice. */
    void pump();

private:
    juce::ScopedJuceInitialiser_GUI juce;
};

/** One class of a VST3 factory as the factory itself reports it. */
struct Vst3ClassEntry
{
    std::array<std::uint8_t, 16> cid{};
    std::int32_t cardinality = 0;
    std::string category;
    std::string name;
};

/** A VST3 module's factory information and its class table. */
struct Vst3FactoryTable
{
    std::string vendor;
    std::string url;
    std::string email;
    std::int32_t flags = 0;
    std::vector<Vst3ClassEntry> classes;
};

/** Loads the bundle's Linux binary, asks its factory for everything it lists and unloads it again.
    Throws std::runtime_error when the module cannot be loaded or has no factory. */
Vst3FactoryTable readFactoryTable(const juce::File& bundle);

/** Copies a bundle into a fresh temporary folder, removed again on destruction. */
class TemporaryBundleCopy
{
public:
    explicit TemporaryBundleCopy(const juce::File& bundle);
    ~TemporaryBundleCopy();

    /** The copied bundle. */
    const juce::File& bundle() const { return copy; }

private:
    juce::File folder;
    juce::File copy;
};

/** Scans one bundle with JUCE's VST3 format and creates instances of the plug-in it holds. */
class Vst3TestHost
{
public:
    /** Scans bundle; throws std::runtime_error unless it holds exactly one plug-in. */
    explicit Vst3TestHost(const juce::File& bundle);

    /** What the scan found, as a DAW's plug-in list would show it. */
    const juce::PluginDescription& description() const { return *types.getFirst(); }

    /** A new instance with its default (stereo) buses; throws std::runtime_error on failure. */
    std::unique_ptr<juce::AudioPluginInstance> createInstance(double sampleRate, int blockSize);

private:
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
};

/** Runs input ({channels} x n, as an AudioBuffer) through instance in blocks whose sizes cycle
    through blockSizes, and returns the output. Call between prepareToPlay and releaseResources.
    With blockSeconds, the wall time of every processBlock call is appended to it. */
juce::AudioBuffer<float> processInBlocks(juce::AudioPluginInstance& instance, const juce::AudioBuffer<float>& input,
                                         const std::vector<int>& blockSizes, std::vector<double>* blockSeconds = nullptr);
