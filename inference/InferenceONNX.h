#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inference/IInference.h"
#include "inference/ModelConfig.h"

/** Which threads compute a session's network. */
struct NetworkThreading
{
    /** The session's own intra-op threads, the calling thread included (1: the caller alone, no pool);
        0 keeps the runtime's default of one per physical core. With sharedPool: the size of the
        process's pool, if this session is the one that creates it. */
    int intraOpThreads = 0;
    /** Idle pool threads spin for the next operator (the runtime's default) instead of sleeping. */
    bool spinning = true;
    /** Runs on the one pool the process's runtime environment shares between every session that asks
        for it, instead of threads of its own. The runtime keeps one environment per process: the pool
        exists only when the first session alive in the process asked for it; otherwise this session
        computes on the calling thread alone. */
    bool sharedPool = false;
};

/** Factory of the ONNX Runtime backend. The model bytes must stay valid only until create returns. */
namespace InferenceONNX
{
/** Loads the model, trying preferred (if not empty) and then the accelerated providers the runtime offers,
    falling back to the CPU session. Throws a std::exception when no session can be created. */
std::shared_ptr<IInference> create(const std::uint8_t* data, std::size_t size, const std::string& preferred);

/** As above, and rejects with std::runtime_error a model whose first input or first output does not hold
    exactly expected.elementCount() floats in fixed dimensions. */
std::shared_ptr<IInference> create(const std::uint8_t* data, std::size_t size, const std::string& preferred, const Shape& expected);

/** As the expected-shape create, with the runtime's intra-op thread count set explicitly (0 keeps the
    runtime's default of one thread per physical core). */
std::shared_ptr<IInference> create(const std::uint8_t* data, std::size_t size, const std::string& preferred, const Shape& expected,
                                   int intraOpThreads);

/** The separator network for the engine's framing: as the expected-shape create with the tensor of
    `framing`, and also rejects with std::runtime_error a model whose recorded framing (FFT size, hop,
    frames per segment, sample rate) is missing or differs, naming what differs. */
std::shared_ptr<IInference> createSeparator(const std::uint8_t* data, std::size_t size, const ModelConfig& framing,
                                            int intraOpThreads = 0);

/** As above, computing on the given threads. */
std::shared_ptr<IInference> createSeparator(const std::uint8_t* data, std::size_t size, const ModelConfig& framing,
                                            const NetworkThreading& threading);

/** As create, with the list of available providers given instead of asked from the runtime. */
std::shared_ptr<IInference> create(const std::uint8_t* data, std::size_t size, const std::string& preferred,
                                   const std::vector<std::string>& availableProviders);

/** The providers to try, in order: preferred first (once) when not empty, then the fixed preference list
    ending in "CPUExecutionProvider". */
std::vector<std::string> providerPriority(const std::string& preferred);
} // namespace InferenceONNX
