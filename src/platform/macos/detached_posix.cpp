/*
 * Answers the Windows-only services on this platform: there is no Windows folder, and
 * start_detached() throws without starting anything.
 */
#include "platform/detached.hpp"

#include <unistd.h>

#include "base/errors.hpp"

namespace kestrune::platform {

std::optional<std::string> windows_folder() { return std::nullopt; }

long current_process_id() { return static_cast<long>(::getpid()); }

void start_detached(const std::vector<std::string>&) { throw IoError("the update hand-off runs only on Windows"); }

}  // namespace kestrune::platform
