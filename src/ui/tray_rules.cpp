/*
 * Derives everything the tray icon shows from the window's state, without touching the shell.
 * `tray_look` first maps the badge text to a state, then builds the tooltip from that state, and
 * fills the menu by fixed position. The functions keep nothing between calls.
 */
#include "ui/tray_rules.hpp"

#include "base/utf8.hpp"
#include "ui/window_texts.hpp"

namespace kestrune::ui {

namespace {

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    // `decode_one` moves `i` past the code point it reads, so the loop has no step of its own.
    for (std::size_t i = 0; i < text.size();) units += utf8::decode_one(text, i) >= utf8::FIRST_SUPPLEMENTARY ? 2 : 1;
    return units;
}

}  // namespace

platform::TrayState tray_state(std::string_view badge) {
    if (badge == window_texts::BADGE_CONNECTED) return platform::TrayState::connected;
    if (badge == window_texts::BADGE_CONNECTING) return platform::TrayState::connecting;
    return platform::TrayState::disconnected;
}

std::string tray_tooltip(platform::TrayState state, std::string_view node) {
    switch (state) {
        case platform::TrayState::connecting:
            return "Kestrune · 正在连接…";
        case platform::TrayState::disconnected:
            return "Kestrune · 未连接";
        case platform::TrayState::connected:
            break;
    }
    const std::string head = "Kestrune · 已连接 · ";
    const std::string name = utf8::sanitize(node);
    if (utf16_length(head) + utf16_length(name) <= TOOLTIP_LIMIT) return head + name;
    // Whole code points of the name, then "…" (one unit), up to the limit.
    const std::size_t room = TOOLTIP_LIMIT - utf16_length(head) - 1;
    std::string kept;
    std::size_t units = 0;
    // The head takes 17 units, so a name of up to 110 fits whole; a longer one gets 127 - 17 - 1 =
    // 109. With sixty emoji of two units each, 54 are kept (108), because the next would reach
    // 110, and the tooltip ends at 126 units.
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t start = i;
        const std::size_t width = utf8::decode_one(name, i) >= utf8::FIRST_SUPPLEMENTARY ? 2 : 1;
        if (units + width > room) break;
        units += width;
        kept.append(name, start, i - start);
    }
    return head + kept + "…";
}

platform::TrayLook tray_look(const TrayInput& input) {
    platform::TrayLook look;
    look.state = tray_state(input.badge);
    look.tooltip = tray_tooltip(look.state, input.node);
    // The size must cover the highest index, TRAY_EXIT = 3.
    look.menu.resize(4);
    look.menu[TRAY_TOGGLE] = {input.toggle_text, input.toggle_enabled, false};
    look.menu[TRAY_SEPARATOR] = {"", true, false};
    look.menu[TRAY_SHOW] = {"显示主界面", true, true};
    look.menu[TRAY_EXIT] = {"退出程序", true, false};
    return look;
}

}  // namespace kestrune::ui
