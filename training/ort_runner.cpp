// Runs separator models in ONNX Runtime on the CPU provider, for evaluation and timing.
//   ort_runner serve <threads> <frames> model.onnx
//       read 1x4x<frames>x2048 float32 segments from stdin, write the outputs to stdout, until end
//       of input
//   ort_runner bench <threads> <runs> model.onnx:frames [model.onnx:frames ...]
//       time every model at its segment length on random input, one run of each in turn per round,
//       so all of them see the same machine load; prints one JSON line per model
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int64_t bins = 2048;
constexpr int64_t planes = 4;

Ort::SessionOptions sessionOptions(int threads) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(threads);
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // Idle worker threads sleep instead of spinning, so CPU time measures the work itself
    // (the machine is shared, and wall time alone over-states the cost under load).
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    return options;
}

// One model at one segment length, with its own input and output buffers.
struct Segment {
    Segment(Ort::Env& env, const std::string& path, int64_t frames, int threads)
        : session(env, path.c_str(), sessionOptions(threads)),
          shape{1, planes, frames, bins},
          input(size_t(planes * frames * bins)),
          output(input.size()) {
        Ort::AllocatorWithDefaultOptions allocator;
        inName = session.GetInputNameAllocated(0, allocator).get();
        outName = session.GetOutputNameAllocated(0, allocator).get();
    }

    void run() {
        auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        Ort::Value in = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), 4);
        Ort::Value out = Ort::Value::CreateTensor<float>(memory, output.data(), output.size(), shape.data(), 4);
        const char* inNames[] = {inName.c_str()};
        const char* outNames[] = {outName.c_str()};
        session.Run(Ort::RunOptions{nullptr}, inNames, &in, 1, outNames, &out, 1);
    }

    Ort::Session session;
    std::vector<int64_t> shape;
    std::vector<float> input, output;
    std::string inName, outName;
};

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

int serve(Ort::Env& env, int threads, int64_t frames, const std::string& path) {
    Segment segment(env, path, frames, threads);
    const size_t count = segment.input.size();
    while (std::fread(segment.input.data(), sizeof(float), count, stdin) == count) {
        segment.run();
        std::fwrite(segment.output.data(), sizeof(float), count, stdout);
        std::fflush(stdout);
    }
    return 0;
}

int bench(Ort::Env& env, int threads, int runs, const std::vector<std::string>& cases) {
    std::vector<std::unique_ptr<Segment>> segments;
    std::mt19937 gen(1);
    std::normal_distribution<float> noise(0.0f, 10.0f);
    for (const auto& modelAndFrames : cases) {
        const auto colon = modelAndFrames.rfind(':');
        if (colon == std::string::npos) throw std::runtime_error("expected model.onnx:frames, got " + modelAndFrames);
        segments.push_back(std::make_unique<Segment>(env, modelAndFrames.substr(0, colon), std::stoll(modelAndFrames.substr(colon + 1)), threads));
        for (auto& v : segments.back()->input) v = noise(gen);
        segments.back()->run();  // warm-up: the first run allocates
    }
    std::vector<std::vector<double>> wall(segments.size()), cpu(segments.size());
    for (int round = 0; round < runs; ++round) {
        for (size_t i = 0; i < segments.size(); ++i) {
            const double c0 = cpuSeconds();
            const auto t0 = std::chrono::steady_clock::now();
            segments[i]->run();
            wall[i].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            cpu[i].push_back(cpuSeconds() - c0);
        }
    }
    for (size_t i = 0; i < segments.size(); ++i) {
        auto median = [](std::vector<double> v) { std::sort(v.begin(), v.end()); return v[v.size() / 2]; };
        std::printf("{\"model\": \"%s\", \"median_s\": %.5f, \"min_s\": %.5f, \"cpu_median_s\": %.5f, \"runs\": %d}\n",
                    cases[i].c_str(), median(wall[i]), *std::min_element(wall[i].begin(), wall[i].end()),
                    median(cpu[i]), runs);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "ort_runner");
        if (args.size() == 4 && args[0] == "serve")
            return serve(env, std::stoi(args[1]), std::stoll(args[2]), args[3]);
        if (args.size() >= 4 && args[0] == "bench")
            return bench(env, std::stoi(args[1]), std::stoi(args[2]), {args.begin() + 3, args.end()});
    } catch (const std::exception& e) {
        std::cerr << "ort_runner: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: ort_runner serve <threads> <frames> model.onnx\n"
                 "       ort_runner bench <threads> <runs> model.onnx:frames [model.onnx:frames ...]\n";
    return 2;
}
