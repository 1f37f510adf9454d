#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

/** What a finished child process left behind. */
struct ProcessResult
{
    int exitCode = -1; // 128 + signal number when killed by a signal
    std::string out;
    std::string err;
};

/** Runs argv to completion with stdout and stderr captured separately (both are pipes/files). */
ProcessResult runProcess(const std::vector<std::string>& argv);

/** Runs argv with stdout and stderr on one pseudo-terminal; `out` receives everything it printed. */
ProcessResult runOnTerminal(const std::vector<std::string>& argv);

/** Starts argv in the background with stdout and stderr written to the two files. */
pid_t startProcess(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile);

/** Waits for a started process, killing it (and failing) after timeoutSeconds; returns the exit code. */
int waitProcess(pid_t pid, double timeoutSeconds);
