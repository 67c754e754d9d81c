/*
 * Derives the locations of the program's parts from the executable's path in a packaged build and
 * from the working directory in a development run. The core executable and the packaged macOS
 * helper are both placed through core_folder(), so changing that moves them together.
 */
#include "platform/paths.hpp"

#include <filesystem>

#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace kestrune::platform {
namespace fs = std::filesystem;

std::string application_folder() {
    if (packaged_build()) return utf8::path_text(utf8::to_path(executable_path()).parent_path());
    return utf8::path_text(fs::current_path());
}

std::string core_folder() {
    if (IS_MAC && packaged_build()) {
        // Contents/MacOS/<executable> -> Contents/Resources/core
        return utf8::path_text(utf8::to_path(executable_path()).parent_path().parent_path() / "Resources" / "core");
    }
    // Reached by packaged builds off macOS and by development runs on any system.
    return utf8::path_text(utf8::to_path(application_folder()) / "core");
}

std::string default_core_path() {
    return utf8::path_text(utf8::to_path(core_folder()) / (IS_MAC ? "xray" : "xray.exe"));
}

std::string guard_executable() {
    // Uses the executable's own folder even in a development run.
    return utf8::path_text(utf8::to_path(executable_path()).parent_path() /
                           (IS_MAC ? "Kestrune-Guard" : "Kestrune-Guard.exe"));
}

std::string mac_helper_path() {
    if (packaged_build()) return utf8::path_text(utf8::to_path(core_folder()) / "Kestrune-MacHelper");
    return utf8::path_text(fs::current_path() / "build" / "macos" / "Kestrune-MacHelper");
}

}  // namespace kestrune::platform
