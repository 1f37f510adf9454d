#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

/** How one input ended. */
enum class InputOutcome
{
    Separated,
    Skipped,
    Failed
};

/** What the report says about one input. */
struct InputRecord
{
    std::string path;
    InputOutcome outcome = InputOutcome::Failed;
    std::string message; // why it failed or was skipped; empty when separated
    std::vector<std::string> outputs; // every stem of a separated or skipped input; none when failed
    double audioSeconds = 0.0;
    double wallSeconds = 0.0;
};

/** text as a JSON string literal, quotes included: control characters, quotes and backslashes
    escaped, well-formed UTF-8 kept, and each byte that is not part of it written as U+FFFD. */
std::string jsonString(const std::string& text);

/** One record as a single line of JSON, without the line end. */
std::string reportLine(const InputRecord& record);

/**
 * The --report file: one JSON line per input, each written whole and flushed as soon as its input
 * ends, so that a run killed midway leaves a report of what it finished. Safe to call from several
 * threads at once.
 */
class RunReport
{
public:
    /** Creates or truncates the file; throws std::runtime_error with the reason when it cannot. */
    explicit RunReport(const std::string& file);
    ~RunReport();
    RunReport(const RunReport&) = delete;
    RunReport& operator=(const RunReport&) = delete;

    /** Appends one line; throws std::runtime_error when it cannot be written. */
    void add(const InputRecord& record);

private:
    std::string file;
    std::FILE* stream = nullptr;
    std::mutex mutex;
};
