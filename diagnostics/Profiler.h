#pragma once

#include <chrono>
#include <string>

/** Scoped timer: logs at info how long it lived, as "[Profiler] <name> took: <µs> µs". */
class Profiler
{
public:
    /** Starts the clock. */
    explicit Profiler(std::string name);
    /** Stops the clock and logs the elapsed time. */
    ~Profiler();

    Profiler(const Profiler&) = delete;
    Profiler& operator=(const Profiler&) = delete;

private:
    std::string name;
    std::chrono::steady_clock::time_point start;
};

/** The message a Profiler logs: elapsed nanoseconds / 1000, truncated toward zero, in whole microseconds. */
std::string profilerMessage(const std::string& name, std::chrono::nanoseconds elapsed);
