// Sends a close request (WM_DELETE_WINDOW) to every top-level window whose
// title is the given one, as a window manager does when the user clicks the
// close button. Usage: close_window TITLE
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>

static int close_matching(Display* d, Window w, const char* title, Atom protocols, Atom del) {
    int n = 0;
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        if (std::strcmp(name, title) == 0) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = w;
            ev.xclient.message_type = protocols;
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = static_cast<long>(del);
            ev.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, w, False, NoEventMask, &ev);
            ++n;
        }
        XFree(name);
    }
    Window root, parent, *kids = nullptr;
    unsigned nk = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &nk)) {
        for (unsigned i = 0; i < nk; ++i) n += close_matching(d, kids[i], title, protocols, del);
        if (kids) XFree(kids);
    }
    return n;
}

// Windows come and go while the tree is walked; one that vanished is skipped
// rather than ending the program as Xlib's default handler would.
static int ignore_error(Display*, XErrorEvent*) { return 0; }

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 3;
    XSetErrorHandler(ignore_error);
    int n = close_matching(d, DefaultRootWindow(d), argv[1], XInternAtom(d, "WM_PROTOCOLS", False),
                           XInternAtom(d, "WM_DELETE_WINDOW", False));
    XSync(d, False);
    XCloseDisplay(d);
    std::printf("%d\n", n);
    return n > 0 ? 0 : 1;
}
