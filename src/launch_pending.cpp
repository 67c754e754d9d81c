// Launch modes whose modules are not built yet. Each fails visibly until its module replaces it;
// the module that implements a mode deletes its entry here.
#include "launcher.hpp"
#include "platform/platform.hpp"

namespace kestrune {

int run_gui(const std::string&, const std::string&) {
    platform::write_stderr_line("kestrune: the window is not available in this build yet");
    return 1;
}

}  // namespace kestrune
