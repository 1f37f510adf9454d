// marlune-separate: files in, vocal and instrumental stems out, on the plug-in's streaming engine.
#include "cli/AudioFiles.h"
#include "cli/CliOptions.h"
#include "cli/InputPlan.h"
#include "cli/Progress.h"
#include "cli/RunReport.h"
#include "cli/StreamSeparation.h"
#include "cli/WorkQueue.h"
#include "diagnostics/BuildInfo.h"
#include "inference/ModelConfig.h"
#include "engine/SeparationPipeline.h"
#include "inference/InferenceONNX.h"
#include "inference/ModelFile.h"
#include "inference/ModelResource.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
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

/** The network, loaded once for the whole run and only when a file actually needs it; shared by
    every job (ONNX Runtime runs one session from several threads at once). */
class SeparatorModel
{
public:
    /** The built-in model, or the one in `file` when it is not empty, with this many intra-op
        threads (0: the runtime's default). */
    SeparatorModel(std::string file, int intraOpThreads) : file(std::move(file)), intraOpThreads(intraOpThreads) {}

    /** Throws the load's error, the same one every time. */
    std::shared_ptr<IInference> get()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!failure.empty())
            throw std::runtime_error(failure);
        if (!backend)
        {
            try
            {
                const auto bytes = file.empty() ? descrambleModel() : readModelFile(file);
                backend = InferenceONNX::createSeparator(bytes.data(), bytes.size(), separatorModelConfig,
                                                         intraOpThreads);
            }
            catch (const std::exception& e)
            {
                failure = e.what();
                throw;
            }
        }
        return backend;
    }

private:
    std::string file;
    int intraOpThreads;
    std::mutex mutex;
    std::string failure;
    std::shared_ptr<IInference> backend;
};

class ModelLoadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/** Separates one planned input into the stems it still lacks and returns the seconds of audio it
    held; throws on any failure, leaving no output behind. */
double separateTrack(const TrackJob& job, const CliOptions& options, SeparatorModel& model, ProgressStyle style)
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
    std::vector<std::string> writerStems;
    for (const auto& output : job.outputs)
    {
        if (output.exists)
            continue;
        writers.push_back(std::make_unique<StemFileWriter>(output.path, reader.sampleRate(), options.container,
                                                           options.encoding));
        writerStems.push_back(output.stem);
    }
    SeparationPipeline pipeline(static_cast<double>(reader.sampleRate()), backend, separatorModelConfig,
                                offlineFramesPerRun);

    ProgressReporter progress(style, job.input.string(), reader.declaredFrames(), reader.sampleRate());
    const auto consume = [&](const xt::xarray<float>& vocal, const xt::xarray<float>& instrumental) {
        for (std::size_t i = 0; i < writers.size(); ++i)
            writers[i]->write(writerStems[i] == "vocals" ? vocal : instrumental);
    };
    try
    {
        const auto frames = separateStream(
            pipeline, reader, consume, [&](std::int64_t done) { progress.update(done); }, g_interrupted);
        for (auto& writer : writers)
            writer->commit(options.overwrite);
        progress.finish(frames);
        return static_cast<double>(frames) / reader.sampleRate();
    }
    catch (...)
    {
        progress.abandon();
        throw;
    }
}

/** Intra-op threads of the network: the runtime's default for one file at a time; with files side by
    side, their share of the cores (one each for --jobs auto), so that they do not fight over them. */
int networkThreads(int workers)
{
    return workers == 1 ? 0 : std::max(1, availableCores() / workers);
}

/** Files at once: --jobs, or one per core for auto, never more than there are inputs. */
int workerCount(const CliOptions& options, std::size_t inputs)
{
    const int wanted = options.jobs > 0 ? options.jobs : availableCores();
    return static_cast<int>(std::clamp<std::size_t>(inputs, 1, static_cast<std::size_t>(wanted)));
}

/** Everything the jobs of one run share. */
class LibraryRun
{
public:
    LibraryRun(const CliOptions& options, int workers, RunReport* report)
        : options(options),
          model(options.modelFile, networkThreads(workers)),
          style(progressStyle(options, workers)),
          report(report)
    {
    }

    /** Separates, skips or fails one input, and reports it unless the run was stopped during it. */
    void process(const TrackJob& job)
    {
        const auto start = std::chrono::steady_clock::now();
        InputRecord record{job.input.string(), InputOutcome::Failed, job.error, {}, 0.0, 0.0};
        if (!job.error.empty())
            reportError(job.input.string(), job.error);
        else if (job.skipped())
            skip(job, record);
        else if (!separate(job, record))
            return;
        record.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (record.outcome == InputOutcome::Failed)
            ++failed;
        else // the stems this input now has, all in place
            for (const auto& output : job.outputs)
                record.outputs.push_back(output.path.string());
        addToReport(record);
    }

    /** Set when no further input should start: the model cannot be loaded, or the report cannot be written. */
    std::atomic<bool> stopped{false};
    std::atomic<int> failed{0};

private:
    static ProgressStyle progressStyle(const CliOptions& options, int workers)
    {
        if (options.quiet)
            return ProgressStyle::Silent;
        // Several bars cannot share one terminal line: with jobs side by side, one line per file.
        return ::isatty(STDERR_FILENO) && workers == 1 ? ProgressStyle::Bar : ProgressStyle::Summary;
    }

    void skip(const TrackJob& job, InputRecord& record)
    {
        record.outcome = InputOutcome::Skipped;
        record.message = "all stems exist";
        if (!options.quiet)
            std::fprintf(stderr, "%s: skipped, all stems exist\n", job.input.string().c_str());
    }

    /** False when the run stopped before the input was finished. */
    bool separate(const TrackJob& job, InputRecord& record)
    {
        try
        {
            record.audioSeconds = separateTrack(job, options, model, style);
            record.outcome = InputOutcome::Separated;
            if (!options.quiet)
            {
                const std::lock_guard<std::mutex> lock(stdoutMutex);
                for (const auto& output : job.outputs)
                    if (!output.exists)
                        std::cout << output.path.string() << '\n' << std::flush;
            }
            return true;
        }
        catch (const SeparationCancelled&)
        {
            return false;
        }
        catch (const ModelLoadError& e)
        {
            // Every later input would fail the same way: said once, and the run ends.
            if (!stopped.exchange(true))
                reportError(job.input.string(), e.what());
            record.message = e.what();
            return true;
        }
        catch (const std::exception& e)
        {
            reportError(job.input.string(), e.what());
            record.message = e.what();
            return true;
        }
    }

    void addToReport(const InputRecord& record)
    {
        if (!report)
            return;
        try
        {
            report->add(record);
        }
        catch (const std::exception& e)
        {
            if (!stopped.exchange(true))
                reportError("error", e.what());
            ++failed;
        }
    }

    const CliOptions& options;
    SeparatorModel model;
    ProgressStyle style;
    RunReport* report;
    std::mutex stdoutMutex;
};

int runJobs(const CliOptions& options)
{
    const auto jobs = planJobs(options);
    std::unique_ptr<RunReport> report;
    if (!options.reportFile.empty())
        report = std::make_unique<RunReport>(options.reportFile);
    const int workers = workerCount(options, jobs.size());
    LibraryRun run(options, workers, report.get());
    std::atomic<bool> stop{false};
    runWorkQueue(
        jobs.size(), workers,
        [&](std::size_t i) {
            run.process(jobs[i]);
            stop = g_interrupted || run.stopped;
        },
        stop);
    if (g_interrupted)
    {
        std::fprintf(stderr, "marlune-separate: interrupted; unfinished outputs were removed\n");
        return exitInterrupted;
    }
    return run.failed > 0 ? exitInputFailed : exitOk;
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
