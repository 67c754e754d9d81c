// Shared helpers of the Windows tests.
#pragma once

#include <filesystem>
#include <string>

#include "platform/platform.hpp"

namespace kestrune::testing {

// Folder of the running test executable, where the test programs are built.
inline std::string test_program(const std::string& name) {
    return (std::filesystem::path(platform::executable_path()).parent_path() / (name + ".exe")).string();
}

}  // namespace kestrune::testing
