/*
 * Preloaded after the AddressSanitizer runtime into the Ardour processes of the sanitizer runs
 * (scripts/sanitize-in-ardour.sh), so that the preloaded runtime can start at all.
 *
 * A preloaded library's constructor runs after those of the libraries the program links, so the
 * runtime starts on the first allocation of some other library's constructor. In Ardour's headless
 * tool that allocation comes from bindtextdomain() (libgpg-error's constructor), which holds the C
 * library's gettext lock for writing. While starting, the runtime looks up the optional symbol
 * swift_demangle and clears the failed lookup with dlerror(), which translates the message through
 * gettext and so takes and releases the same lock for reading. The lock's reader count drops below
 * zero and the next bindtextdomain() (Ardour's own, in ARDOUR::init) waits forever.
 *
 * Defining the symbol lets that lookup succeed, so the runtime never reaches gettext while starting.
 * Returning no name makes the runtime fall back to its C++ demangler, as it does without the symbol.
 */
#include <stddef.h>
#include <stdint.h>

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
