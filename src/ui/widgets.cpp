#include "ui/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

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
    // The string_view makes this compare characters; two plain const char pointers would compare
    // addresses.
    const bool vertical = std::string_view(orient) == "vertical";
    // Tk appends its own arguments to this command, such as "moveto 0.5", so it is passed as a
    // list of the view and its subcommand.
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
    // Only row 0 and column 0 get a weight, so extra space goes to the view's cell.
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

bool press_button(Tk& tk, const std::string& widget) {
    const std::string widget_class = tk.call_text({"winfo", "class", widget});
    if (widget_class != "TButton" && widget_class != "TCheckbutton") return false;
    if (tk.call_text({widget, "instate", "disabled"}) == "0") tk.call({widget, "invoke"});
    return true;
}

ScrolledText scrolled_text(Tk& tk, const std::string& parent, std::vector<Arg> text_options, bool horizontal) {
    ScrolledText made;
    made.frame = make(tk, "ttk::frame", parent);
    // Put in front of the caller's options: Tk applies options in order, so a -wrap given by the
    // caller still wins.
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
