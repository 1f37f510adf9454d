#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <plog/Log.h>

#include "../diagnostics/TempFolder.h"
#include "diagnostics/Logging.h"

/** Routes the process log into a temporary folder and reads back the messages that carry a tag. */
class LogCapture
{
public:
    explicit LogCapture(plog::Severity threshold = plog::warning)
    {
        initLogger(folder.child("data", true));
        plog::get()->setMaxSeverity(threshold);
    }
    ~LogCapture() { initLogger(folder.child("data", true)); }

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
