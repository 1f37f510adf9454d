#include "tests/support/X11Session.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dlfcn.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace
{
// XTEST's client entry points, loaded at run time: the library ships with the X utilities the tests
// already need, its development headers do not.
using FakeMotion = int (*)(Display*, int screen, int x, int y, unsigned long delay);
using FakeButton = int (*)(Display*, unsigned int button, int isPress, unsigned long delay);
using QueryExtension = int (*)(Display*, int*, int*, int*, int*);
} // namespace

struct X11Session::Impl
{
    Display* display = nullptr;
    void* xtest = nullptr;
    FakeMotion fakeMotion = nullptr;
    FakeButton fakeButton = nullptr;
};

X11Session::X11Session() : impl(std::make_unique<Impl>())
{
    impl->display = XOpenDisplay(nullptr);
    if (impl->display == nullptr)
        throw std::runtime_error("cannot open the X display (run under scripts/xvfb-run.sh)");

    impl->xtest = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    if (impl->xtest == nullptr)
    {
        XCloseDisplay(impl->display);
        throw std::runtime_error(std::string("cannot load libXtst.so.6: ") + dlerror());
    }
    impl->fakeMotion = reinterpret_cast<FakeMotion>(dlsym(impl->xtest, "XTestFakeMotionEvent"));
    impl->fakeButton = reinterpret_cast<FakeButton>(dlsym(impl->xtest, "XTestFakeButtonEvent"));
    auto query = reinterpret_cast<QueryExtension>(dlsym(impl->xtest, "XTestQueryExtension"));
    int event = 0, error = 0, major = 0, minor = 0;
    if (impl->fakeMotion == nullptr || impl->fakeButton == nullptr || query == nullptr
        || !query(impl->display, &event, &error, &major, &minor))
    {
        dlclose(impl->xtest);
        XCloseDisplay(impl->display);
        throw std::runtime_error("the X server offers no XTEST extension");
    }
}

X11Session::~X11Session()
{
    // XTEST hooks itself into the connection's close: the library must outlive the display.
    XCloseDisplay(impl->display);
    dlclose(impl->xtest);
}

X11Session::WindowId X11Session::innermostChild(WindowId window)
{
    for (;;)
    {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(impl->display, window, &root, &parent, &children, &count) == 0)
            throw std::runtime_error("XQueryTree failed");

        Window next = 0;
        for (unsigned int i = count; i-- > 0 && next == 0;) // children come bottom-most first
        {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(impl->display, children[i], &attributes) != 0 && attributes.map_state == IsViewable
                && attributes.c_class == InputOutput)
                next = children[i];
        }
        if (children != nullptr)
            XFree(children);
        if (next == 0)
            return window;
        window = next;
    }
}

X11Session::Size X11Session::size(WindowId window)
{
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(impl->display, window, &attributes) == 0)
        throw std::runtime_error("XGetWindowAttributes failed");
    return { attributes.width, attributes.height };
}

std::optional<std::uint32_t> X11Session::pixel(WindowId window, int x, int y)
{
    // A window that is being mapped, moved or destroyed makes XGetImage fail with an X error, whose
    // default handler ends the process. Xlib's handler is process-wide, so it is swapped only
    // around this synchronous request; the other X clients in this process run on this thread too.
    static bool failed = false;
    failed = false;
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
        failed = true;
        return 0;
    });
    XImage* image = XGetImage(impl->display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    XSync(impl->display, False);
    XSetErrorHandler(previous);
    if (image == nullptr || failed)
    {
        if (image != nullptr)
            XDestroyImage(image);
        return std::nullopt;
    }
    const auto value = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFFu;
    XDestroyImage(image);
    return value;
}

void X11Session::click(WindowId window, int x, int y)
{
    int rootX = 0, rootY = 0;
    Window child = 0;
    XTranslateCoordinates(impl->display, window, DefaultRootWindow(impl->display), x, y, &rootX, &rootY, &child);
    impl->fakeMotion(impl->display, -1, rootX, rootY, 0);
    impl->fakeButton(impl->display, 1, 1, 0);
    impl->fakeButton(impl->display, 1, 0, 0);
    XSync(impl->display, False);
}
