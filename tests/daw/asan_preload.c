/*
 * Preloaded after the AddressSanitizer runtime into the Ardour processes of the sanitizer runs
 * (scripts/sanitize-in-ardour.sh).
 *
 * It lets the preloaded runtime start at all. A preloaded library's constructor runs after those of
 * the libraries the program links, so the runtime starts on the first allocation of some other
 * library's constructor. In Ardour's headless tool that allocation comes from bindtextdomain()
 * (libgpg-error's constructor), which holds the C library's gettext lock for writing. While starting,
 * the runtime looks up the optional symbol swift_demangle and clears the failed lookup with
 * dlerror(), which translates the message through gettext and so takes and releases the same lock
 * for reading. The lock's reader count drops below zero and the next bindtextdomain() (Ardour's
 * own, in ARDOUR::init) waits forever. Defining the symbol lets that lookup succeed, so the runtime
 * never reaches gettext while starting; returning no name makes it fall back to its C++ demangler,
 * as it does without the symbol.
 *
 * It also says where the plug-in's libraries were loaded. Ardour unloads a plug-in before it exits,
 * so the leak report at the exit shows the plug-in's frames as "<unknown module>"; with the ranges
 * printed here (lines "MARLUNE-MODULE pid start end path" on stderr, for every library under
 * $MARLUNE_ASAN_MODULES_UNDER) the driver can still tell whose they are. The runtime's own dlopen
 * interceptor calls the next dlopen after it, which is this one.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

char* swift_demangle(const char* mangledName, size_t mangledNameLength, char* outputBuffer, size_t* outputBufferSize,
                     uint32_t flags)
{
    (void) mangledName;
    (void) mangledNameLength;
    (void) outputBuffer;
    (void) outputBufferSize;
    (void) flags;
    return NULL;
}

static int printLoadedRange(struct dl_phdr_info* info, size_t size, void* data)
{
    (void) size;
    const char* under = data;
    if (info->dlpi_name == NULL || strncmp(info->dlpi_name, under, strlen(under)) != 0)
        return 0;
    uintptr_t start = UINTPTR_MAX, end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i)
    {
        const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
        if (segment->p_type != PT_LOAD)
            continue;
        const uintptr_t from = info->dlpi_addr + segment->p_vaddr;
        if (from < start)
            start = from;
        if (from + segment->p_memsz > end)
            end = from + segment->p_memsz;
    }
    char line[4200];
    const int length = snprintf(line, sizeof line, "MARLUNE-MODULE %ld %#lx %#lx %s\n", (long) getpid(),
                                (unsigned long) start, (unsigned long) end, info->dlpi_name);
    if (length > 0 && (size_t) length < sizeof line && write(STDERR_FILENO, line, (size_t) length) < 0)
        return 0;
    return 0;
}

void* dlopen(const char* file, int mode)
{
    static void* (*realDlopen)(const char*, int);
    if (realDlopen == NULL)
        realDlopen = (void* (*)(const char*, int)) dlsym(RTLD_NEXT, "dlopen");
    void* handle = realDlopen(file, mode);
    const char* under = getenv("MARLUNE_ASAN_MODULES_UNDER");
    if (handle != NULL && under != NULL && under[0] != '\0')
        dl_iterate_phdr(printLoadedRange, (void*) under);
    return handle;
}
