/*
 * Preloaded into the Ardour processes of the real-DAW test. On a fatal signal it prints the crashing
 * thread's frames, each with the shared object it lies in, and then dies of the same signal. That is
 * how the driver tells a crash inside the plug-in's libraries from one of Ardour's own.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum { maxFrames = 128 };

static void say(const char* text)
{
    size_t left = strlen(text);
    while (left > 0)
    {
        const ssize_t n = write(STDERR_FILENO, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= (size_t) n;
    }
}

static void onFatalSignal(int sig, siginfo_t* info, void* context)
{
    (void) info;
    (void) context;
    void* frames[maxFrames];
    const int count = backtrace(frames, maxFrames);
    char line[1024];
    snprintf(line, sizeof line, "MARLUNE-CRASH signal %d (%s), %d frames\n", sig, strsignal(sig), count);
    say(line);
    for (int i = 0; i < count; ++i)
    {
        Dl_info where;
        memset(&where, 0, sizeof where);
        if (dladdr(frames[i], &where) != 0 && where.dli_fname != NULL)
            snprintf(line, sizeof line, "MARLUNE-CRASH-FRAME %d %s %s+%#lx\n", i, where.dli_fname,
                     where.dli_sname != NULL ? where.dli_sname : "?",
                     (unsigned long) ((char*) frames[i] - (char*) (where.dli_saddr != NULL ? where.dli_saddr : where.dli_fbase)));
        else
            snprintf(line, sizeof line, "MARLUNE-CRASH-FRAME %d ? %p\n", i, frames[i]);
        say(line);
    }
    // SA_RESETHAND restored the default action: the process ends with the original signal.
    raise(sig);
}

__attribute__((constructor)) static void installCrashReport(void)
{
    // The first backtrace() loads the unwinder; doing that here keeps dlopen out of the handler.
    void* warmUp[1];
    backtrace(warmUp, 1);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    const int fatal[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
    for (size_t i = 0; i < sizeof fatal / sizeof fatal[0]; ++i)
        sigaction(fatal[i], &action, NULL);
}
