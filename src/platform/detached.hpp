// Starting a program that outlives the client: no console, standard streams on the null device,
// not waited for. Only Windows hands updates off this way.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrune::platform {

// The Windows folder (%SystemRoot%); absent when it is not set or on another system.
std::optional<std::string> windows_folder();

// The id of the running process.
long current_process_id();

// Starts argv[0] with the arguments that follow, detached. An IoError when it cannot be started,
// and always on systems that do not hand updates off.
void start_detached(const std::vector<std::string>& argv);

}  // namespace kestrune::platform
