// --recover-proxy and --uninstall-cleanup.
#include <filesystem>

#include "core/guard.hpp"
#include "app/launcher.hpp"
#include "platform/family.hpp"
#include "platform/platform.hpp"

namespace kestrune {

int run_maintenance(bool uninstall_cleanup) {
    namespace fs = std::filesystem;
    try {
        const fs::path folder = platform::data_dir();
        // The same app.lock that run_window holds while the window is open. It is kept until the
        // function returns, so it covers the recovery and the clearing.
        auto app_lock = platform::local_lock((folder / "app.lock").string());
        // Recovery comes first: if it throws, the stored files below have not been cleared.
        recover_proxy(folder.string());
        if (uninstall_cleanup) {
            for (const char* name : {"session.dat", "routing.dat", "node.dat"})
                platform::ProtectedFile((folder / name).string()).clear();
        }
        return 0;
    } catch (...) {
        platform::write_stderr_line("Proxy recovery failed. Close Kestrune and retry.");
        return 1;
    }
}

}  // namespace kestrune
