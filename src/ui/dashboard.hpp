// The main window's widget tree.
#pragma once

#include <string>

#include "ui/dialog_scope.hpp"
#include "ui/scale.hpp"
#include "ui/theme.hpp"
#include "ui/tk.hpp"

namespace kestrune::ui {

class Window;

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
// Builds the widgets of the main window, whose buttons call `window`'s commands through the
// window's `scope`; `mode_key` is the stored routing's mode, `starts_at_login` whether the system
// starts the client at login. Sizes follow `scale`.
Dashboard build_dashboard(Scope& scope, Window& window, const std::string& version, bool mac,
                          const std::string& mode_key, bool starts_at_login, const Scale& scale);

// Builds the pairing panel in the connection card (not placed), its buttons calling `window`.
void build_pairing_panel(Scope& scope, Window& window, Dashboard& dashboard, const Scale& scale);
// The height the pairing panel will take, worked out from its fonts and the route row without
// building it.
int pairing_panel_height(Tk& tk, const Dashboard& dashboard, const Scale& scale);

}  // namespace kestrune::ui
