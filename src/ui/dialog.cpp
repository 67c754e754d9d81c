#include "ui/dialog.hpp"

#include <algorithm>
#include <vector>

#include "platform/platform.hpp"
#include "ui/theme.hpp"

namespace kestrune::ui {

namespace {

// Every widget under `path`, parents before their children, other toplevels left out.
void descendants(Tk& tk, const std::string& path, std::vector<std::string>& found) {
    for (const auto& child : items(tk.call({"winfo", "children", path}))) {
        const std::string name = child.text();
        if (tk.call_text({"winfo", "class", name}) == "Toplevel") continue;
        found.push_back(name);
        descendants(tk, name, found);
    }
}

// How few lines a scrolling view may show at the dialog's minimum size.
constexpr int LEAST_TEXT_LINES = 4;
constexpr int LEAST_TEXT_CHARS = 12;
constexpr int LEAST_TABLE_ROWS = 3;

}  // namespace

void Dialog::place(const std::string& top, const ToplevelForm& scaled) {
    // Sized by its content: what that asks for again, with its scrolling views as built.
    if (scaled.width <= 0 || scaled.height <= 0) tk.call({"update", "idletasks"});
    const ScreenArea area = work_area(tk);
    // A minimum may take the whole work area, never more; a first size leaves a tenth of it
    // free unless the minimum needs that too.
    const auto least = items(tk.call({"wm", "minsize", top}));
    const int least_width = std::min(least.size() == 2 ? std::stoi(least[0].text()) : 1, area.width);
    const int least_height = std::min(least.size() == 2 ? std::stoi(least[1].text()) : 1, area.height);
    tk.call({"wm", "minsize", top, least_width, least_height});
    auto [width, height] = window_size(tk, top);
    width = std::min(width, std::max(area.width * 9 / 10, least_width));
    height = std::min(height, std::max(area.height * 9 / 10, least_height));
    // Over the middle of the main window while it shows, else of the work area.
    int centre_x = area.width / 2, centre_y = area.height / 2;
    if (tk.call_text({"winfo", "viewable", "."}) == "1") {
        centre_x =
            std::stoi(tk.call_text({"winfo", "rootx", "."})) + std::stoi(tk.call_text({"winfo", "width", "."})) / 2;
        centre_y =
            std::stoi(tk.call_text({"winfo", "rooty", "."})) + std::stoi(tk.call_text({"winfo", "height", "."})) / 2;
    }
    const int x = std::clamp(centre_x - width / 2, 0, std::max(0, area.width - width));
    const int y = std::clamp(centre_y - height / 2, 0, std::max(0, area.height - height));
    tk.call({"wm", "geometry", top,
             std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y)});
}

void Dialog::open_or_raise() {
    if (is_open()) return scope.raise();
    ToplevelForm scaled = form();
    for (int* size : {&scaled.width, &scaled.height, &scaled.min_width, &scaled.min_height}) *size = scale(*size);
    const std::string top = scope.open(scaled, [this] {
        closed();
        // Most of what the dialog's widgets held is free now, but in the allocator's hands; it
        // goes back to the system once the toolkit's deferred frees have run too. The timer
        // needs nothing of the dialog, which may be gone by then.
        tk.after(0, [] { platform::release_free_memory(); });
    });
    // One surface for every dialog: the window's own, under its themed frames and switches.
    tk.call({top, "configure", "-background", SURFACE});
    build(top);
    fit(top, scaled);
    place(top, scaled);
    bind_keys(top);
    if (const std::string widget = first_focus(); !widget.empty()) tk.call({"focus", widget});
    opened();
}

void Dialog::fit(const std::string& top, const ToplevelForm& scaled) {
    // The content's need with its scrolling views made small: those scroll, everything else
    // must show whole. The views get their sizes back afterwards.
    std::vector<std::vector<Arg>> restore;
    std::vector<std::string> widgets;
    descendants(tk, top, widgets);
    for (const auto& widget : widgets) {
        const std::string widget_class = tk.call_text({"winfo", "class", widget});
        if (widget_class == "Text") {
            restore.push_back({widget, "configure", "-height", tk.call({widget, "cget", "-height"}), "-width",
                               tk.call({widget, "cget", "-width"})});
            tk.call({widget, "configure", "-height", LEAST_TEXT_LINES, "-width", LEAST_TEXT_CHARS});
        } else if (widget_class == "Treeview") {
            restore.push_back({widget, "configure", "-height", tk.call({widget, "cget", "-height"})});
            tk.call({widget, "configure", "-height", LEAST_TABLE_ROWS});
            for (const auto& column : items(tk.call({widget, "cget", "-columns"}))) {
                restore.push_back({widget, "column", column, "-width", tk.call({widget, "column", column, "-width"})});
                tk.call({widget, "column", column, "-width", tk.call({widget, "column", column, "-minwidth"})});
            }
        }
    }
    tk.call({"update", "idletasks"});
    const int width = std::max(scaled.min_width, std::stoi(tk.call_text({"winfo", "reqwidth", top})));
    const int height = std::max(scaled.min_height, std::stoi(tk.call_text({"winfo", "reqheight", top})));
    for (const auto& words : restore) tk.call(words);
    tk.call({"wm", "minsize", top, width, height});
}

void Dialog::bind_keys(const std::string& top) {
    // The toplevel's bindings see the keys of every widget in it, after the widget's own.
    const std::string on_escape = scope.callback([this] { escape(); });
    tk.call({"bind", top, "<Escape>", on_escape});
    // The window's close button means what Escape means.
    tk.call({"wm", "protocol", top, "WM_DELETE_WINDOW", on_escape});
    const std::string on_key = scope.callback_words([this](const Tk::Words& words) {
        if (!words.empty()) on_return(words[0]);
    });
    for (const char* key : {"<Return>", "<KP_Enter>"}) tk.call({"bind", top, key, list({on_key, "%W"})});

    // A text field passes the focus on, as an entry does, instead of typing a tab.
    const auto move_focus = [this](const char* direction) {
        return scope.callback_words([this, direction](const Tk::Words& words) {
            if (words.empty()) return;
            const std::string next = tk.call_text({direction, words[0]});
            if (!next.empty()) tk.call({"focus", next});
            throw StopBinding{};
        });
    };
    const std::string next = move_focus("tk_focusNext"), previous = move_focus("tk_focusPrev");
    std::vector<std::string> widgets;
    descendants(tk, top, widgets);
    for (const auto& widget : widgets) {
        const std::string widget_class = tk.call_text({"winfo", "class", widget});
        const bool text = widget_class == "Text";
        if (!text && widget_class != "TEntry" && widget_class != "TCombobox") continue;
        // A read-only combobox is a choice, not a field; a widget's own select-all stays.
        if (!text && tk.call_text({widget, "cget", "-state"}) == "readonly") continue;
        if (tk.call_text({"bind", widget, "<Control-a>"}).empty()) bind_select_all(tk, scope, widget, mac);
        if (!text) continue;
        tk.call({"bind", widget, "<Tab>", list({next, "%W"})});
        for (const char* key : {"<Shift-Tab>", "<<PrevWindow>>"})
            tk.call({"bind", widget, key, list({previous, "%W"})});
    }
}

void Dialog::on_return(const std::string& widget) {
    if (tk.call_text({"winfo", "class", widget}) == "Text") return;  // a line break in a field of lines
    if (!press_button(tk, widget)) accept();
}

}  // namespace kestrune::ui
