// Runs a separator model in ONNX Runtime on the CPU provider, for evaluation and timing.
//   ort_runner model.onnx serve <threads>         read 1x4x256x2048 float32 segments from stdin,
//                                                 write the outputs to stdout, until end of input
//   ort_runner model.onnx bench <threads> <runs>  print {"median_s":..,"min_s":..} for random input
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: ort_runner model.onnx serve|bench threads [runs]\n";
        return 2;
    }
    const std::string mode = argv[2];
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "ort_runner");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(std::stoi(argv[3]));
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // Idle worker threads sleep instead of spinning, so CPU time measures the work itself
    // (the machine is shared, and wall time alone over-states the cost under load).
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    Ort::Session session(env, argv[1], options);
    Ort::AllocatorWithDefaultOptions allocator;
    auto inName = session.GetInputNameAllocated(0, allocator);
    auto outName = session.GetOutputNameAllocated(0, allocator);
    const std::vector<int64_t> shape{1, 4, 256, 2048};
    const size_t count = 4 * 256 * 2048;
    std::vector<float> input(count), output(count);
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const char* inNames[] = {inName.get()};
    const char* outNames[] = {outName.get()};
    auto run = [&] {
        Ort::Value in = Ort::Value::CreateTensor<float>(memory, input.data(), count, shape.data(), 4);
        Ort::Value out = Ort::Value::CreateTensor<float>(memory, output.data(), count, shape.data(), 4);
        session.Run(Ort::RunOptions{nullptr}, inNames, &in, 1, outNames, &out, 1);
    };
    if (mode == "serve") {
        while (std::fread(input.data(), sizeof(float), count, stdin) == count) {
            run();
            std::fwrite(output.data(), sizeof(float), count, stdout);
            std::fflush(stdout);
        }
        return 0;
    }
    std::mt19937 gen(1);
    std::normal_distribution<float> noise(0.0f, 10.0f);
    for (auto& v : input) v = noise(gen);
    run();  // warm-up: first run allocates
    const int runs = argc > 4 ? std::stoi(argv[4]) : 20;
    std::vector<double> times;
    const std::clock_t cpu0 = std::clock();
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    const double cpu = double(std::clock() - cpu0) / CLOCKS_PER_SEC / runs;
    std::sort(times.begin(), times.end());
    std::printf("{\"median_s\": %.4f, \"min_s\": %.4f, \"cpu_s_per_run\": %.4f, \"runs\": %d}\n",
                times[times.size() / 2], times[0], cpu, runs);
    return 0;
}
