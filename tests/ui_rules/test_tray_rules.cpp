// What the tray shows for the window's state, without the toolkit or the shell: the icon of each
// badge, the tooltips with a node name of any length, and the menu that repeats the window's
// connection button.
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"
#include "platform/tray.hpp"
#include "ui/tray_rules.hpp"

using kestrune::platform::TrayEntry;
using kestrune::platform::TrayState;
using kestrune::ui::tray_look;
using kestrune::ui::tray_state;
using kestrune::ui::tray_tooltip;

namespace {

// UTF-16 units, as the shell counts a tooltip.
std::size_t units(const std::string& text) {
    std::size_t n = 0;
    for (char32_t cp : kestrune::utf8::decode(text)) n += cp >= 0x10000 ? 2 : 1;
    return n;
}

std::string repeat(const std::string& part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

}  // namespace

TEST(TrayRules, TheIconFollowsTheBadge) {
    const struct {
        const char* badge;
        TrayState state;
    } cases[] = {
        {"已连接", TrayState::connected},      {"正在连接", TrayState::connecting}, {"未连接", TrayState::disconnected},
        {"处理中", TrayState::disconnected},  // a disconnect, a sign-out or a lost guard's recovery
        {"正在退出", TrayState::disconnected},
    };
    for (const auto& c : cases) EXPECT_EQ(tray_state(c.badge), c.state) << c.badge;
}

TEST(TrayRules, TooltipsSayTheStateAndANameThatFitsTheShell) {
    EXPECT_EQ(tray_tooltip(TrayState::connecting, "ignored"), "Kestrune · 正在连接…");
    EXPECT_EQ(tray_tooltip(TrayState::disconnected, "ignored"), "Kestrune · 未连接");
    EXPECT_EQ(tray_tooltip(TrayState::connected, "香港 01 😀"), "Kestrune · 已连接 · 香港 01 😀");

    const std::string head = "Kestrune · 已连接 · ";
    const std::size_t room = 127 - units(head);
    const struct {
        const char* name;
        std::string node;
        std::string expected;
    } cases[] = {
        {"exactly the limit", std::string(room, 'a'), head + std::string(room, 'a')},
        {"one over", std::string(room + 1, 'a'), head + std::string(room - 1, 'a') + "…"},
        // A character outside the BMP is two units: it is kept whole or not at all.
        {"a pair at the cut", std::string(room - 2, 'a') + "😀😀", head + std::string(room - 2, 'a') + "…"},
        {"Chinese", repeat("节", 120), head + repeat("节", room - 1) + "…"},
        // Bytes that are not UTF-8 become U+FFFD rather than reaching the shell.
        {"invalid bytes", "a\xff", head + "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tip = tray_tooltip(TrayState::connected, c.node);
        EXPECT_EQ(tip, c.expected);
        EXPECT_LE(units(tip), 127u);
    }
}

TEST(TrayRules, TheMenuRepeatsTheConnectionButtonAboveItsTwoEntries) {
    const struct {
        kestrune::ui::TrayInput input;
        TrayState state;
        std::string tooltip;
    } cases[] = {
        {{"未连接", "", "连接", true}, TrayState::disconnected, "Kestrune · 未连接"},
        {{"正在连接", "", "取消", true}, TrayState::connecting, "Kestrune · 正在连接…"},
        {{"已连接", "东京 01", "断开", true}, TrayState::connected, "Kestrune · 已连接 · 东京 01"},
        {{"处理中", "东京 01", "请稍候…", false}, TrayState::disconnected, "Kestrune · 未连接"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.toggle_text);
        const auto look = tray_look(c.input);
        EXPECT_EQ(look.state, c.state);
        EXPECT_EQ(look.tooltip, c.tooltip);
        const std::vector<TrayEntry> menu = {
            {c.input.toggle_text, c.input.toggle_enabled, false},
            {"", true, false},
            {"显示主界面", true, true},
            {"退出程序", true, false},
        };
        EXPECT_EQ(look.menu, menu);
    }
}
