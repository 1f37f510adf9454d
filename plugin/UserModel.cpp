#include "plugin/UserModel.h"

#include "inference/InferenceONNX.h"
#include "inference/ModelConfig.h"
#include "inference/ModelFile.h"

#include <juce_cryptography/juce_cryptography.h>

UserModel loadUserModel(const juce::File& file)
{
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(readModelFile(file.getFullPathName().toStdString()));
    // Builds a session once to refuse here, with the runtime's reason, what the engine could not run.
    InferenceONNX::createSeparator(bytes->data(), bytes->size(), separatorModelConfig, 1);
    return {file.getFullPathName(), sha256Of(*bytes), std::move(bytes)};
}

juce::String sha256Of(const std::vector<std::uint8_t>& bytes)
{
    return juce::SHA256(bytes.data(), bytes.size()).toHexString();
}
