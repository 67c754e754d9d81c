// Process-level facts on POSIX systems, and the allocator's free memory.
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/platform.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <malloc/malloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrune::platform {

// Copies exactly argc strings, leaving out the null pointer that ends argv.
std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::string executable_path() {
#if defined(__APPLE__)
    char buf[PATH_MAX];
    uint32_t size = sizeof buf;
    // Non-zero means the path does not fit the buffer.
    if (_NSGetExecutablePath(buf, &size) != 0) return {};
    char resolved[PATH_MAX];
    // Resolves symbolic links, falling back to the path as reported.
    return realpath(buf, resolved) ? resolved : buf;
#else
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink adds no terminating zero, so the length must come from n.
    return std::string(buf, static_cast<std::size_t>(n));
#endif
}

// The bundle's identifier is the application's identity on macOS.
void adopt_app_identity() {}

void tell_user(const std::string& text) { write_stderr_line(text); }

void release_free_memory() {
#if defined(__APPLE__)
    malloc_zone_pressure_relief(nullptr, 0);
#elif defined(__GLIBC__)
    // The free pages inside the heaps too, and those of the arenas other threads used.
    malloc_trim(0);
#endif
}

}  // namespace kestrune::platform
