/*
 * Records every command, variable and timer made through a scope, so that one release can take
 * them all out of the interpreter. A dialog's scope ties that release to its toplevel: open()
 * binds <Destroy>, and however the window goes, control ends in closed(), which forgets the path,
 * releases the names and then tells the owner.
 */
#include "ui/dialog_scope.hpp"

#include <memory>
#include <utility>

#include "ui/widgets.hpp"

namespace kestrune::ui {

std::string Scope::callback(std::function<void()> fn) {
    commands_.push_back(tk.callback(std::move(fn)));
    return commands_.back();
}

std::string Scope::callback_words(std::function<void(const Tk::Words&)> fn) {
    commands_.push_back(tk.callback_words(std::move(fn)));
    return commands_.back();
}

void Scope::command(const std::string& name, std::function<void(const Tk::Words&)> fn) {
    tk.command(name, std::move(fn));
    commands_.push_back(name);
}

std::string Scope::variable(const Arg& initial) {
    variables_.push_back(tk.fresh_var());
    tk.set_var(variables_.back(), initial);
    return variables_.back();
}

Tk::TimerId Scope::keep(const std::function<Tk::TimerId(std::function<void()>)>& start, std::function<void()> fn) {
    // The id is known only after start returns, so the run reads it through this shared cell. That
    // needs a start which never runs the function at once.
    auto id = std::make_shared<Tk::TimerId>(0);
    *id = start([this, id, fn = std::move(fn)] {
        // Dropped before fn runs, so a release from within fn does not cancel a timer that has
        // already fired.
        timers_.erase(*id);
        fn();
    });
    timers_.insert(*id);
    return *id;
}

Tk::TimerId Scope::later(int milliseconds, std::function<void()> fn) {
    return keep([&](std::function<void()> run) { return tk.after(milliseconds, std::move(run)); }, std::move(fn));
}

Tk::TimerId Scope::at_idle(std::function<void()> fn) {
    return keep([&](std::function<void()> run) { return tk.at_idle(std::move(run)); }, std::move(fn));
}

void Scope::cancel(Tk::TimerId timer) {
    if (timers_.erase(timer)) tk.cancel(timer);
}

void Scope::release() {
    // Each list is emptied before it is walked, so a second release finds nothing to undo.
    for (const auto timer : std::exchange(timers_, {})) tk.cancel(timer);
    for (const auto& name : std::exchange(commands_, {})) tk.forget(name);
    for (const auto& name : std::exchange(variables_, {})) tk.unset_var(name);
}

DialogScope::~DialogScope() {
    on_closed_ = nullptr;  // the owner is going too
    close();
}

std::string DialogScope::open(const ToplevelForm& form, std::function<void()> on_closed) {
    close();
    path_ = toplevel(tk, form);
    on_closed_ = std::move(on_closed);
    // A toplevel's bindings see the <Destroy> of every child as well; only its own counts.
    const std::string watch = callback_words([this, top = path_](const Tk::Words& words) {
        // Destroying .d with a child .d.ok reports .d.ok first, which is ignored, then .d, which
        // closes.
        if (!words.empty() && words[0] == top && path_ == top) closed();
    });
    tk.call({"bind", path_, "<Destroy>", watch + " %W"});
    return path_;
}

void DialogScope::raise() {
    if (!is_open()) return;
    tk.call({"wm", "deiconify", path_});
    tk.call({"raise", path_});
    tk.call({"focus", path_});
}

void DialogScope::close() {
    if (!is_open()) return;
    if (tk.root_exists() && tk.call_text({"winfo", "exists", path_}) == "1") {
        tk.call({"destroy", path_});  // its <Destroy> binding ends in closed()
        if (!is_open()) return;
    }
    // With the root or the toplevel already gone no <Destroy> will come, so the names are released
    // directly.
    closed();
}

void DialogScope::closed() {
    // Tk destroys the children before the toplevel, so no widget is left to recreate a
    // variable it displays once that is unset.
    path_.clear();
    release();
    // The handler is taken out before it runs, so it may call open() and store a new one.
    if (auto done = std::exchange(on_closed_, nullptr)) done();
}

}  // namespace kestrune::ui
