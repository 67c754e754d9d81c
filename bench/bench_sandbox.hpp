// A private run folder for the benchmarks that start the client's real processes: its own home
// (data folder), the stand-in macOS helper where a development run looks for it, and the helper's
// network state, so a benchmark never touches the user's settings.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/platform.hpp"

namespace kestrune::bench {

// The build tree: benchmarks live in <build>/bench.
inline std::filesystem::path build_tree() {
    return std::filesystem::path(platform::executable_path()).parent_path().parent_path();
}

// Makes the folder, enters it and points HOME and the helper's state at it.
inline std::filesystem::path enter_sandbox(const std::string& name) {
    namespace fs = std::filesystem;
    std::string pattern = "/tmp/kestrune-bench-" + name + "-XXXXXX";
    fs::path root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "build" / "macos");
    fs::create_symlink(build_tree() / "tools" / "mac_helper" / "Kestrune-MacHelper",
                       root / "build" / "macos" / "Kestrune-MacHelper");
    fs::current_path(root);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("KESTRUNE_HELPER_STATE", (root / "network.json").c_str(), 1);
    return root;
}

}  // namespace kestrune::bench
