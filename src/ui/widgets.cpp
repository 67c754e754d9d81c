#include "ui/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/platform.hpp"
#include "ui/theme.hpp"

namespace kestrune::ui {

namespace {

void place(Tk& tk, const char* manager, const std::string& path, std::vector<Arg> options) {
    std::vector<Arg> words{manager, path};
    words.insert(words.end(), options.begin(), options.end());
    tk.call(words);
}

// Scroll bar and view follow each other: the view reports to `set`, the bar drives the view.
std::string scrollbar_for(Tk& tk, const std::string& frame, const std::string& view, const char* orient) {
    const bool vertical = std::string_view(orient) == "vertical";
    const std::string bar =
        make(tk, "ttk::scrollbar", frame, {"-orient", orient, "-command", list({view, vertical ? "yview" : "xview"})});
    tk.call({view, "configure", vertical ? "-yscrollcommand" : "-xscrollcommand", list({bar, "set"})});
    return bar;
}

// The view grows with the frame; the bars keep their thickness.
void grid_view(Tk& tk, const std::string& frame, const std::string& view, const std::string& yscroll,
               const std::string& xscroll) {
    grid(tk, view, {"-row", 0, "-column", 0, "-sticky", "nsew"});
    grid(tk, yscroll, {"-row", 0, "-column", 1, "-sticky", "ns"});
    if (!xscroll.empty()) grid(tk, xscroll, {"-row", 1, "-column", 0, "-sticky", "ew"});
    tk.call({"grid", "rowconfigure", frame, 0, "-weight", 1});
    tk.call({"grid", "columnconfigure", frame, 0, "-weight", 1});
}

}  // namespace

std::string make(Tk& tk, const char* kind, const std::string& parent, std::vector<Arg> options) {
    const std::string path = tk.child(parent);
    std::vector<Arg> words{kind, path};
    words.insert(words.end(), options.begin(), options.end());
    tk.call(words);
    return path;
}

void pack(Tk& tk, const std::string& path, std::vector<Arg> options) { place(tk, "pack", path, std::move(options)); }

void grid(Tk& tk, const std::string& path, std::vector<Arg> options) { place(tk, "grid", path, std::move(options)); }

std::string toplevel(Tk& tk, const ToplevelForm& form) {
    const std::string path = form.path.empty() ? tk.child(".") : form.path;
    tk.call({"toplevel", path});
    tk.call({"wm", "title", path, form.title});
    if (form.width > 0 || form.height > 0)
        tk.call({"wm", "geometry", path, std::to_string(form.width) + "x" + std::to_string(form.height)});
    if (form.min_width > 0 || form.min_height > 0) tk.call({"wm", "minsize", path, form.min_width, form.min_height});
    if (!form.transient_for.empty()) tk.call({"wm", "transient", path, form.transient_for});
    return path;
}

ScreenArea work_area(Tk& tk) {
    const auto largest = items(tk.call({"wm", "maxsize", "."}));
    const int screen_width = std::stoi(tk.call_text({"winfo", "screenwidth", "."}));
    const int screen_height = std::stoi(tk.call_text({"winfo", "screenheight", "."}));
    ScreenArea area{screen_width, screen_height};
    if (largest.size() == 2) {
        area.width = std::min(area.width, std::stoi(largest[0].text()));
        area.height = std::min(area.height, std::stoi(largest[1].text()));
    }
    return area;
}

std::pair<int, int> window_size(Tk& tk, const std::string& path) {
    // "WIDTHxHEIGHT+X+Y"; a window never given a size reports 1x1 until it is laid out.
    const std::string geometry = tk.call_text({"wm", "geometry", path});
    int width = 0, height = 0;
    if (std::sscanf(geometry.c_str(), "%dx%d", &width, &height) != 2 || width <= 1 || height <= 1) {
        width = std::stoi(tk.call_text({"winfo", "reqwidth", path}));
        height = std::stoi(tk.call_text({"winfo", "reqheight", path}));
    }
    const auto least = items(tk.call({"wm", "minsize", path}));
    if (least.size() == 2) {
        width = std::max(width, std::stoi(least[0].text()));
        height = std::max(height, std::stoi(least[1].text()));
    }
    return {width, height};
}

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

std::string fit_text(Tk& tk, const std::string& font, const std::string& text, int pixels) {
    const auto width = [&](const std::string& candidate) {
        return std::stoi(tk.call_text({"font", "measure", font, candidate}));
    };
    if (width(text) <= pixels) return text;
    // Cuts only between characters: the offsets of each code point's first byte.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    std::size_t low = 0, high = starts.size();  // keep starts[0..low) fits; all of them does not
    while (low + 1 < high) {
        const std::size_t middle = (low + high) / 2;
        if (width(text.substr(0, starts[middle]) + "…") <= pixels) low = middle;
        else high = middle;
    }
    return text.substr(0, low < starts.size() ? starts[low] : text.size()) + "…";
}

void bind_select_all(Tk& tk, Scope& scope, const std::string& widget, bool mac) {
    const bool text = tk.call_text({"winfo", "class", widget}) == "Text";
    const std::string select = scope.callback([&tk, widget, text] {
        if (text) {
            tk.call({widget, "tag", "add", "sel", "1.0", "end -1c"});
        } else {
            tk.call({widget, "selection", "range", 0, "end"});
            tk.call({widget, "icursor", "end"});
        }
        throw StopBinding{};
    });
    std::vector<const char*> keys{"<Control-a>", "<Control-A>"};
    // Command is the Mac's own modifier; elsewhere the toolkit maps it to Alt.
    if (mac) keys.insert(keys.end(), {"<Command-a>", "<Command-A>"});
    for (const char* key : keys) tk.call({"bind", widget, key, select});
}

void read_only_keys(Tk& tk, const std::string& widget, bool mac, int ring, const char* surface) {
    // A disabled text is skipped by Tab and shows no cursor to move: it takes the focus as a
    // field would, and its keys move the view itself. Scripts of the widget's own commands only.
    tk.call({widget, "configure", "-takefocus", 1, "-highlightthickness", ring, "-highlightcolor", TEAL,
             "-highlightbackground", surface});
    struct Key {
        const char* event;
        const char* script;
    };
    const Key keys[] = {
        {"<Up>", "%W yview scroll -1 units"},
        {"<Down>", "%W yview scroll 1 units"},
        {"<Prior>", "%W yview scroll -1 pages"},
        {"<Next>", "%W yview scroll 1 pages"},
        {"<Home>", "%W yview moveto 0"},
        {"<End>", "%W yview moveto 1"},
        {"<Control-Home>", "%W yview moveto 0"},
        {"<Control-End>", "%W yview moveto 1"},
        {"<Left>", "%W xview scroll -1 units"},
        {"<Right>", "%W xview scroll 1 units"},
        {"<Control-a>", "%W tag add sel 1.0 {end -1c}"},
        {"<Control-A>", "%W tag add sel 1.0 {end -1c}"},
    };
    for (const Key& key : keys) tk.call({"bind", widget, key.event, std::string(key.script) + "\nbreak"});
    // Command is the Mac's own modifier; elsewhere the toolkit maps it to Alt.
    if (mac)
        for (const char* key : {"<Command-a>", "<Command-A>"})
            tk.call({"bind", widget, key, "%W tag add sel 1.0 {end -1c}\nbreak"});
    // A click gives it the keyboard too, so the copy keys reach what was selected by mouse.
    tk.call({"bind", widget, "<ButtonPress-1>", "+focus %W"});
}

int focus_ring(const Scale& scale) { return std::max(1, static_cast<int>(std::floor(scale.factor() * 1.5))); }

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

bool press_button(Tk& tk, const std::string& widget) {
    const std::string widget_class = tk.call_text({"winfo", "class", widget});
    if (widget_class != "TButton" && widget_class != "TCheckbutton") return false;
    if (tk.call_text({widget, "instate", "disabled"}) == "0") tk.call({widget, "invoke"});
    return true;
}

void Dialog::on_return(const std::string& widget) {
    if (tk.call_text({"winfo", "class", widget}) == "Text") return;  // a line break in a field of lines
    if (!press_button(tk, widget)) accept();
}

ScrolledText scrolled_text(Tk& tk, const std::string& parent, std::vector<Arg> text_options, bool horizontal) {
    ScrolledText made;
    made.frame = make(tk, "ttk::frame", parent);
    if (horizontal) text_options.insert(text_options.begin(), {"-wrap", "none"});
    made.text = make(tk, "text", made.frame, std::move(text_options));
    made.yscroll = scrollbar_for(tk, made.frame, made.text, "vertical");
    if (horizontal) made.xscroll = scrollbar_for(tk, made.frame, made.text, "horizontal");
    grid_view(tk, made.frame, made.text, made.yscroll, made.xscroll);
    return made;
}

TreeView tree_view(Tk& tk, const std::string& parent, const std::vector<TreeColumn>& columns, int height,
                   std::vector<Arg> tree_options) {
    TreeView made;
    made.frame = make(tk, "ttk::frame", parent);
    std::vector<Arg> ids;
    for (const auto& column : columns) ids.emplace_back(column.id);
    std::vector<Arg> options{"-columns", list(ids), "-show", "headings", "-height", height};
    options.insert(options.end(), tree_options.begin(), tree_options.end());
    made.tree = make(tk, "ttk::treeview", made.frame, std::move(options));
    // Rows as high as a line of the table's font and a little air, measured as each table is
    // made: the fonts may have changed since the theme was set up.
    std::string font = tk.call_text({"ttk::style", "lookup", "Treeview", "-font"});
    if (font.empty()) font = "TkDefaultFont";
    const int line = std::stoi(tk.call_text({"font", "metrics", font, "-linespace"}));
    tk.call({"ttk::style", "configure", "Treeview", "-rowheight", line + std::max(4, line / 4)});
    for (const auto& column : columns) {
        tk.call({made.tree, "heading", column.id, "-text", column.heading, "-anchor", column.anchor});
        tk.call({made.tree, "column", column.id, "-width", column.width, "-anchor", column.anchor, "-stretch",
                 column.stretch ? 1 : 0});
    }
    made.yscroll = scrollbar_for(tk, made.frame, made.tree, "vertical");
    grid_view(tk, made.frame, made.tree, made.yscroll, "");
    return made;
}

}  // namespace kestrune::ui
