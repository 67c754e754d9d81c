// The data folder's stored files: the login session and the stored preferences, each one
// protected file. The uninstall clean-up clears exactly these; the locks, the restore journal and
// downloaded installers are not among them.
#pragma once

#include <array>
#include <string_view>

namespace kestrune::platform {

inline constexpr std::string_view SESSION_FILE = "session.dat";
inline constexpr std::string_view ROUTING_FILE = "routing.dat";
inline constexpr std::string_view NODE_FILE = "node.dat";
// {"hint_shown": true} once the tray's balloon has been shown.
inline constexpr std::string_view TRAY_FILE = "tray.dat";
// The main window's place on the screen.
inline constexpr std::string_view WINDOW_FILE = "window.dat";

inline constexpr std::array<std::string_view, 4> STORED_FILES = {SESSION_FILE, ROUTING_FILE, NODE_FILE, WINDOW_FILE};

}  // namespace kestrune::platform
