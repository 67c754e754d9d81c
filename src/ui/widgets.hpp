// Small builders for the widgets the main window and the dialogs share. Every value reaches Tk
// as an object word, never as script text.
#pragma once

#include <string>
#include <vector>

#include "ui/tk.hpp"

namespace kestrune::ui {

// A `kind` widget at a fresh child path of `parent`, with the given options; returns its path.
std::string make(Tk& tk, const char* kind, const std::string& parent, std::vector<Arg> options = {});
void pack(Tk& tk, const std::string& path, std::vector<Arg> options = {});
void grid(Tk& tk, const std::string& path, std::vector<Arg> options = {});

struct ToplevelSpec {
    std::string path;  // empty: a fresh child of "."
    std::string title;
    std::string geometry;  // "WIDTHxHEIGHT"; empty leaves the size to the contents
    int min_width = 0;     // 0 with min_height 0: no minimum
    int min_height = 0;
    std::string transient_for = ".";  // empty: not transient
};

// A secondary window; returns its path.
std::string toplevel(Tk& tk, const ToplevelSpec& form);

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
