// Process entry: picks the launch mode from the system and the command line.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace kestrune {

struct LaunchOptions {
    std::string api;
    std::string xray;
    bool recover_proxy = false;
    bool uninstall_cleanup = false;
};

// Launch dispatch; `args` holds the executable's name first. Returns the exit code:
// 0 success, 1 failure, 2 command-line error.
int launch(const std::vector<std::string>& args);

// The option parser alone. Returns the exit code when the process must end now (help: 0,
// error: 2), after writing to `out` or `err`; otherwise fills `options`.
int parse_options(const std::vector<std::string>& args, LaunchOptions& options, std::string& out, std::string& err);

// On a system the client does not support, says so on standard error and returns false. Inline:
// the guard executable shares it without linking the launcher.
inline bool supported_or_refuse() {
    if (platform::supported_system()) return true;
    platform::write_stderr_line("Kestrune requires Windows or macOS.");
    return false;
}

// Launch modes of this layer; the guard process is core's guard_main.
int run_maintenance(bool uninstall_cleanup);                 // --recover-proxy / --uninstall-cleanup
int run_gui(const std::string& origin, const std::string& xray_path);  // the window

}  // namespace kestrune
