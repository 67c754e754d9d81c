// What the tray icon shows for the window's state, apart from the toolkit and the shell: the
// icon of the connection badge's state, its tooltip, and its menu, whose first entry is the
// connection button as the window shows it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/tray.hpp"

namespace kestrune::ui {

// The one-time word when the window first hides to the tray while connected.
inline constexpr std::string_view TRAY_HINT_TITLE = "Kestrune";
inline constexpr std::string_view TRAY_HINT = "Kestrune 仍在运行，系统代理保持开启。点击托盘图标可打开窗口。";
// The most the shell keeps of a tooltip, in UTF-16 units.
inline constexpr std::size_t TOOLTIP_LIMIT = 127;

// The menu's entries, by position: the connection button's command, a separator, then the two
// entries every tray has.
enum TrayEntryIndex : std::size_t { TRAY_TOGGLE = 0, TRAY_SEPARATOR = 1, TRAY_SHOW = 2, TRAY_EXIT = 3 };

struct TrayInput {
    std::string badge;  // the connection badge's text
    std::string node;   // the active node's label, while connected
    std::string toggle_text;
    bool toggle_enabled = true;
};

// The icon of a badge: connected, a connection being made (a reconnection included), or none;
// every other badge ("处理中", "正在退出") no longer promises a connection.
platform::TrayState tray_state(std::string_view badge);
// "Kestrune · 已连接 · {node}", "Kestrune · 正在连接…" or "Kestrune · 未连接"; a node name cut with
// "…" so that the whole stays within TOOLTIP_LIMIT.
std::string tray_tooltip(platform::TrayState state, std::string_view node);
platform::TrayLook tray_look(const TrayInput& input);

}  // namespace kestrune::ui
