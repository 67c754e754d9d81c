// --recover-proxy and --uninstall-cleanup.
#include "app/launcher.hpp"
#include "base/utf8.hpp"
#include "core/guard.hpp"
#include "core/preference_list.hpp"
#include "platform/family.hpp"
#include "platform/login_item.hpp"
#include "platform/platform.hpp"

namespace kestrune {

int run_maintenance(bool uninstall_cleanup) {
    try {
        // Without the data folder there is no journal, no stored file and no running client
        // (its lock lives there): an uninstall then leaves nothing behind, not even the folder.
        if (uninstall_cleanup && !platform::existing_data_dir()) {
            platform::remove_login_item();
            return 0;
        }
        const std::string folder = platform::data_dir();
        const auto file = [&](std::string_view name) { return utf8::path_text(utf8::to_path(folder) / name); };
        auto app_lock = platform::local_lock(file("app.lock"));
        recover_proxy(folder);
        if (uninstall_cleanup) {
            for (const std::string_view name : STORED_FILES) platform::ProtectedFile(file(name)).clear();
            // Nothing may start a client that is gone at the next login.
            platform::remove_login_item();
        }
        return 0;
    } catch (...) {
        platform::write_stderr_line("Proxy recovery failed. Close Kestrune and retry.");
        return 1;
    }
}

}  // namespace kestrune
