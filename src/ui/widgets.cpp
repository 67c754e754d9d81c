#include "ui/widgets.hpp"

#include <cmath>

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

std::string toplevel(Tk& tk, const ToplevelSpec& form) {
    const std::string path = form.path.empty() ? tk.child(".") : form.path;
    tk.call({"toplevel", path});
    tk.call({"wm", "title", path, form.title});
    if (!form.geometry.empty()) tk.call({"wm", "geometry", path, form.geometry});
    if (form.min_width > 0 || form.min_height > 0) tk.call({"wm", "minsize", path, form.min_width, form.min_height});
    if (!form.transient_for.empty()) tk.call({"wm", "transient", path, form.transient_for});
    return path;
}

void Dialog::open_or_raise() {
    if (is_open()) return scope.raise();
    const std::string top = scope.open(spec(), [this] { closed(); });
    build(top);
    if (const std::string widget = first_focus(); !widget.empty()) tk.call({"focus", widget});
    opened();
}

int Dialog::scaled(int pixels) const { return static_cast<int>(std::lround(pixels * scale)); }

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
