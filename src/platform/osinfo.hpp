// The operating system's identity, for the diagnostic report's first line.
#pragma once

#include <string>

namespace kestrune::platform {

enum class OsFamily { windows, macos, other };

struct OsInfo {
    OsFamily family = OsFamily::other;
    // Windows: the build number; macOS: the product version. Empty when it cannot be read.
    std::string version;
};

OsInfo os_info();

}  // namespace kestrune::platform
