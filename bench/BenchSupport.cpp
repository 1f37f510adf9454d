/*
 * Builds deterministic stereo test mixes, loads the model bytes to benchmark and creates ONNX
 * Runtime backends over them. The model source is read from the environment on every call, with
 * the embedded model as the fallback. benchModelLabel applies the same unset-or-empty test as
 * benchModelBytes, so labels match the bytes used. Every backend constructor reads the model
 * afresh through benchModelBytes.
 */
#include "bench/BenchSupport.h"

#include "inference/InferenceONNX.h"
#include "inference/ModelResource.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <stdexcept>

xt::xarray<float> makeMix(std::size_t n, double sampleRate, unsigned seed)
{
    // Row 0 is the left channel and row 1 the right, each n samples long.
    xt::xarray<float> mix = xt::xarray<float>::from_shape({std::size_t(2), n});
    std::mt19937 random(seed);
    // One generator feeds both channels, left then right per sample, so a given seed always yields
    // the same mix.
    std::normal_distribution<float> noise(0.0f, 0.02f);
    const double twoPi = 2.0 * std::numbers::pi;
    for (std::size_t t = 0; t < n; ++t)
    {
        // Seconds since the start, e.g. t = 44100 at 44100 Hz gives 1.0.
        const double time = double(t) / sampleRate;
        // A centred "voice" with vibrato over two panned "instruments", the usual case for the network.
        const double voice = 0.3 * std::sin(twoPi * 220.0 * time + 3.0 * std::sin(twoPi * 5.0 * time));
        const double left = 0.2 * std::sin(twoPi * 110.0 * time);
        const double right = 0.2 * std::sin(twoPi * 330.0 * time);
        // The voice sits in both channels, so each side peaks near 0.3 + 0.2 = 0.5 before noise.
        mix(0, t) = float(voice + left) + noise(random);
        mix(1, t) = float(voice + right) + noise(random);
    }
    return mix;
}

std::vector<std::uint8_t> benchModelBytes()
{
    const char* path = std::getenv("MARLUNE_BENCH_MODEL");
    // Unset and empty both select the embedded model.
    if (path == nullptr || *path == '\0')
        return descrambleModel();
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error(std::string("cannot read MARLUNE_BENCH_MODEL ") + path);
    // Reads the whole file as raw bytes; an empty file gives an empty vector.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string benchModelLabel()
{
    const char* path = std::getenv("MARLUNE_BENCH_MODEL");
    return (path == nullptr || *path == '\0') ? "embedded model" : std::string(path);
}

std::shared_ptr<IInference> createBenchInference(int intraOpThreads)
{
    const std::vector<std::uint8_t> model = benchModelBytes();
    return InferenceONNX::create(model.data(), model.size(), "", benchShape, intraOpThreads);
}

std::shared_ptr<IInference> createBenchInference(const NetworkThreading& threading, const ModelConfig& framing)
{
    const std::vector<std::uint8_t> model = benchModelBytes();
    return InferenceONNX::createSeparator(model.data(), model.size(), framing, threading);
}

NetworkThreading sharedPoolThreading()
{
    // hardware_concurrency may report 0, so at least one thread; then no spinning, shared pool.
    return {static_cast<int>(std::max(1u, std::thread::hardware_concurrency())), false, true};
}
