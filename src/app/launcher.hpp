// Process entry: picks the launch mode from the system and the command line.
#pragma once

#include <string>
#include <vector>

namespace kestrune {

struct LaunchOptions {
    std::string api;
    std::string xray;
    bool recover_proxy = false;
    bool uninstall_cleanup = false;
    bool background = false;  // the window mode with its main window hidden from the start
};

// The window mode: origin, core path and whether to start hidden in, exit code out.
using WindowMode = int (*)(const std::string& origin, const std::string& xray_path, bool background);

// Launch dispatch; `args` holds the executable's name first. `window` runs the window mode; the
// guard executable, which has no window, passes none. Returns the exit code: 0 success,
// 1 failure, 2 command-line error.
int launch(const std::vector<std::string>& args, WindowMode window);

// The option parser alone. Returns the exit code when the process must end now (help: 0,
// error: 2), after writing to `out` or `err`; otherwise fills `options`.
int parse_options(const std::vector<std::string>& args, LaunchOptions& options, std::string& out, std::string& err);

// Launch modes of this layer; the guard process is core's guard_main.
int run_maintenance(bool uninstall_cleanup);  // --recover-proxy / --uninstall-cleanup
int run_gui(const std::string& origin, const std::string& xray_path, bool background);  // the window

}  // namespace kestrune
