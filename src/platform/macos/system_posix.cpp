// Process-level facts on POSIX systems.
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/platform.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace kestrune::platform {

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::string executable_path() {
#if defined(__APPLE__)
    char buf[PATH_MAX];
    uint32_t size = sizeof buf;
    if (_NSGetExecutablePath(buf, &size) != 0) return {};
    char resolved[PATH_MAX];
    return realpath(buf, resolved) ? resolved : buf;
#else
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
#endif
}

// The bundle's identifier is the application's identity on macOS.
void adopt_app_identity() {}

}  // namespace kestrune::platform
