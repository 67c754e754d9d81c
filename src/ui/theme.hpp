// The window's palette and named Ttk styles.
#pragma once

#include <array>
#include <string>
#include <utility>

#include "ui/scale.hpp"
#include "ui/tk.hpp"

namespace kestrune::ui {

inline constexpr const char* SURFACE = "#edf3f9";
inline constexpr const char* WHITE = "#ffffff";
inline constexpr const char* NAVY = "#112a47";
inline constexpr const char* BORDER = "#d9e4ef";
inline constexpr const char* INK = "#152b42";
inline constexpr const char* MUTED = "#486079";
inline constexpr const char* TEAL = "#08776a";

// The font family of every style.
std::string font_family();
// The sizes the client's texts use, each a named font of the style family, so that a change of
// one (a person's larger text, a test's) reaches every widget that shows it.
struct FontSize {
    int points;
    bool bold;
};
inline constexpr FontSize FONT_SIZES[] = {{10, false}, {10, true}, {13, true}, {18, true}, {23, true}};
// The named font of one of FONT_SIZES; throws for any other size.
Obj font(int size, bool bold = false);
// The named font of a link: the text size, underlined.
Obj link_font();
// Creates the named fonts of FONT_SIZES, or puts back their family and size.
void define_fonts(Tk& tk);

// The "off" and "on" switch photo images; they live as long as the root.
using SwitchImages = std::array<std::string, 2>;

// Pixel size of the switch images for a toolkit scaling factor (pixels per point).
std::pair<int, int> log_switch_size(double scaling);

// Selects "clam", sets the root's background, defines every style, then the log switch; the
// sizes in the styles follow `scale` (the toolkit's own when not given).
SwitchImages configure_dashboard(Tk& tk, const Scale& scale);
SwitchImages configure_dashboard(Tk& tk);
// Draws the switch images and defines "LogSwitch.indicator" and LogSwitch.TCheckbutton.
SwitchImages configure_log_switch(Tk& tk, const Scale& scale);

}  // namespace kestrune::ui
