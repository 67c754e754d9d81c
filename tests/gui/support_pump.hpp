// Pumping the real Tk event loop from a test.
#pragma once

#include <tcl.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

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

}  // namespace kestrune::gui_test
