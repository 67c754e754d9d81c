// The main window's widget tree.
#pragma once

#include <string>

#include "ui/scale.hpp"
#include "ui/tk.hpp"

namespace kestrune::ui {

class Window;

// A white card with a 1-pixel border under `parent`; returns the inner frame. The gap and the
// padding are given at 96 dpi.
std::string dashboard_card(Tk& tk, const std::string& parent, int top_gap = 0, const Scale& scale = Scale());
// Builds the widgets of the main window and sets the window's widget fields.
void build_dashboard(Window& window);

}  // namespace kestrune::ui
