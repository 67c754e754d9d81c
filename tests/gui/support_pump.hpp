// Pumping the real Tk event loop from a test.
#pragma once

#include <tcl.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ui/tk.hpp"

namespace kestrune::gui_test {

// Handles events until `done` holds or the time runs out; returns `done()`.
inline bool pump_until(ui::Tk& tk, const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        if (!tk.root_exists() || !tk.pump()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Handles events for a while, whatever happens.
inline void pump_for(ui::Tk& tk, std::chrono::milliseconds span) {
    pump_until(
        tk, [] { return false; }, span);
}

// The event loop as run_gui runs it, waiting for events rather than polling, until `done` holds,
// the root is gone or the time runs out; returns whether `done` held.
inline bool run_until(ui::Tk& tk, const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end || !tk.root_exists()) return false;
        Tcl_DoOneEvent(0);
    }
    return true;
}

// The first mapped, enabled button with this text anywhere under `parent`, or "".
inline std::string find_button(ui::Tk& tk, const std::string& text, const std::string& parent = ".") {
    for (const auto& child : ui::items(tk.call({"winfo", "children", parent}))) {
        const std::string path = child.text();
        if (tk.call_text({"winfo", "class", path}) == "TButton" && tk.call_text({path, "cget", "-text"}) == text &&
            tk.call_text({"winfo", "ismapped", path}) == "1" && tk.call_text({path, "cget", "-state"}) == "normal")
            return path;
        if (auto found = find_button(tk, text, path); !found.empty()) return found;
    }
    return "";
}

// The controls of the toplevel `top` a person can use now: shown, and not disabled (a
// read-only text or a table counts), other toplevels left out.
inline std::vector<std::string> controls_of(ui::Tk& tk, const std::string& top) {
    std::vector<std::string> found, todo{top};
    while (!todo.empty()) {
        const std::string w = todo.back();
        todo.pop_back();
        for (const auto& child : ui::items(tk.call({"winfo", "children", w}))) {
            const std::string path = child.text();
            const std::string kind = tk.call_text({"winfo", "class", path});
            if (kind == "Toplevel") continue;
            todo.push_back(path);
            const bool control = kind == "TButton" || kind == "TCheckbutton" || kind == "TCombobox" || kind == "Text" ||
                                 kind == "Treeview" || kind == "TEntry";
            if (!control || tk.call_text({"winfo", "viewable", path}) != "1") continue;
            if (kind != "Text" && kind != "Treeview" && tk.call_text({path, "instate", "disabled"}) == "1") continue;
            found.push_back(path);
        }
    }
    return found;
}

// Presses Tab from where `top` keeps its keyboard until every control has had it (or a lap
// is done); returns the controls never reached, and a word for each step that left `top`.
inline std::vector<std::string> unreached_by_tab(ui::Tk& tk, const std::string& top) {
    std::vector<std::string> missing = controls_of(tk, top);
    std::string at = tk.call_text({"focus", "-lastfor", top});
    for (int step = 0; step < 60 && !missing.empty(); ++step) {
        std::erase(missing, at);
        if (tk.call_text({"winfo", "toplevel", at}) != top) return {"Tab left the window at " + at};
        tk.call({"focus", "-force", at});
        tk.call({"event", "generate", at, "<KeyPress>", "-keysym", "Tab"});
        tk.call({"update"});
        at = tk.call_text({"focus"});
        if (at.empty()) return {"the keyboard went nowhere"};
    }
    return missing;
}

}  // namespace kestrune::gui_test
