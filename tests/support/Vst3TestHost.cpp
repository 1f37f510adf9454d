/*
 * Test-side VST3 hosting. JuceTestApp drives JUCE's message loop. readFactoryTable opens a
 * bundle's Linux shared object directly with dlopen and copies the factory's info and class table
 * into plain structs. TemporaryBundleCopy duplicates a bundle into a temporary folder for its own
 * lifetime. Vst3TestHost scans a bundle with JUCE's VST3 format and creates instances, and
 * processInBlocks feeds audio through an instance in blocks of varying size. The module that
 * readFactoryTable loads is unloaded before it returns, separately from JUCE's scan.
 */
#include "tests/support/Vst3TestHost.h"

#include "tests/support/Deadline.h"

#include <pluginterfaces/base/ipluginbase.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

JuceTestApp::JuceTestApp() = default;

// Each wait step of pollUntil pumps the message loop, so queued JUCE messages are handled while
// done() is polled.
bool JuceTestApp::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    return pollUntil(done, timeout, [this] { pump(); });
}

void JuceTestApp::pump()
{
    // Handles pending messages for at most 10 ms, which keeps each pumpUntil poll step short.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
}

namespace
{
// VST3 info fields are fixed-size char arrays that need not end in a null. strnlen stops at
// capacity, so a field filled to the brim yields exactly capacity characters.
std::string fixedString(const char* text, std::size_t capacity)
{
    return std::string(text, strnlen(text, capacity));
}

/** dlopen'ed module with its VST3 entry and exit calls paired. */
class LoadedModule
{
public:
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here. RTLD_LOCAL keeps
    // the module's symbols out of later lookups.
    explicit LoadedModule(const juce::File& binary)
        : handle(dlopen(binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL))
    {
        if (handle == nullptr)
            throw std::runtime_error(std::string("cannot load ") + binary.getFullPathName().toStdString() + ": " + dlerror());
        using Entry = bool (*)(void*);
        auto entry = reinterpret_cast<Entry>(dlsym(handle, "ModuleEntry"));
        // ModuleEntry must succeed before any factory call. The handle is closed here because a
        // destructor never runs for a constructor that throws.
        if (entry == nullptr || !entry(handle))
        {
            dlclose(handle);
            throw std::runtime_error("ModuleEntry missing or failed");
        }
    }

    // Calls ModuleExit, when it is exported, before dlclose, to pair with the constructor's
    // ModuleEntry.
    ~LoadedModule()
    {
        using Exit = bool (*)();
        if (auto exit = reinterpret_cast<Exit>(dlsym(handle, "ModuleExit")))
            exit();
        dlclose(handle);
    }

    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    void* symbol(const char* name) const { return dlsym(handle, name); }

private:
    void* handle;
};
} // namespace

Vst3FactoryTable readFactoryTable(const juce::File& bundle)
{
    // The binary is found by bundle name; for example, Foo.vst3 gives
    // Foo.vst3/Contents/x86_64-linux/Foo.so.
    const juce::File binary = bundle.getChildFile("Contents/x86_64-linux").getChildFile(bundle.getFileNameWithoutExtension() + ".so");
    LoadedModule module(binary);

    using GetFactory = Steinberg::IPluginFactory* (*)();
    auto getFactory = reinterpret_cast<GetFactory>(module.symbol("GetPluginFactory"));
    if (getFactory == nullptr)
        throw std::runtime_error("GetPluginFactory is not exported");
    Steinberg::IPluginFactory* factory = getFactory();
    if (factory == nullptr)
        throw std::runtime_error("GetPluginFactory returned no factory");

    Vst3FactoryTable table;
    Steinberg::PFactoryInfo info{};
    // info is value-initialised, so any field the call does not fill reads as an empty string or
    // zero flags.
    factory->getFactoryInfo(&info);
    table.vendor = fixedString(info.vendor, sizeof(info.vendor));
    table.url = fixedString(info.url, sizeof(info.url));
    table.email = fixedString(info.email, sizeof(info.email));
    table.flags = info.flags;

    for (Steinberg::int32 i = 0; i < factory->countClasses(); ++i)
    {
        Steinberg::PClassInfo classInfo{};
        // Classes the factory cannot describe are skipped, so table.classes may hold fewer entries
        // than countClasses().
        if (factory->getClassInfo(i, &classInfo) != Steinberg::kResultOk)
            continue;
        Vst3ClassEntry entry;
        // Copies the 16-byte class id byte for byte.
        std::memcpy(entry.cid.data(), classInfo.cid, entry.cid.size());
        entry.cardinality = classInfo.cardinality;
        entry.category = fixedString(classInfo.category, sizeof(classInfo.category));
        entry.name = fixedString(classInfo.name, sizeof(classInfo.name));
        table.classes.push_back(entry);
    }
    // Releases the factory reference before module's destructor runs ModuleExit and unloads the
    // code the factory lives in.
    factory->release();
    return table;
}

// createTempFile only yields an unused name. The body turns it into a directory and copies the
// bundle into it under the bundle's own file name.
TemporaryBundleCopy::TemporaryBundleCopy(const juce::File& bundle)
    : folder(juce::File::createTempFile("marlune-host")),
      copy(folder.getChildFile(bundle.getFileName()))
{
    if (!folder.createDirectory() || !bundle.copyDirectoryTo(copy))
        throw std::runtime_error("cannot copy " + bundle.getFullPathName().toStdString() + " to " +
                                 folder.getFullPathName().toStdString());
}

TemporaryBundleCopy::~TemporaryBundleCopy()
{
    folder.deleteRecursively();
}

Vst3TestHost::Vst3TestHost(const juce::File& bundle)
{
    // findAllTypesForFile adds one description to types for each plug-in JUCE finds in the bundle.
    format.findAllTypesForFile(types, bundle.getFullPathName());
    if (types.size() != 1)
        throw std::runtime_error("expected one plug-in in " + bundle.getFullPathName().toStdString() + ", found " +
                                 std::to_string(types.size()));
}

std::unique_ptr<juce::AudioPluginInstance> Vst3TestHost::createInstance(double sampleRate, int blockSize)
{
    juce::String error;
    // sampleRate and blockSize are the initial settings JUCE gives the new instance.
    auto instance = format.createInstanceFromDescription(description(), sampleRate, blockSize, error);
    if (instance == nullptr)
        throw std::runtime_error("cannot create the plug-in: " + error.toStdString());
    return instance;
}

juce::AudioBuffer<float> processInBlocks(juce::AudioPluginInstance& instance, const juce::AudioBuffer<float>& input,
                                         const std::vector<int>& blockSizes, std::vector<double>* blockSeconds)
{
    const int channels = input.getNumChannels();
    const int n = input.getNumSamples();
    juce::AudioBuffer<float> output(channels, n);
    // block may be wider than the input when the plug-in has more output channels. Those extra
    // channels are zeroed by clear before each call.
    juce::AudioBuffer<float> block(std::max(channels, instance.getTotalNumOutputChannels()),
                                   *std::max_element(blockSizes.begin(), blockSizes.end()));
    juce::MidiBuffer midi;
    int at = 0;
    for (std::size_t i = 0; at < n; ++i)
    {
        // Block sizes repeat in turn, and the last block is cut to what remains. For example, n =
        // 5000 with {4096, 1000, 333} gives 4096, then 904.
        const int size = std::min(blockSizes[i % blockSizes.size()], n - at);
        // Passing true for avoidReallocating reuses the storage sized for the largest block.
        block.setSize(block.getNumChannels(), size, false, false, true);
        block.clear();
        for (int c = 0; c < channels; ++c)
            block.copyFrom(c, 0, input, c, at, size);
        const auto started = std::chrono::steady_clock::now();
        instance.processBlock(block, midi);
        if (blockSeconds != nullptr)
            blockSeconds->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        // MIDI is emptied after each block, so events the plug-in wrote do not feed into the next
        // block.
        midi.clear();
        for (int c = 0; c < channels; ++c)
            output.copyFrom(c, at, block, c, 0, size);
        at += size;
    }
    return output;
}
