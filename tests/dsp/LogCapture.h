#pragma once

#include <string>
#include <utility>
#include <vector>

#include <plog/Appenders/IAppender.h>
#include <plog/Logger.h>
#include <plog/Record.h>

// Installs a process-wide plog logger for the lifetime of the object and keeps
// every record, so tests can assert on what the code under test logged.
class LogCapture : public plog::IAppender
{
public:
    LogCapture() : logger(plog::verbose) { logger.addAppender(this); }

    void write(const plog::Record& record) override
    {
        records.emplace_back(record.getSeverity(), std::string(record.getMessage()));
    }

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
