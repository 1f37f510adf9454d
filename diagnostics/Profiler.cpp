#include "diagnostics/Profiler.h"

#include <cstdint>
#include <sstream>
#include <utility>

#include <plog/Log.h>

Profiler::Profiler(std::string name) : name(std::move(name)), start(std::chrono::steady_clock::now())
{
}

Profiler::~Profiler()
{
    const auto elapsed = std::chrono::steady_clock::now() - start;
    try
    {
        PLOG_INFO << profilerMessage(name, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    }
    catch (...)
    {
        // A destructor must not throw; a lost timing line is harmless.
    }
}

std::string profilerMessage(const std::string& name, std::chrono::nanoseconds elapsed)
{
    const std::int64_t microseconds = elapsed.count() / 1000;
    std::ostringstream message;
    message << "[Profiler] " << name << " took: " << microseconds << " \xC2\xB5s";
    return message.str();
}
