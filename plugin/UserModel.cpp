#include "plugin/UserModel.h"

#include "inference/InferenceONNX.h"
#include "inference/ModelConfig.h"
#include "inference/ModelFile.h"
#include "engine/StreamTiming.h"

#include <juce_cryptography/juce_cryptography.h>
#include <plog/Log.h>

UserModel loadUserModel(const juce::File& file)
{
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(readModelFile(file.getFullPathName().toStdString()));
    // Builds a session once to refuse here, with the runtime's reason, what the engine could not run.
    InferenceONNX::createSeparator(bytes->data(), bytes->size(), separatorModelConfig, 1);
    juce::String liveProblem;
    try
    {
        InferenceONNX::createSeparator(bytes->data(), bytes->size(), framingOf(LatencyMode::Live, separatorModelConfig), 1);
    }
    catch (const std::exception& e)
    {
        // Standard and Low still run it; only Live needs a free segment length.
        PLOGI << "[PROCESSOR] The model cannot run Live: " << e.what();
        liveProblem = "its segment length is fixed";
    }
    return {file.getFullPathName(), sha256Of(*bytes), std::move(bytes), liveProblem};
}

juce::String sha256Of(const std::vector<std::uint8_t>& bytes)
{
    return juce::SHA256(bytes.data(), bytes.size()).toHexString();
}
