// Whether this executable is the packaged client, fixed at build time. In a file of its own so
// that a development tree can also link its client as a packaged one, for the application bundle
// that scripts/package-macos assembles and its test starts: those executables compile this file
// again with KESTRUNE_PACKAGED_LAYOUT, and their definition keeps the library's copy out of the
// link (src/CMakeLists.txt).
#include "platform/platform.hpp"

namespace kestrune::platform {

#if defined(KESTRUNE_PACKAGED_LAYOUT)
bool packaged_build() { return true; }
#else
bool packaged_build() { return KESTRUNE_PACKAGED != 0; }
#endif

}  // namespace kestrune::platform
