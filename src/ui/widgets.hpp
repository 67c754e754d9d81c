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

// What every dialog shares: its scope and toplevel, open-or-raise, close, the widget that takes
// the focus and the keyboard and scale conventions. A dialog adds only its own content.
//
// Sizes in `form()` are given at 96 dpi; the dialog scales them by the window's factor, and its
// minimum grows to what the content needs with its scrolling views at a few lines. Keys:
// Escape closes, Return presses the focused button or else runs the default action, and in
// every text field Tab and Shift-Tab move on (no tab is typed) and Control-A (Command-A on
// macOS) selects all.
class Dialog {
public:
    Dialog(Tk& tk, Scale scale, bool mac) : tk(tk), scope(tk), scale(scale), mac(mac) {}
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

    // What Escape and the window's close button do: close, unless the dialog says otherwise.
    virtual void escape() { close(); }
    // What Return does away from a button: the dialog's default action, if it has one.
    virtual void accept() {}

protected:
    // Title, sizes at 96 dpi and place of a fresh toplevel.
    virtual ToplevelForm form() const = 0;
    // Fills the fresh toplevel `top`.
    virtual void build(const std::string& top) = 0;
    // The toplevel is gone and the scope released; the dialog may be opened again.
    virtual void closed() {}
    // The widget given the focus once built; empty leaves it where the toolkit puts it.
    virtual std::string first_focus() const { return {}; }
    // Runs once the dialog is built and focused.
    virtual void opened() {}

    Tk& tk;
    // Its commands, variables and timers go with the toplevel.
    DialogScope scope;
    // The display's factor over 96 dpi, and the family whose keys the dialog speaks.
    const Scale scale;
    const bool mac;

private:
    // The minimum size: the dialog's own, or what the content needs when that is more.
    void fit(const std::string& top, const ToplevelForm& scaled);
    // Centred over the main window (over the screen while that is hidden), and no larger
    // than the screen's work area.
    void place(const std::string& top, const ToplevelForm& scaled);
    void bind_keys(const std::string& top);
    void on_return(const std::string& widget);
};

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
