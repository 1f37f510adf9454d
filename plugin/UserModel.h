#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>
#include <vector>

/** A model file the user chose: where it was, its SHA-256, and its bytes as they were read then (the
    plug-in keeps using those, whatever happens to the file). */
struct UserModel
{
    juce::String path;
    juce::String sha256;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    juce::String liveProblem; ///< why the model cannot run Live's short segment, or empty when it can
};

/** A model file as a project names it, by path and SHA-256. */
struct ModelReference
{
    juce::String path;
    juce::String sha256;
};

/** Reads a model file and checks that the engine can run it (an ONNX model with the engine's
    framing and tensors) on the full segment, and whether on Live's short one too. Throws
    std::runtime_error with the reason when it cannot be used at all. */
UserModel loadUserModel(const juce::File& file);

/** The SHA-256 of bytes, as 64 lowercase hex digits. */
juce::String sha256Of(const std::vector<std::uint8_t>& bytes);
