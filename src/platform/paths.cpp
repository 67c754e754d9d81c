#include "platform/paths.hpp"

#include <filesystem>

#include "platform/platform.hpp"

namespace kestrune::platform {
namespace fs = std::filesystem;

std::string application_folder() {
    if (packaged_build()) return fs::path(executable_path()).parent_path().string();
    return fs::current_path().string();
}

std::string core_folder() {
    if (IS_MAC && packaged_build()) {
        // Contents/MacOS/<executable> -> Contents/Resources/core
        return (fs::path(executable_path()).parent_path().parent_path() / "Resources" / "core").string();
    }
    return (fs::path(application_folder()) / "core").string();
}

std::string default_core_path() {
    return (fs::path(core_folder()) / (IS_MAC ? "xray" : "xray.exe")).string();
}

std::string guard_executable() {
    return (fs::path(executable_path()).parent_path() / (IS_MAC ? "Kestrune-Guard" : "Kestrune-Guard.exe")).string();
}

std::string mac_helper_path() {
    if (packaged_build()) return (fs::path(core_folder()) / "Kestrune-MacHelper").string();
    return (fs::current_path() / "build" / "macos" / "Kestrune-MacHelper").string();
}

}  // namespace kestrune::platform
