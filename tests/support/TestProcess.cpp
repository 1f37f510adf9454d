/*
 * Runs child processes for command-line tests. startProcess forks, points the child's stdin at
 * /dev/null and its stdout and stderr at two files, then execs argv. waitProcess polls the child
 * until it exits or a scaled deadline passes. runProcess chains the two through temporary files
 * and reads them back. runOnTerminal runs the child on a pseudo-terminal and collects everything
 * it printed before reaping it.
 */
#include "tests/support/TestProcess.h"

#include "tests/support/Deadline.h"
#include "tests/support/Files.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// execv takes argv[0] as a file path, with no PATH search. If exec fails, the child leaves through
// _exit with 127, so it never returns into a copy of the test runner.
[[noreturn]] void execOrDie(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

// Maps a wait status to a shell-style code: a normal exit gives its status, and death by a signal
// gives 128 plus the signal number. For example, SIGKILL (9) gives 137; anything else gives -1.
int decodeStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// mkstemp swaps the six X's for a unique suffix and creates that file. The tag is then appended to
// the name, and the child's open creates that file with O_CREAT.
std::string temporaryFile(const char* tag)
{
    char name[] = "/tmp/marlune-cli-test-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    ::close(fd);
    return std::string(name) + tag;
}
} // namespace

pid_t startProcess(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        // Runs in the child only; O_TRUNC makes a reused name start empty.
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        execOrDie(argv);
    }
    return pid;
}

int waitProcess(pid_t pid, double timeoutSeconds)
{
    // deadlineScale() stretches the timeout; for example, 900 s with a scale of 2 allows 1800 s.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(timeoutSeconds * static_cast<double>(deadlineScale()));
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so this loop polls every 20 ms.
    while (::waitpid(pid, &status, WNOHANG) == 0)
    {
        // Past the deadline the child is killed and reaped with a blocking wait, and the caller
        // gets an exception instead of an exit code.
        if (std::chrono::steady_clock::now() > deadline)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            throw std::runtime_error("child process hung and was killed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return decodeStatus(status);
}

ProcessResult runProcess(const std::vector<std::string>& argv)
{
    const std::string outFile = temporaryFile(".out");
    const std::string errFile = temporaryFile(".err");
    ProcessResult result;
    // A hang guard only: the separations in these tests take seconds.
    result.exitCode = waitProcess(startProcess(argv, outFile, errFile), 900.0);
    // The files are read only after the child has exited, so they hold all of its output.
    result.out = readFile(outFile);
    result.err = readFile(errFile);
    ::unlink(outFile.c_str());
    ::unlink(errFile.c_str());
    return result;
}

ProcessResult runOnTerminal(const std::vector<std::string>& argv)
{
    int master = -1;
    // forkpty makes a new terminal the child's stdin, stdout and stderr, so isatty checks in the
    // child see a terminal; master is the parent's end.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0)
        execOrDie(argv);
    ProcessResult result;
    char buffer[4096];
    for (;;)
    {
        // Output is drained before waitProcess, so a child that writes a lot does not block on a
        // full terminal buffer.
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break; // EIO once the child has closed the terminal
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    result.exitCode = waitProcess(pid, 900.0);
    return result;
}
