// Small builders for the widgets the main window and the dialogs share. Every value reaches Tk
// as an object word, never as script text.
#pragma once

#include <string>
#include <vector>

#include "ui/dialog_scope.hpp"
#include "ui/scale.hpp"
#include "ui/tk.hpp"

namespace kestrune::ui {

// A `kind` widget at a fresh child path of `parent`, with the given options; returns its path.
std::string make(Tk& tk, const char* kind, const std::string& parent, std::vector<Arg> options = {});
void pack(Tk& tk, const std::string& path, std::vector<Arg> options = {});
void grid(Tk& tk, const std::string& path, std::vector<Arg> options = {});

struct ToplevelForm {
    std::string path;  // empty: a fresh child of "."
    std::string title;
    int width = 0;  // the first size; 0 with height 0 leaves it to the contents
    int height = 0;
    int min_width = 0;  // 0 with min_height 0: no minimum
    int min_height = 0;
    std::string transient_for = ".";  // empty: not transient
};

// A secondary window; returns its path.
std::string toplevel(Tk& tk, const ToplevelForm& form);

// The part of the screen windows may take: the screen less what the system keeps (the
// toolkit's largest window size, which on Windows leaves out the taskbar).
struct ScreenArea {
    int width = 0, height = 0;
};
ScreenArea work_area(Tk& tk);

// The size of the toplevel `path` as it will show: its set geometry, or what it asks for.
std::pair<int, int> window_size(Tk& tk, const std::string& path);

// Return on a button presses it, as Space does: invokes `widget` when it is an enabled themed
// button or check button; returns whether it was one.
bool press_button(Tk& tk, const std::string& widget);

// `text` as it fits in `pixels` in `font`: whole, or its longest beginning followed by "…".
std::string fit_text(Tk& tk, const std::string& font, const std::string& text, int pixels);

// Control-A (and Command-A when `mac`) in the text or entry field `widget` selects all of it;
// the key goes no further.
void bind_select_all(Tk& tk, Scope& scope, const std::string& widget, bool mac);

// A read-only (disabled) text widget `widget` that the keyboard reaches: Tab lands on it, the
// arrow, page, Home and End keys scroll it, Control-A (and Command-A when `mac`) selects all of
// it and the copy keys copy; it stays read-only. Its focus shows as a ring of `ring` pixels in
// the palette, drawn over `surface` while it has no focus.
void read_only_keys(Tk& tk, const std::string& widget, bool mac, int ring, const char* surface);

// The width of a focus ring at the window's scale: at least 2 pixels from 1.5 up.
int focus_ring(const Scale& scale);

struct ScrolledText {
    std::string frame, text, yscroll, xscroll;  // xscroll empty unless asked for
};

// A text widget filling a frame under `parent`, with a vertical scroll bar and, when
// `horizontal` is set, a horizontal one (the text then does not wrap). The caller packs or
// grids `frame`.
ScrolledText scrolled_text(Tk& tk, const std::string& parent, std::vector<Arg> text_options = {},
                           bool horizontal = false);

struct TreeColumn {
    std::string id;
    std::string heading;
    int width = 100;
    const char* anchor = "w";
    bool stretch = true;
};

struct TreeView {
    std::string frame, tree, yscroll;
};

// A ttk::treeview showing only the given columns (headings, no tree column) with a vertical
// scroll bar, in a frame under `parent` that the caller packs or grids.
TreeView tree_view(Tk& tk, const std::string& parent, const std::vector<TreeColumn>& columns, int height = 10,
                   std::vector<Arg> tree_options = {});

}  // namespace kestrune::ui
