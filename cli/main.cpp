// marlune-separate: files in, vocal and instrumental stems out, on the plug-in's streaming engine.
#include "cli/AudioFiles.h"
#include "cli/CliOptions.h"
#include "cli/InputPlan.h"
#include "cli/Progress.h"
#include "cli/StreamSeparation.h"
#include "diagnostics/BuildInfo.h"
#include "inference/ModelConfig.h"
#include "engine/SeparationPipeline.h"
#include "inference/InferenceONNX.h"
#include "inference/ModelFile.h"
#include "inference/ModelResource.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
constexpr int exitOk = 0;
constexpr int exitInputFailed = 1;
constexpr int exitUsage = 2;
constexpr int exitInterrupted = 130;

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void onInterrupt(int)
{
    g_interrupted = true;
}

/** First Ctrl-C (or SIGTERM) asks for a clean stop; a second one ends the process at once. */
void installInterruptHandler()
{
    struct sigaction action{};
    action.sa_handler = onInterrupt;
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void reportError(const std::string& subject, const std::string& message)
{
    std::fprintf(stderr, "marlune-separate: %s: %s\n", subject.c_str(), message.c_str());
}

/** The network, loaded once for the whole run and only when a file actually needs it. */
class SeparatorModel
{
public:
    /** The built-in model, or the one in `file` when it is not empty. */
    explicit SeparatorModel(std::string file) : file(std::move(file)) {}

    std::shared_ptr<IInference> get()
    {
        if (!backend)
        {
            const auto bytes = file.empty() ? descrambleModel() : readModelFile(file);
            backend = InferenceONNX::createSeparator(bytes.data(), bytes.size(), separatorModelConfig);
        }
        return backend;
    }

private:
    std::string file;
    std::shared_ptr<IInference> backend;
};

class ModelLoadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/** Separates one planned input; throws on any failure, leaving no output behind. */
void separateTrack(const TrackJob& job, const CliOptions& options, SeparatorModel& model, ProgressStyle style)
{
    // The model first: a model that cannot be used leaves nothing behind, not even a folder.
    std::shared_ptr<IInference> backend;
    try
    {
        backend = model.get();
    }
    catch (const std::exception& e)
    {
        throw ModelLoadError(std::string("cannot load the separation model: ") + e.what());
    }
    AudioFileReader reader(job.input);
    std::vector<std::unique_ptr<StemFileWriter>> writers;
    for (const auto& output : job.outputs)
        writers.push_back(std::make_unique<StemFileWriter>(output.path, reader.sampleRate(), options.container,
                                                           options.encoding));
    SeparationPipeline pipeline(static_cast<double>(reader.sampleRate()), backend, separatorModelConfig,
                                offlineFramesPerRun);

    ProgressReporter progress(style, job.input.string(), reader.declaredFrames(), reader.sampleRate());
    const auto consume = [&](const xt::xarray<float>& vocal, const xt::xarray<float>& instrumental) {
        for (std::size_t i = 0; i < writers.size(); ++i)
            writers[i]->write(job.outputs[i].stem == "vocals" ? vocal : instrumental);
    };
    try
    {
        const auto frames = separateStream(
            pipeline, reader, consume, [&](std::int64_t done) { progress.update(done); }, g_interrupted);
        for (auto& writer : writers)
            writer->commit(options.overwrite);
        progress.finish(frames);
    }
    catch (...)
    {
        progress.abandon();
        throw;
    }
}

int runJobs(const CliOptions& options)
{
    const ProgressStyle style = options.quiet              ? ProgressStyle::Silent
                                : ::isatty(STDERR_FILENO) ? ProgressStyle::Bar
                                                           : ProgressStyle::Summary;
    SeparatorModel model(options.modelFile);
    int failed = 0;
    for (const auto& job : planJobs(options))
    {
        if (g_interrupted)
            break;
        if (!job.error.empty())
        {
            reportError(job.input.string(), job.error);
            ++failed;
            continue;
        }
        try
        {
            separateTrack(job, options, model, style);
            if (!options.quiet)
                for (const auto& output : job.outputs)
                    std::cout << output.path.string() << '\n' << std::flush;
        }
        catch (const SeparationCancelled&)
        {
            break;
        }
        catch (const ModelLoadError& e)
        {
            reportError(job.input.string(), e.what());
            return exitInputFailed; // every later input would fail the same way
        }
        catch (const std::exception& e)
        {
            reportError(job.input.string(), e.what());
            ++failed;
        }
    }
    if (g_interrupted)
    {
        std::fprintf(stderr, "marlune-separate: interrupted; unfinished outputs were removed\n");
        return exitInterrupted;
    }
    return failed > 0 ? exitInputFailed : exitOk;
}
} // namespace

int main(int argc, char** argv)
{
    const auto parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty())
    {
        std::fprintf(stderr, "marlune-separate: %s\nTry 'marlune-separate --help' for more information.\n",
                     parsed.error.c_str());
        return exitUsage;
    }
    if (parsed.options.showHelp)
    {
        std::cout << usageText();
        return exitOk;
    }
    if (parsed.options.showVersion)
    {
        std::cout << "marlune-separate " << marluneVersion() << '\n';
        return exitOk;
    }
    installInterruptHandler();
    try
    {
        return runJobs(parsed.options);
    }
    catch (const std::exception& e)
    {
        reportError("error", e.what());
        return exitInputFailed;
    }
}
