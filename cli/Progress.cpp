/*
 * Reports the progress of one separation on stderr. In Bar style, one line is redrawn in place
 * with a carriage return and an erase-to-end-of-line escape, at most every 0.2 s unless forced.
 * finish then draws a full bar and ends the line. In Silent style nothing is printed. Any other
 * style prints a single summary line at finish. abandon ends a partly drawn bar line so later
 * messages start on a fresh line.
 */
#include "cli/Progress.h"

#include <algorithm>
#include <cstdio>

namespace
{
constexpr int barWidth = 30;

double secondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
} // namespace

std::string formatDuration(double seconds)
{
    // Negative values clamp to 0 and fractions are truncated: 3725.9 s gives "1:02:05", and 59 s
    // gives "0:59".
    const auto total = static_cast<long>(std::max(0.0, seconds));
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

ProgressReporter::ProgressReporter(ProgressStyle style, std::string label, std::optional<std::int64_t> totalFrames,
                                   int sampleRate)
    : style(style), label(std::move(label)), totalFrames(totalFrames), sampleRate(sampleRate),
      start(std::chrono::steady_clock::now()), lastDraw(start)
{
    // Drawing at construction shows the label before the first update arrives.
    if (style == ProgressStyle::Bar)
        drawBar(0, true);
}

std::string ProgressReporter::speedText(std::int64_t framesDone, double elapsed) const
{
    if (elapsed <= 0.0)
        return "";
    char text[32];
    // Audio seconds per wall-clock second: 441000 frames at 44100 Hz in 2 s gives "5.0x real
    // time".
    std::snprintf(text, sizeof text, "%.1fx real time", static_cast<double>(framesDone) / sampleRate / elapsed);
    return text;
}

void ProgressReporter::update(std::int64_t framesDone)
{
    if (style == ProgressStyle::Bar)
        drawBar(framesDone, false);
}

void ProgressReporter::drawBar(std::int64_t framesDone, bool force)
{
    if (!force && secondsSince(lastDraw) < 0.2)
        return;
    lastDraw = std::chrono::steady_clock::now();
    const double elapsed = secondsSince(start);
    std::string bar;
    if (totalFrames && *totalFrames > 0)
    {
        // The fraction is clamped to 1. Half done fills 15 of the 30 cells and shows " 50%".
        const double fraction = std::min(1.0, static_cast<double>(framesDone) / static_cast<double>(*totalFrames));
        const int filled = static_cast<int>(fraction * barWidth);
        char percent[16];
        std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100.0));
        bar = "[" + std::string(filled, '#') + std::string(barWidth - filled, '-') + "] " + percent;
    }
    else
    {
        // Without a positive total, the line shows how much audio has been processed instead of a
        // percentage.
        bar = formatDuration(static_cast<double>(framesDone) / sampleRate) + " of audio";
    }
    std::fprintf(stderr, "\r%s  %s  %s  %s\x1b[K", label.c_str(), bar.c_str(), formatDuration(elapsed).c_str(),
                 speedText(framesDone, elapsed).c_str());
    std::fflush(stderr);
    drawn = true;
}

void ProgressReporter::finish(std::int64_t framesDone)
{
    if (style == ProgressStyle::Silent)
        return;
    if (style == ProgressStyle::Bar)
    {
        // Using the frames actually done as the total makes the final bar read 100% even when the
        // expected length was off.
        totalFrames = framesDone;
        drawBar(framesDone, true);
        std::fputc('\n', stderr);
        drawn = false;
        return;
    }
    const double elapsed = secondsSince(start);
    std::fprintf(stderr, "%s: separated %s of audio in %s (%s)\n", label.c_str(),
                 formatDuration(static_cast<double>(framesDone) / sampleRate).c_str(), formatDuration(elapsed).c_str(),
                 speedText(framesDone, elapsed).c_str());
}

void ProgressReporter::abandon()
{
    // drawn is set only by drawBar, so a newline is added only after an unfinished bar line.
    if (drawn)
        std::fputc('\n', stderr);
    drawn = false;
}
