#pragma once

#include "inference/ModelConfig.h"
#include "tests/support/Signals.h"

#include <xtensor/xarray.hpp>

#include <cstddef>
#include <functional>
#include <memory>

// For tests that check the plug-in's audio against the separation engine driven directly. Core
// library only (no JUCE): the in-process processor tests and the real-host tests use different
// copies of JUCE.

/**
 * Separates input ({2, n}, host rate) with the embedded model through the separation pipeline on the
 * real-time network grid, in one piece, and returns every sample it delivers for both stems,
 * {2 stems, 2 channels, n}, vocal first. Output sample t belongs to input sample t. The engine runs the
 * network on the same grid whatever its blocks and timing, so the plug-in's stems must equal these
 * to float precision, except within the last run's worth of samples, which the end of the stream changes.
 * A separation that hangs ends the process (runWithDeadline).
 */
xt::xarray<float> separateWithEngine(const xt::xarray<float>& input, double sampleRate);

/** Separates input in one piece through the pipeline with the given network, framing and grid, and
    returns every sample it delivers, {2 stems, 2 channels, n}, vocal first (silence after the last
    one); delivered, when given, receives how many samples per stem came out. */
xt::xarray<float> separateWithPipeline(const xt::xarray<float>& input, double sampleRate,
                                       std::shared_ptr<IInference> network, const ModelConfig& framing,
                                       std::size_t framesPerRun, std::size_t* delivered = nullptr);

/** As separateWithEngine above, on another framing and grid (Live's short segment). */
xt::xarray<float> separateWithEngine(const xt::xarray<float>& input, double sampleRate, const ModelConfig& framing,
                                     std::size_t framesPerRun);

/** The stem (0 vocal, 1 instrumental) that output sample t should carry. */
using StemAt = std::function<std::size_t(std::size_t t)>;

/**
 * Largest |output(c, t) - stems(stemAt(t), c, t - latency)| over both channels and t in [from, to);
 * infinity where the output is not finite. from must not lie below latency.
 */
float deviationFromStems(const SampleAt& output, const xt::xarray<float>& stems, const StemAt& stemAt,
                         std::size_t latency, std::size_t from, std::size_t to);

/** The vocal stem everywhere. */
inline std::size_t vocalsEverywhere(std::size_t)
{
    return 0;
}

/**
 * A deterministic stereo test mix of n samples: a part common to both channels (what the
 * separator keeps as "vocals"), plus independent noise per channel, so that the separated
 * stem clearly differs from the input and from any shifted copy of itself.
 */
xt::xarray<float> makeTestMix(std::size_t n, double sampleRate, unsigned seed);
