// Throughput of the built marlune-separate over a small library, with files separated one at a time
// and side by side (--jobs): the whole program as a user runs it, model loading and file I/O included.
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

// Passed to posix_spawn so the child gets this process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace
{
int envInt(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    // atoi gives 0 for text that is not a number, so such a value means 0, not the fallback.
    return value && *value ? std::atoi(value) : fallback;
}

// Read during static initialisation, once per process, before any benchmark runs.
const int libraryFiles = envInt("MARLUNE_BENCH_CLI_FILES", 4);
const int fileSeconds = envInt("MARLUNE_BENCH_CLI_SECONDS", 20);
constexpr int rate = 44100;

/** A folder of libraryFiles songs of fileSeconds each, written once per process. */
const fs::path& library()
{
    // A function-local static, so the folder is written only on the first call. Any earlier folder
    // is removed first so stale songs cannot join the library.
    static const fs::path folder = [] {
        const fs::path dir = fs::temp_directory_path() / "marlune-bench-cli-library";
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (int i = 0; i < libraryFiles; ++i)
        {
            // Seeds start at 1 so each song differs; by default each has 20 × 44100 = 882000
            // frames.
            const auto mix = makeMix(static_cast<std::size_t>(fileSeconds) * rate, rate, static_cast<unsigned>(i + 1));
            SF_INFO info{};
            info.samplerate = rate;
            info.channels = 2;
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
            const fs::path path = dir / ("song" + std::to_string(i) + ".wav");
            SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
            if (!file)
                throw std::runtime_error("cannot write " + path.string());
            // sf_writef_float takes interleaved frames, left then right: L0 R0 L1 R1.
            std::vector<float> interleaved(2 * mix.shape()[1]);
            for (std::size_t t = 0; t < mix.shape()[1]; ++t)
                for (std::size_t c = 0; c < 2; ++c)
                    interleaved[2 * t + c] = mix(c, t);
            sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(mix.shape()[1]));
            sf_close(file);
        }
        return dir;
    }();
    return folder;
}

int runProgram(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so MARLUNE_CLI_PATH must name the program's path. A spawn
    // failure reads as exit code -1.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal also counts as -1, which the benchmark treats as failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/** Arg: --jobs (0 = auto). Counter x_realtime: seconds of audio separated per second of wall time. */
void BM_CliLibrary(benchmark::State& state)
{
    // Argument 0 maps to "auto"; each jobs value gets its own output folder.
    const std::string jobs = state.range(0) == 0 ? "auto" : std::to_string(state.range(0));
    const fs::path out = fs::temp_directory_path() / ("marlune-bench-cli-out-" + jobs);
    const fs::path& songs = library();
    double wall = 0.0;
    for (auto _ : state)
    {
        // Clearing the output happens before the clock starts, so the deletion is not timed.
        fs::remove_all(out);
        const auto start = std::chrono::steady_clock::now();
        const int exitCode = runProgram({MARLUNE_CLI_PATH, "-q", "--jobs", jobs, "-o", out.string(), songs.string()});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (exitCode != 0)
        {
            state.SkipWithError("marlune-separate failed");
            break;
        }
        state.SetIterationTime(seconds);
        wall += seconds;
    }
    fs::remove_all(out);
    // E.g. 4 files × 20 s × 1 iteration = 80 s of audio; in 40 s of wall time x_realtime is 2.
    const double audio = double(libraryFiles) * fileSeconds * double(state.iterations());
    state.counters["x_realtime"] = wall > 0.0 ? audio / wall : 0.0;
    state.counters["files"] = libraryFiles;
    state.counters["cores"] = std::thread::hardware_concurrency();
}
// One iteration per run and two repetitions, with manual time, so only the child's run is
// measured.
BENCHMARK(BM_CliLibrary)
    ->ArgName("jobs")
    ->Arg(1)
    ->Arg(2)
    ->Arg(0)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(2);
} // namespace

BENCHMARK_MAIN();
