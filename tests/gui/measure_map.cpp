// Times a program from its start to the map of its top-level window, on the X server's own event
// rather than by polling for the window: the server tells this program of every window mapped
// on its root, and the first one with the given title ends the run.
// Usage: gui_measure_map TITLE COMMAND [ARG...]
// Prints one line, "map_ms=M user_ms=U sys_ms=S minor_faults=F": the wall time to the map, and
// the program's processor time and minor page faults up to then (it is killed at the map). Exit
// status 1 when the program ended or 30 s passed without such a window.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

// The window's title as the toolkit sets it: _NET_WM_NAME in UTF-8, else WM_NAME.
std::string title_of(Display* display, Window window) {
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    for (Atom name : {XInternAtom(display, "_NET_WM_NAME", False), static_cast<Atom>(XA_WM_NAME)}) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, name, 0, 1024, False, name == XA_WM_NAME ? AnyPropertyType : utf8,
                               &type, &format, &count, &after, &data) == Success &&
            data) {
            std::string text(reinterpret_cast<char*>(data), count);
            XFree(data);
            if (!text.empty()) return text;
        }
    }
    return {};
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }  // a window gone before it was asked

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TITLE COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    const std::string title = argv[1];
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);

    const double start = now_ms();
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    const int fd = ConnectionNumber(display);
    double mapped = 0;
    while (mapped == 0 && now_ms() - start < 30000) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && title_of(display, event.xmap.window) == title) {
                mapped = now_ms();
                break;
            }
        }
        if (mapped != 0) break;
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) break;
        fd_set read{};
        FD_ZERO(&read);
        FD_SET(fd, &read);
        timeval wait{0, 20000};
        select(fd + 1, &read, nullptr, nullptr, &wait);
    }
    kill(child, SIGKILL);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    XCloseDisplay(display);
    if (mapped == 0) {
        std::fprintf(stderr, "no window titled %s was mapped\n", title.c_str());
        return 1;
    }
    std::printf("map_ms=%.1f user_ms=%.1f sys_ms=%.1f minor_faults=%ld\n", mapped - start, ms(usage.ru_utime),
                ms(usage.ru_stime), usage.ru_minflt);
    return 0;
}
