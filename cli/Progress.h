#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

/** How progress is shown on stderr. */
enum class ProgressStyle
{
    Bar,     // redrawn bar with percent, elapsed time and speed (stderr is a terminal)
    Summary, // one line per file when it is done (stderr is a file or pipe)
    Silent   // --quiet
};

/** Formats seconds as m:ss (or h:mm:ss). */
std::string formatDuration(double seconds);

/** Progress of one file. */
class ProgressReporter
{
public:
    ProgressReporter(ProgressStyle style, std::string label, std::optional<std::int64_t> totalFrames, int sampleRate);

    /** Output samples finished so far; redraws at most a few times a second. */
    void update(std::int64_t framesDone);

    /** Final line for a file that was separated completely. */
    void finish(std::int64_t framesDone);

    /** Ends a bar line that was drawn, so an error message starts on a fresh line. */
    void abandon();

private:
    std::string speedText(std::int64_t framesDone, double elapsed) const;
    void drawBar(std::int64_t framesDone, bool force);

    ProgressStyle style;
    std::string label;
    std::optional<std::int64_t> totalFrames;
    int sampleRate;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastDraw;
    bool drawn = false;
};
