#include "inference/InferenceONNX.h"
#include "inference/ModelFile.h"
#include "plugin/PluginProcessor.h"
#include "tests/support/ContextNetwork.h"
#include "tests/support/JuceBuffers.h"
#include "tests/support/ReferenceSeparation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

// A model file the user trained, chosen in the plug-in: it separates instead of the built-in model,
// travels in the project by path and SHA-256, and a project whose file went missing or changed falls
// back to the built-in model and says so. The built-in model is stood in for by a network double.

namespace
{
namespace fs = std::filesystem;
const std::string fixtures = MARLUNE_INFERENCE_FIXTURES;

std::unique_ptr<AudioPluginAudioProcessor> makeProcessor()
{
    auto processor = std::make_unique<AudioPluginAudioProcessor>([](const ModelConfig&) { return std::make_shared<ContextNetwork>(); });
    processor->setNonRealtime(true);
    return processor;
}

juce::MemoryBlock stateOf(AudioPluginAudioProcessor& processor)
{
    juce::MemoryBlock state;
    processor.getStateInformation(state);
    return state;
}

/** A few seconds past the latency through a prepared processor, in 1024-sample blocks. */
xt::xarray<float> render(AudioPluginAudioProcessor& processor)
{
    const xt::xarray<float> input = makeTestMix(300000, 44100.0, 5);
    processor.prepareToPlay(44100.0, 1024);
    xt::xarray<float> output = xt::zeros<float>(input.shape());
    juce::MidiBuffer midi;
    for (std::size_t at = 0; at < input.shape(1); at += 1024)
    {
        const std::size_t size = std::min<std::size_t>(1024, input.shape(1) - at);
        juce::AudioBuffer<float> buffer = toBuffer(input, at, size);
        processor.processBlock(buffer, midi);
        for (int c = 0; c < 2; ++c)
            std::copy_n(buffer.getReadPointer(c), size, &output(std::size_t(c), at));
    }
    return output;
}

class ChosenModel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = fs::path(MARLUNE_TEST_DATA_DIR) / "user-model" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(folder);
        fs::create_directories(folder);
        model = folder / "my model.onnx";
        fs::copy_file(fixtures + "/centre_mask_framed.onnx", model);
    }

    fs::path folder;
    fs::path model;
};
} // namespace

TEST_F(ChosenModel, TheChosenFileSeparatesAndTravelsInTheProject)
{
    auto chosen = makeProcessor();
    chosen->useModelFile(juce::File(model.string()));
    EXPECT_EQ(chosen->modelFileName(), "my model.onnx");
    EXPECT_EQ(chosen->modelNotice(), "");

    auto reopened = makeProcessor();
    const auto state = stateOf(*chosen);
    reopened->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    EXPECT_EQ(reopened->modelFileName(), "my model.onnx");
    EXPECT_EQ(reopened->modelNotice(), "");

    // The same stems as a processor built around that model, not the built-in one's; same latency.
    const xt::xarray<float> output = render(*reopened);
    EXPECT_EQ(reopened->getLatencySamples(), 265216);
    AudioPluginAudioProcessor direct([path = model.string()](const ModelConfig& framing) {
        const auto bytes = readModelFile(path);
        return InferenceONNX::createSeparator(bytes.data(), bytes.size(), framing);
    });
    direct.setNonRealtime(true);
    EXPECT_TRUE(identical(sampleOf(output), sampleOf(render(direct)), 0, output.shape(1)));
    auto builtIn = makeProcessor();
    EXPECT_FALSE(identical(sampleOf(output), sampleOf(render(*builtIn)), 265216, 265316));

    // Back to the built-in model: nothing about a file in the project any more.
    reopened->useBuiltInModel();
    EXPECT_EQ(reopened->modelFileName(), "");
    auto again = makeProcessor();
    const auto builtInState = stateOf(*reopened);
    again->setStateInformation(builtInState.getData(), static_cast<int>(builtInState.getSize()));
    EXPECT_EQ(again->modelFileName(), "");
}

TEST_F(ChosenModel, AProjectWhoseFileIsGoneOrChangedFallsBackAndSaysSo)
{
    const struct
    {
        const char* name;
        std::function<void()> change;
        const char* notice;
    } cases[] = {
        {"missing", [&] { fs::remove(model); }, "Model file my model.onnx is missing: using the built-in model until it is back."},
        {"changed", [&] { fs::copy_file(fixtures + "/centre_mask.onnx", model, fs::copy_options::overwrite_existing); },
         "Model file my model.onnx changed since it was saved: using the built-in model."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::copy_file(fixtures + "/centre_mask_framed.onnx", model, fs::copy_options::overwrite_existing);
        auto chosen = makeProcessor();
        chosen->useModelFile(juce::File(model.string()));
        const auto state = stateOf(*chosen);
        c.change();
        auto reopened = makeProcessor();
        reopened->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        EXPECT_EQ(reopened->modelFileName(), "");
        EXPECT_EQ(reopened->modelNotice(), c.notice);
    }
}

TEST_F(ChosenModel, AFileTheEngineCannotRunIsRefusedAndTheModelStays)
{
    const struct
    {
        std::string file;
        const char* reason;
    } cases[] = {
        {fixtures + "/centre_mask_hop512.onnx", "trained with marlune_hop_size 512"},
        {fixtures + "/garbage.bin", "Model refused: "},
        {(folder / "nothing.onnx").string(), "cannot read the model file"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        auto processor = makeProcessor();
        processor->useModelFile(juce::File(model.string()));
        processor->useModelFile(juce::File(c.file));
        EXPECT_EQ(processor->modelFileName(), "my model.onnx");
        EXPECT_TRUE(processor->modelNotice().startsWith("Model refused: ")) << processor->modelNotice();
        EXPECT_TRUE(processor->modelNotice().contains(c.reason)) << processor->modelNotice();
    }
}

// Live runs the network on a shorter segment. A model file exported with a free segment length runs
// it; one fixed at the full segment keeps Standard and Low, and in Live plays at Low's latency and
// says why.
TEST_F(ChosenModel, LiveNeedsAModelWithAFreeSegmentLength)
{
    const fs::path free = folder / "free.onnx";
    fs::copy_file(fixtures + "/centre_mask_free.onnx", free);
    const struct
    {
        fs::path file;
        LatencyMode playing;
        bool explained;
    } cases[] = {{model, LatencyMode::Low, true}, {free, LatencyMode::Live, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file.filename().string());
        auto processor = makeProcessor();
        processor->latencyParameter() = static_cast<int>(LatencyMode::Live);
        processor->useModelFile(juce::File(c.file.string()));
        EXPECT_EQ(processor->modelFileName(), juce::String(c.file.filename().string()));
        EXPECT_EQ(processor->playingMode(), c.playing);
        EXPECT_EQ(processor->modelNotice().contains("Live is not available"), c.explained) << processor->modelNotice();
        processor->prepareToPlay(44100.0, 1024);
        EXPECT_EQ(processor->getLatencySamples(), static_cast<int>(streamTiming(c.playing, 44100.0, separatorModelConfig).latency));

        // Standard runs either file, with nothing to explain.
        processor->latencyParameter() = static_cast<int>(LatencyMode::Standard);
        EXPECT_EQ(processor->playingMode(), LatencyMode::Standard);
        EXPECT_EQ(processor->modelNotice(), "");
    }
}

// A project opened while its model file is away (a drive not mounted, a folder renamed) keeps naming
// it: saved again, it still does, and once the file is back unchanged the next reopen or prepare
// separates with it again.
TEST_F(ChosenModel, AMissingFileStaysInTheProjectAndIsUsedAgainOnceItIsBack)
{
    auto chosen = makeProcessor();
    chosen->useModelFile(juce::File(model.string()));
    const auto state = stateOf(*chosen);
    const fs::path away = folder / "away.onnx";
    fs::rename(model, away);

    auto reopened = makeProcessor();
    reopened->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    EXPECT_EQ(reopened->modelFileName(), "");
    EXPECT_EQ(reopened->modelNotice(), "Model file my model.onnx is missing: using the built-in model until it is back.");
    EXPECT_EQ(reopened->separationStatus().modelNotice, reopened->modelNotice());
    const auto savedWhileMissing = stateOf(*reopened);
    EXPECT_EQ(savedWhileMissing, state) << "the same path and SHA-256, saved again";
    reopened->prepareToPlay(44100.0, 1024);
    EXPECT_EQ(reopened->modelFileName(), "") << "still missing at the prepare";

    fs::rename(away, model);
    // The next prepare of the same instance finds it ...
    const xt::xarray<float> output = render(*reopened);
    EXPECT_EQ(reopened->modelFileName(), "my model.onnx");
    EXPECT_EQ(reopened->modelNotice(), "");
    EXPECT_TRUE(identical(sampleOf(output), sampleOf(render(*chosen)), 0, output.shape(1)));
    // ... and so does a reopen of the project saved while it was missing.
    auto again = makeProcessor();
    again->setStateInformation(savedWhileMissing.getData(), static_cast<int>(savedWhileMissing.getSize()));
    EXPECT_EQ(again->modelFileName(), "my model.onnx");
    EXPECT_EQ(again->modelNotice(), "");
}

// The plug-in's networks share the process's runtime pool, which exists only when the runtime's
// environment was first made for it. In a process whose runtime something else set up first (a
// session of its own threads still alive), the chosen model still separates, on its worker alone.
TEST_F(ChosenModel, SeparatesInAProcessWhoseRuntimeHasNoSharedPool)
{
    const auto bytes = readModelFile(model.string());
    const auto firstSession = InferenceONNX::createSeparator(bytes.data(), bytes.size(), separatorModelConfig, 1);

    auto chosen = makeProcessor();
    chosen->useModelFile(juce::File(model.string()));
    const xt::xarray<float> output = render(*chosen);
    EXPECT_FALSE(chosen->separationHealth()->failed()) << chosen->separationHealth()->failure();
    AudioPluginAudioProcessor direct([&bytes](const ModelConfig& framing) {
        return InferenceONNX::createSeparator(bytes.data(), bytes.size(), framing, 1);
    });
    direct.setNonRealtime(true);
    EXPECT_TRUE(identical(sampleOf(output), sampleOf(render(direct)), 0, output.shape(1)));
    EXPECT_FALSE(identical(sampleOf(output), sampleOf(makeTestMix(300000, 44100.0, 5)), 265216, 265316))
        << "separated, not passed through";
}
