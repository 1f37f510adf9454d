#include "tests/support/BoundedHost.h"

#include "tests/support/Deadline.h"

namespace
{
Vst3TestHost scanUnderWatchdog(const juce::File& bundle)
{
    Watchdog watchdog("scanning the bundle", BoundedHost::controlDeadline);
    return Vst3TestHost(bundle);
}
} // namespace

BoundedHost::BoundedHost(JuceTestApp& appIn, const juce::File& bundle, std::chrono::seconds processingDeadlineIn)
    : app(appIn), processingDeadline(processingDeadlineIn), scanned(scanUnderWatchdog(bundle))
{
}

std::unique_ptr<juce::AudioPluginInstance> BoundedHost::create(double rate, int blockSize, Rendering rendering)
{
    Watchdog watchdog("creating the plug-in", controlDeadline);
    auto instance = scanned.createInstance(rate, blockSize);
    instance->setNonRealtime(rendering == Rendering::offline);
    return instance;
}

int BoundedHost::prepare(juce::AudioPluginInstance& instance, double rate, int blockSize, int expectedLatency)
{
    {
        Watchdog watchdog("preparing the plug-in", controlDeadline);
        instance.prepareToPlay(rate, blockSize);
    }
    app.pumpUntil([&] { return instance.getLatencySamples() == expectedLatency; }, latencyWait);
    return instance.getLatencySamples();
}

int BoundedHost::prepare(juce::AudioPluginInstance& instance, double rate, int blockSize)
{
    {
        Watchdog watchdog("preparing the plug-in", controlDeadline);
        instance.prepareToPlay(rate, blockSize);
    }
    app.pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    return instance.getLatencySamples();
}

void BoundedHost::release(juce::AudioPluginInstance& instance)
{
    Watchdog watchdog("releasing the plug-in", controlDeadline);
    instance.releaseResources();
}

void BoundedHost::destroy(std::unique_ptr<juce::AudioPluginInstance>& instance)
{
    Watchdog watchdog("destroying the plug-in", controlDeadline);
    instance.reset();
}

juce::AudioBuffer<float> BoundedHost::run(juce::AudioPluginInstance& instance, const juce::AudioBuffer<float>& input,
                                          const std::vector<int>& blockSizes, std::vector<double>* blockSeconds)
{
    return runWithDeadline("the plug-in's processing", processingDeadline,
                           [&] { return processInBlocks(instance, input, blockSizes, blockSeconds); },
                           [this] { app.pump(); });
}

juce::AudioProcessorParameter* findParameter(juce::AudioProcessor& instance, const juce::String& name)
{
    for (auto* parameter : instance.getParameters())
        if (parameter->getName(100) == name)
            return parameter;
    return nullptr;
}
