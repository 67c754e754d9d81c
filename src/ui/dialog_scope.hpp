// The Tcl names an owner makes (commands, global variables, timers), released together, so a
// window or dialog that comes and goes leaves nothing behind in the interpreter.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ui/tk.hpp"

namespace kestrune::ui {

struct ToplevelForm;  // ui/widgets.hpp

class Scope {
public:
    explicit Scope(Tk& tk) : tk(tk) {}
    ~Scope() { release(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // A command of a fresh name, for -command options and bindings.
    std::string callback(std::function<void()> fn);
    std::string callback_words(std::function<void(const Tk::Words&)> fn);
    // A command of a fixed name (a hook the toolkit calls by name).
    void command(const std::string& name, std::function<void(const Tk::Words&)> fn);
    // A global variable of a fresh name holding `initial`, for -textvariable and -variable.
    std::string variable(const Arg& initial);
    // A one-shot timer that never fires once the scope is released.
    Tk::TimerId later(int milliseconds, std::function<void()> fn);
    // A run once the event queue is empty, which never happens once the scope is released.
    Tk::TimerId at_idle(std::function<void()> fn);
    // Cancels one of the scope's timers; nothing when it has fired.
    void cancel(Tk::TimerId timer);

    // Forgets every command, unsets every variable and cancels every timer made so far; the
    // scope can be used again afterwards.
    void release();

    Tk& tk;

private:
    // Starts a one-shot run through `start` and keeps its id until it has run or is cancelled.
    Tk::TimerId keep(const std::function<Tk::TimerId(std::function<void()>)>& start, std::function<void()> fn);
    std::vector<std::string> commands_, variables_;
    std::set<Tk::TimerId> timers_;
};

// One dialog's scope: its toplevel, and the names made for it, which go when the toplevel
// itself is destroyed (by the window manager, by a button of the dialog, or by the owner).
class DialogScope : public Scope {
public:
    explicit DialogScope(Tk& tk) : Scope(tk) {}
    ~DialogScope();

    // Makes the toplevel; `on_closed` runs once it is destroyed and everything is released.
    // A dialog still open is closed first.
    std::string open(const ToplevelForm& form, std::function<void()> on_closed = {});
    bool is_open() const { return !path_.empty(); }
    // The toplevel's path; empty while closed.
    const std::string& path() const { return path_; }
    // Shows the open dialog above the others.
    void raise();
    // Destroys the toplevel, which releases everything; nothing while closed.
    void close();

private:
    using Scope::release;  // close() is the way out: releasing alone would leave the toplevel
    void closed();
    std::string path_;
    std::function<void()> on_closed_;
};

}  // namespace kestrune::ui
