// The base of every dialog: its scope and toplevel, open-or-raise, the scale and the keys.
#pragma once

#include <string>

#include "ui/dialog_scope.hpp"
#include "ui/scale.hpp"
#include "ui/tk.hpp"
#include "ui/widgets.hpp"

namespace kestrune::ui {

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
    // The window is closing: work the dialog started ends at its next stop point.
    virtual void stop() {}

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

}  // namespace kestrune::ui
