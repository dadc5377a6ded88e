// The GUI whole-program tests' few Xlib calls, apart from the tests: Xlib's
// macros (None, Bool, Status) clash with GoogleTest's.

#include <string>

#include "apps/gui/e2e_tests/gui_program.hpp"

// Last: its macros would break the headers above.
#include <X11/Xlib.h>

namespace orvane::gui::e2e {

namespace {

// A top-level window's id by its title.
unsigned long findWindow(Display* dpy, const std::string& title) {
    Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
    unsigned int count = 0;
    unsigned long found = 0;
    if (XQueryTree(dpy, root, &root, &parent, &children, &count) == 0) return 0;
    for (unsigned int k = 0; k < count && found == 0; ++k) {
        char* name = nullptr;
        if (XFetchName(dpy, children[k], &name) != 0 && name != nullptr) {
            if (title == name) found = children[k];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

bool displayAnswers(const std::string& displayName) {
    Display* dpy = XOpenDisplay(displayName.c_str());
    if (dpy == nullptr) return false;
    XCloseDisplay(dpy);
    return true;
}

bool requestClose(const std::string& displayName, const std::string& title) {
    Display* dpy = XOpenDisplay(displayName.c_str());
    if (dpy == nullptr) return false;
    const unsigned long win = findWindow(dpy, title);
    bool sent = false;
    if (win != 0) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = win;
        ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        sent = XSendEvent(dpy, win, False, NoEventMask, &ev) != 0;
        XFlush(dpy);
    }
    XCloseDisplay(dpy);
    return sent;
}

}  // namespace orvane::gui::e2e
