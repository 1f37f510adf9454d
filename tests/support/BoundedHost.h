#pragma once

#include "tests/support/Vst3TestHost.h"

#include <chrono>
#include <memory>
#include <vector>

/**
 * Our VST3 host driving instances of one bundle with every call bounded, so that a plug-in that
 * deadlocks fails the run instead of hanging it: control calls (scan, create, prepare, release,
 * destroy) run on this, the message thread, under a Watchdog; processing runs on an audio thread
 * of its own under runWithDeadline while the message loop keeps running.
 */
class BoundedHost
{
public:
    static constexpr std::chrono::seconds controlDeadline{120};
    static constexpr std::chrono::milliseconds latencyWait{10000};

    /** Scans bundle (which loads it). */
    BoundedHost(JuceTestApp& app, const juce::File& bundle,
                std::chrono::seconds processingDeadline = std::chrono::seconds(600));

    Vst3TestHost& vst3() { return scanned; }

    /** How the host drives an instance. A test feeds blocks far faster than they play, which a host
        does only when it renders offline; real time is for tests that pace their blocks. */
    enum class Rendering
    {
        offline,
        realtime
    };

    /** A new instance, told it renders offline unless `rendering` says otherwise. */
    std::unique_ptr<juce::AudioPluginInstance> create(double rate, int blockSize, Rendering rendering = Rendering::offline);

    /** Prepares instance and waits (bounded) until the host has heard of expectedLatency; returns
        the latency the host knows then. */
    int prepare(juce::AudioPluginInstance& instance, double rate, int blockSize, int expectedLatency);

    /** Prepares instance where the latency to expect is unknown: gives a latency change a fixed
        while to reach the host through its message loop, then returns the latency it knows. */
    int prepare(juce::AudioPluginInstance& instance, double rate, int blockSize);

    void release(juce::AudioPluginInstance& instance);

    void destroy(std::unique_ptr<juce::AudioPluginInstance>& instance);

    /** processInBlocks on an audio thread of its own, bounded by the processing deadline. */
    juce::AudioBuffer<float> run(juce::AudioPluginInstance& instance, const juce::AudioBuffer<float>& input,
                                 const std::vector<int>& blockSizes, std::vector<double>* blockSeconds = nullptr);

private:
    JuceTestApp& app;
    const std::chrono::seconds processingDeadline;
    Vst3TestHost scanned;
};

/** The "Stem" or any other of instance's parameters by name, or nullptr. */
juce::AudioProcessorParameter* findParameter(juce::AudioProcessor& instance, const juce::String& name);
