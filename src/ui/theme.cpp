#include "ui/theme.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "platform/platform.hpp"
#include "ui/brand.hpp"

namespace kestrune::ui {

namespace {

// The disabled look that every themed widget of the client shares.
constexpr const char* DISABLED_BACKGROUND = "#edf2f6";
constexpr const char* DISABLED_FOREGROUND = "#60758a";
constexpr const char* DISABLED_ARROW = "#a3b3c2";
constexpr const char* FOCUS_RING = "#9cdbce";
constexpr const char* SELECTED_IDLE = "#dbe7f2";

// Options are alternating names and values, appended to the command as separate words, so a value
// with spaces or a nested list needs no quoting.
void style(Tk& tk, const char* name, std::vector<Arg> options) {
    std::vector<Arg> words{"ttk::style", "configure", name};
    words.insert(words.end(), options.begin(), options.end());
    tk.call(words);
}

void frame_style(Tk& tk, const char* name, const char* background) { style(tk, name, {"-background", background}); }

void label_style(Tk& tk, const char* name, const char* background, const char* foreground, int size, bool bold) {
    style(tk, name, {"-background", background, "-foreground", foreground, "-font", font(size, bold)});
}

void button_style(Tk& tk, const Scale& scale, const char* name, const char* background, const char* foreground,
                  const char* border, const char* pressed, bool bold, const char* ring, const char* inner_ring) {
    // The toolkit's own focus mark is a dotted line of one pixel whatever the scale: it is drawn
    // in the background's colour, and the focus shows instead as the border and the line inside
    // it, two pixels of the palette.
    style(
        tk, name,
        {"-background", background, "-foreground", foreground, "-bordercolor", border, "-lightcolor", background,
         "-darkcolor", background, "-focuscolor", background, "-padding", scale.pair(11, 7), "-font", font(10, bold)});
    // First match wins: disabled before pressed before hovered.
    tk.call({"ttk::style", "map", name, "-background",
             list({"disabled", DISABLED_BACKGROUND, "pressed", pressed, "active", pressed}), "-foreground",
             list({"disabled", DISABLED_FOREGROUND}), "-focuscolor",
             list({"disabled", DISABLED_BACKGROUND, "pressed", pressed, "active", pressed}), "-bordercolor",
             list({"focus", ring}), "-lightcolor", list({"focus", inner_ring}), "-darkcolor",
             list({"focus", inner_ring})});
}

}  // namespace

std::string font_family() { return platform::UI_FONT_FAMILY; }

Obj font(int size, bool bold) {
    for (const FontSize& known : FONT_SIZES)
        if (known.points == size && known.bold == bold)
            return text_obj("kestrune_font_" + std::to_string(size) + (bold ? "_bold" : ""));
    // A name the toolkit did not know would read as a family of that name, silently.
    throw std::invalid_argument("no client font of " + std::to_string(size) + " points");
}

Obj link_font() { return text_obj("kestrune_font_link"); }

void define_fonts(Tk& tk) {
    const std::vector<Obj> existing = items(tk.call({"font", "names"}));
    const auto define = [&](const Obj& name, int points, bool bold, bool underline) {
        const bool defined =
            std::any_of(existing.begin(), existing.end(), [&](const Obj& font) { return font.text() == name.text(); });
        tk.call({"font", defined ? "configure" : "create", name, "-family", font_family(), "-size", points, "-weight",
                 bold ? "bold" : "normal", "-underline", underline ? 1 : 0});
    };
    for (const FontSize& known : FONT_SIZES) define(font(known.points, known.bold), known.points, known.bold, false);
    define(link_font(), 10, false, true);
}

// The base size is 34 by 20 at 4/3 pixels per point, which is 96 dpi, and it never shrinks below
// that. A scaling of 2.0 gives a scale of 1.5 and 51 by 30; a scaling of 1.0 would give 0.75 but
// is held at 1. At a scale of exactly 1.25 the width of 42.5 becomes 42.
std::pair<int, int> log_switch_size(double scaling) {
    // The switch's own rule, on the toolkit's factor as it reads, not the window's rounded one.
    const double scale = std::max(1.0, scaling / 1.3333333333333333);
    // nearbyint follows the default rounding mode: to nearest, halves to even.
    return {static_cast<int>(std::nearbyint(34 * scale)), static_cast<int>(std::nearbyint(20 * scale))};
}

SwitchImages configure_dashboard(Tk& tk) { return configure_dashboard(tk, Scale::of(tk)); }

SwitchImages configure_dashboard(Tk& tk, const Scale& scale) {
    tk.call({"ttk::style", "theme", "use", "clam"});
    tk.call({".", "configure", "-background", SURFACE});
    define_fonts(tk);

    frame_style(tk, "Dashboard.TFrame", SURFACE);
    frame_style(tk, "Card.TFrame", WHITE);
    frame_style(tk, "Hero.TFrame", NAVY);
    frame_style(tk, "Traffic.TFrame", "#eaf6f4");

    label_style(tk, "HeroTitle.TLabel", NAVY, WHITE, 23, true);
    label_style(tk, "HeroCaption.TLabel", NAVY, "#b6cedf", 10, false);
    label_style(tk, "Version.TLabel", "#27445f", "#e9f7fd", 10, true);
    label_style(tk, "CardTitle.TLabel", WHITE, INK, 13, true);
    label_style(tk, "CardText.TLabel", WHITE, INK, 10, false);
    label_style(tk, "CardHint.TLabel", WHITE, MUTED, 10, false);
    label_style(tk, "Traffic.TLabel", "#eaf6f4", "#14594e", 10, true);
    label_style(tk, "IdleBadge.TLabel", "#edf3f8", MUTED, 10, false);
    label_style(tk, "ActiveBadge.TLabel", "#dff5ec", "#155d49", 10, true);
    // The pairing code, which a person reads off the screen and types elsewhere.
    label_style(tk, "PairingCode.TLabel", WHITE, INK, 18, true);
    // A link in a card: the text, in teal and underlined; the keyboard's place a teal ring.
    style(tk, "Link.TButton",
          {"-background",  WHITE, "-foreground", TEAL,       "-relief",    "flat", "-borderwidth", 0,
           "-bordercolor", WHITE, "-lightcolor", WHITE,      "-darkcolor", WHITE,  "-focuscolor",  TEAL,
           "-padding",     0,     "-font",       link_font()});
    tk.call({"ttk::style", "map", "Link.TButton", "-foreground", list({"pressed", "#076359", "active", "#076359"}),
             "-background", list({"active", WHITE, "pressed", WHITE})});

    // The toolkit's own styles take the window's surface and button, so the dialogs and the
    // message boxes, which use them, look like the rest of the client.
    frame_style(tk, "TFrame", SURFACE);
    style(tk, "TLabel", {"-background", SURFACE, "-foreground", INK});
    style(tk, "TCheckbutton", {"-background", SURFACE, "-foreground", INK});
    button_style(tk, scale, "TButton", "#f6f9fc", INK, BORDER, "#e9f2fa", false, TEAL, FOCUS_RING);
    button_style(tk, scale, "Action.TButton", "#f6f9fc", INK, BORDER, "#e9f2fa", false, TEAL, FOCUS_RING);
    // On teal the ring is the window's navy outside and white inside.
    button_style(tk, scale, "Primary.TButton", TEAL, WHITE, TEAL, "#076359", true, NAVY, WHITE);

    style(
        tk, "Route.TCombobox",
        {"-background", "#f6f9fc", "-fieldbackground", WHITE, "-foreground", INK, "-bordercolor", BORDER, "-lightcolor",
         WHITE, "-darkcolor", WHITE, "-arrowcolor", MUTED, "-padding", scale.pair(5, 4), "-arrowsize", scale(13)});
    // Disabled first: a disabled selector must not look like a working one. The focus shows as
    // a teal border; a read-only field never shows its text as selected.
    tk.call({"ttk::style",
             "map",
             "Route.TCombobox",
             "-fieldbackground",
             list({"disabled", DISABLED_BACKGROUND, "readonly", WHITE}),
             "-foreground",
             list({"disabled", DISABLED_FOREGROUND, "readonly", INK}),
             "-background",
             list({"disabled", DISABLED_BACKGROUND}),
             "-arrowcolor",
             list({"disabled", DISABLED_ARROW}),
             "-bordercolor",
             list({"focus", TEAL}),
             "-lightcolor",
             list({"focus", FOCUS_RING}),
             "-darkcolor",
             list({"focus", FOCUS_RING}),
             "-selectbackground",
             list({"readonly", WHITE}),
             "-selectforeground",
             list({"readonly", INK})});
    // The bars, the scroll bars and the tables of the dialogs in the same palette and scale.
    for (const char* bar : {"Update.Horizontal.TProgressbar", "Horizontal.TProgressbar"})
        style(tk, bar,
              {"-background", TEAL, "-troughcolor", "#e6edf5", "-bordercolor", "#e6edf5", "-lightcolor", TEAL,
               "-darkcolor", TEAL, "-thickness", scale(8)});
    style(tk, "TScrollbar",
          {"-background", "#c9d6e2", "-troughcolor", "#f1f5f9", "-bordercolor", "#f1f5f9", "-lightcolor", "#c9d6e2",
           "-darkcolor", "#c9d6e2", "-arrowcolor", MUTED, "-arrowsize", scale(14), "-gripcount", 0});
    tk.call({"ttk::style", "map", "TScrollbar", "-background", list({"pressed", "#9fb3c6", "active", "#b3c4d4"}),
             "-lightcolor", list({"pressed", "#9fb3c6", "active", "#b3c4d4"}), "-darkcolor",
             list({"pressed", "#9fb3c6", "active", "#b3c4d4"})});
    style(tk, "Treeview",
          {"-background", WHITE, "-fieldbackground", WHITE, "-foreground", INK, "-bordercolor", BORDER, "-lightcolor",
           WHITE, "-darkcolor", WHITE, "-font", font(10)});
    // The chosen row in teal while the table has the keyboard, in a quiet blue without it; the
    // table's border shows the focus as the fields' does.
    tk.call({"ttk::style", "map", "Treeview", "-background", list({"selected focus", TEAL, "selected", SELECTED_IDLE}),
             "-foreground", list({"selected focus", WHITE, "selected", INK}), "-bordercolor", list({"focus", TEAL}),
             "-lightcolor", list({"focus", FOCUS_RING}), "-darkcolor", list({"focus", FOCUS_RING})});
    style(tk, "Heading",
          {"-background", "#f6f9fc", "-foreground", INK, "-relief", "flat", "-bordercolor", BORDER, "-lightcolor",
           "#f6f9fc", "-darkcolor", "#f6f9fc", "-font", font(10, true), "-padding", scale.pair(6, 4)});
    tk.call({"ttk::style", "map", "Heading", "-background", list({"pressed", "#e9f2fa", "active", "#e9f2fa"}),
             "-lightcolor", list({"pressed", "#e9f2fa", "active", "#e9f2fa"}), "-darkcolor",
             list({"pressed", "#e9f2fa", "active", "#e9f2fa"})});
    // The mode list that drops from the route selector, and the filter's.
    const std::vector<std::pair<const char*, Arg>> drop_list = {
        {"*TCombobox*Listbox.background", WHITE},      {"*TCombobox*Listbox.foreground", INK},
        {"*TCombobox*Listbox.selectBackground", TEAL}, {"*TCombobox*Listbox.selectForeground", WHITE},
        {"*TCombobox*Listbox.font", font(10)},         {"*TCombobox*Listbox.borderWidth", 0},
        {"*TCombobox*Listbox.highlightThickness", 0}};
    for (const auto& [pattern, value] : drop_list) tk.call({"option", "add", pattern, value});
    return configure_log_switch(tk, scale);
}

SwitchImages configure_log_switch(Tk& tk, const Scale& scale) {
    double scaling = 1.0;
    try {
        scaling = std::stod(tk.call_text({"tk", "scaling"}));
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    const auto [width, height] = log_switch_size(scaling);
    SwitchImages images{tk.photo(switch_image(false, width, height)), tk.photo(switch_image(true, width, height))};

    tk.call(
        {"ttk::style", "element", "create", "LogSwitch.indicator", "image", list({images[0], "selected", images[1]})});
    // A clear gap between the text and its switch, so the two never touch.
    const std::string gap = tk.call_text({"image", "create", "photo", "-width", scale(6), "-height", 1});
    tk.call({"ttk::style", "element", "create", "LogSwitch.gap", "image", gap});
    tk.call(
        {"ttk::style", "layout", "LogSwitch.TCheckbutton",
         list({"Checkbutton.padding", "-sticky", "nswe", "-children",
               list({"LogSwitch.indicator", "-side", "right", "LogSwitch.gap", "-side", "right", "Checkbutton.focus",
                     "-side", "left", "-children", list({"Checkbutton.label", "-sticky", "w"})})})});
    style(tk, "LogSwitch.TCheckbutton",
          {"-background", SURFACE, "-foreground", INK, "-padding", scale.pair(3, 4), "-font", font(10)});
    tk.call({"ttk::style", "map", "LogSwitch.TCheckbutton", "-background", list({"active", "#e4edf5"}), "-foreground",
             list({"disabled", DISABLED_FOREGROUND})});
    // The same switch on a white card (the main window's "开机自动启动").
    tk.call({"ttk::style", "layout", "CardSwitch.TCheckbutton",
             tk.call({"ttk::style", "layout", "LogSwitch.TCheckbutton"})});
    style(tk, "CardSwitch.TCheckbutton",
          {"-background", WHITE, "-foreground", MUTED, "-padding", scale.pair(3, 1), "-font", font(10)});
    tk.call({"ttk::style", "map", "CardSwitch.TCheckbutton", "-background", list({"active", "#f1f6fa"}), "-foreground",
             list({"disabled", DISABLED_FOREGROUND, "active", INK})});
    return images;
}

}  // namespace kestrune::ui
