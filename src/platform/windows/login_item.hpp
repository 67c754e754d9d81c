// The Windows family's login item: the value "Kestrune" of the user's Run key, over Win32Ops,
// which needs no elevation and which the uninstaller's clean-up removes.
#pragma once

#include <string>

#include "platform/windows/win32_ops.hpp"

namespace kestrune::platform::windows {

inline constexpr const char* RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* RUN_VALUE = "Kestrune";

// What the Run value holds for `executable`: its path quoted, then --background.
std::string login_command(const std::string& executable);
bool login_item_registered(const std::string& executable, Win32Ops& ops = win32_operations());
void set_login_item(bool on, const std::string& executable, Win32Ops& ops = win32_operations());
void remove_login_item(Win32Ops& ops = win32_operations());

}  // namespace kestrune::platform::windows
