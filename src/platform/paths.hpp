// Where the client finds its own parts: the application folder and the core folder.
#pragma once

#include <string>

namespace kestrune::platform {

// Packaged build: the folder of the running executable; development run: the working directory.
std::string application_folder();
// The folder "core": beside the executable on Windows, in the bundle's resources on macOS
// (a development run: "core" under the working directory).
std::string core_folder();
// Default of --xray: the core executable in the core folder.
std::string default_core_path();
// The guard executable of a packaged build, beside the client: "Kestrune-Guard.exe" on Windows,
// "Kestrune-Guard" on macOS.
std::string guard_executable();
// The macOS helper: in the core folder of a packaged build, build/macos under the working
// directory in a development run.
std::string mac_helper_path();

}  // namespace kestrune::platform
