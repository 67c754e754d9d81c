#include "platform/osinfo.hpp"

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace kestrune::platform {

OsInfo os_info() {
#if defined(__APPLE__)
    // kern.osproductversion holds the marketing version (for example 14.4.1).
    char buffer[64] = {};
    size_t size = sizeof(buffer) - 1;
    OsInfo info{OsFamily::macos, {}};
    if (sysctlbyname("kern.osproductversion", buffer, &size, nullptr, 0) == 0) info.version = buffer;
    return info;
#else
    // The development platform on Linux is neither product system.
    return OsInfo{OsFamily::other, {}};
#endif
}

}  // namespace kestrune::platform
