#pragma once

// Shared pieces of the benchmark programs: test signals, a network stand-in and the model loader.

#include "inference/ModelConfig.h"
#include "inference/IInference.h"
#include "inference/InferenceONNX.h"

#include <xtensor/xarray.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/** Network stand-in that answers instantly and leaves the output as the caller prepared it, so a
    benchmark around it measures everything but the network. */
class InstantInference final : public IInference
{
public:
    bool run(const float*, float*, const Shape&) override { return true; }
};

/** Network contract of the shipped separator. */
inline constexpr Shape benchShape = separatorShape(separatorModelConfig);

/** A stereo mix of a few partials and noise, {2, n}, deterministic for a given seed. */
xt::xarray<float> makeMix(std::size_t n, double sampleRate, unsigned seed = 1);

/** The model bytes to benchmark: the file named by MARLUNE_BENCH_MODEL when set, else the embedded one. */
std::vector<std::uint8_t> benchModelBytes();

/** A short description of where benchModelBytes() came from, for the benchmark labels. */
std::string benchModelLabel();

/** The ONNX Runtime backend over benchModelBytes() with the given intra-op thread count (0 = runtime default). */
std::shared_ptr<IInference> createBenchInference(int intraOpThreads);

/** As above, for a framing's segment length (Live's is shorter) and with the given threads. */
std::shared_ptr<IInference> createBenchInference(const NetworkThreading& threading, const ModelConfig& framing);

/** One pool for the process, a thread per core, no spinning: the alternative to the plug-in's one
    thread per session. */
NetworkThreading sharedPoolThreading();
