// Small builders for the widgets the main window and the dialogs share. Every value reaches Tk
// as an object word, never as script text.
#pragma once

#include <string>
#include <vector>

#include "ui/dialog_scope.hpp"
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

// What every dialog shares: its scope and toplevel, open-or-raise, close, the widget that takes
// the focus and the keyboard and scale conventions. A dialog adds only its own content.
class Dialog {
public:
    explicit Dialog(Tk& tk) : tk(tk), scope(tk) {}
    // The scope goes last, without closed(): a dialog whose widgets call into its members closes
    // in its own destructor.
    virtual ~Dialog() = default;
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Builds the dialog afresh, or shows the open one above the others.
    void open_or_raise();
    bool is_open() const { return scope.is_open(); }
    // The toplevel's path; empty while closed.
    const std::string& path() const { return scope.path(); }
    // Destroys the toplevel; closed() follows. Nothing while closed.
    void close() { scope.close(); }

    // What Escape does: close, unless the dialog says otherwise.
    virtual void escape() { close(); }
    // What Return does: the dialog's default button, if it has one.
    virtual void accept() {}

protected:
    // Title, size and place of a fresh toplevel.
    virtual ToplevelSpec spec() const = 0;
    // Fills the fresh toplevel `top`.
    virtual void build(const std::string& top) = 0;
    // The toplevel is gone and the scope released; the dialog may be opened again.
    virtual void closed() {}
    // The widget given the focus once built; empty leaves it where the toolkit puts it.
    virtual std::string first_focus() const { return {}; }
    // Runs once the dialog is built and focused.
    virtual void opened() {}

    // A size given at 96 dpi, in the display's pixels.
    int scaled(int pixels) const;
    // The display's factor over 96 dpi; 1 until the dialog is told otherwise.
    double scale = 1.0;

    Tk& tk;
    // Its commands, variables and timers go with the toplevel.
    DialogScope scope;
};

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
