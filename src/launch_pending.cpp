// Launch modes whose modules are not built yet. Each fails visibly until its module replaces it;
// the module that implements a mode deletes its entry here.
#include "launcher.hpp"
#include "platform/platform.hpp"

namespace kestrune {

int guard_main() {
    platform::write_stderr_line("kestrune: the guard mode is not available in this build yet");
    return 1;
}

int run_maintenance(bool) {
    platform::write_stderr_line("Proxy recovery failed. Close Kestrune and retry.");
    return 1;
}

int run_gui(const std::string&, const std::string&) {
    platform::write_stderr_line("kestrune: the window is not available in this build yet");
    return 1;
}

}  // namespace kestrune
