#pragma once

#include <cstdint>
#include <memory>
#include <optional>

// A client connection of our own to the test's X server, used to look at and click into a plug-in's
// window the way a user would: the plug-in runs its own copy of JUCE inside the host process, so its
// components cannot be reached through the host's component tree, only through the X window tree.
// Kept free of X headers, whose macros collide with JUCE's names.
class X11Session
{
public:
    using WindowId = unsigned long;

    struct Size
    {
        int width = 0;
        int height = 0;
    };

    /** Connects to $DISPLAY and loads the XTEST client library; throws std::runtime_error if either fails. */
    X11Session();
    ~X11Session();

    X11Session(const X11Session&) = delete;
    X11Session& operator=(const X11Session&) = delete;

    /** The innermost mapped window below `window`, following the top-most child at each level;
        `window` itself when it has no mapped children. */
    WindowId innermostChild(WindowId window);

    /** The window's size in pixels. */
    Size size(WindowId window);

    /** The colour at (x, y) of the window's current on-screen content, as 0xRRGGBB; nothing while
        the window cannot be read (not mapped yet, or gone). */
    std::optional<std::uint32_t> pixel(WindowId window, int x, int y);

    /** Moves the pointer over (x, y) of the window and clicks the left button. The events go through
        the server (XTEST), so they reach whichever client's window is under the pointer. */
    void click(WindowId window, int x, int y);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
