// The main window's widget tree.
#pragma once

#include <functional>
#include <string>

#include "ui/dialog_list.hpp"
#include "ui/dialog_scope.hpp"
#include "ui/scale.hpp"
#include "ui/theme.hpp"
#include "ui/tk.hpp"

namespace kestrune::ui {

// The main window's widget paths and the names of its toolkit variables.
struct Dashboard {
    std::string content;  // the frame of the cards
    std::string brand_image;
    SwitchImages log_switch_images;
    std::string connection_badge, toggle, signout, mode_selector, exit_button, minimize_button;
    std::string status, mode, routing_hint;
    std::string login_item, login_item_var;  // "开机自动启动" and its variable ("1" or "0")
    std::string status_text;                 // the selectable text widget that shows `status`
    std::string card, status_frame, route_row;
    // Shown in the status line's place while the device pairs: the code in large type with its
    // copy button, and the page as a link; their variables. Built at the first pairing, which
    // most starts never see.
    std::string pairing, pairing_code, pairing_url, pairing_copy, pairing_link;
    // An empty band at the foot of the window that holds the room the pairing panel (or a
    // status of two lines) needs while it is not shown, so the window never changes size.
    std::string reserve;
    std::string transfer, usage_remaining, usage_detail, usage_percent;
};

// A white card with a 1-pixel border under `parent`; returns the inner frame. The gap and the
// padding are given at 96 dpi.
std::string dashboard_card(Tk& tk, const std::string& parent, int top_gap = 0, const Scale& scale = Scale());
// What the dashboard's controls do: the window's commands.
struct DashboardCommands {
    std::function<void()> toggle_connection;
    std::function<void()> select_mode;  // a mode was picked in the mode selector
    std::function<void(DialogKind)> open_dialog;
    std::function<void()> toggle_login_item;  // "开机自动启动" was switched
    std::function<void()> close;              // "退出程序" (Windows)
    std::function<void()> hide_to_tray;       // "最小化到托盘" (Windows)
    std::function<void()> confirm_signout;
    std::function<void(const std::string& text)> status_changed;  // the status line took `text`
    std::function<void()> copy_pairing_code;                      // the pairing panel's buttons
    std::function<void()> open_pairing_page;
};

// Builds the widgets of the main window, whose controls run `commands` through the window's
// `scope`; `mode_key` is the stored routing's mode, `starts_at_login` whether the system starts
// the client at login. Sizes follow `scale`.
Dashboard build_dashboard(Scope& scope, const DashboardCommands& commands, const std::string& version, bool mac,
                          const std::string& mode_key, bool starts_at_login, const Scale& scale);

// Builds the pairing panel in the connection card (not placed), its buttons running `commands`.
void build_pairing_panel(Scope& scope, const DashboardCommands& commands, Dashboard& dashboard, const Scale& scale);
// The height the pairing panel will take, worked out from its fonts and the route row without
// building it.
int pairing_panel_height(Tk& tk, const Dashboard& dashboard, const Scale& scale);

}  // namespace kestrune::ui
