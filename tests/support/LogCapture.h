#pragma once

#include "diagnostics/Logging.h"
#include "tests/support/Files.h"
#include "tests/support/TempFolder.h"

#include <plog/Appenders/IAppender.h>
#include <plog/Log.h>
#include <plog/Logger.h>
#include <plog/Record.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Two ways to see what the code under test logged: its records as plog hands them over, or the
// lines the product's own logger writes, formatting and threshold included.

/** Installs a process-wide plog logger for its lifetime that keeps every record in memory. */
class LogRecorder : public plog::IAppender
{
public:
    LogRecorder() : logger(plog::verbose) { logger.addAppender(this); }

    void write(const plog::Record& record) override
    {
        records.emplace_back(record.getSeverity(), std::string(record.getMessage()));
    }

    /** How many records of severity contain fragment. */
    std::size_t count(plog::Severity severity, const std::string& fragment) const
    {
        std::size_t n = 0;
        for (const auto& [s, message] : records)
            if (s == severity && message.find(fragment) != std::string::npos)
                ++n;
        return n;
    }

    std::vector<std::pair<plog::Severity, std::string>> records;

private:
    plog::Logger<0> logger;
};

/** Points the product's logger (initLogger) at a temporary folder for its lifetime and reads back
    the lines it wrote there. */
class LogFileCapture
{
public:
    explicit LogFileCapture(plog::Severity threshold = plog::warning)
    {
        initLogger(folder.child("data", true));
        plog::get()->setMaxSeverity(threshold);
    }
    ~LogFileCapture() { initLogger(folder.child("data", true)); }

    /** Messages (from the tag on) of every line containing tag, oldest first. */
    std::vector<std::string> messages(const std::string& tag = "[INFERENCE_onnx]") const
    {
        std::vector<std::string> found;
        std::istringstream in(readFile(folder.child("data", true) + "plugin.log"));
        for (std::string line; std::getline(in, line);)
            if (const auto at = line.find(tag); at != std::string::npos)
                found.push_back(line.substr(at));
        return found;
    }

    TempFolder folder;
};
