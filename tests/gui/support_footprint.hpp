// What a window or dialog could leave behind in the interpreter, counted over every namespace.
#pragma once

#include <cstddef>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ui/tk.hpp"

namespace kestrune::gui_test {

// Takes a snapshot of counts from a Tcl interpreter, so that two snapshots can be compared whole
// with == and printed when they differ. Each count but one is the length of a list Tcl returns,
// and commands and variables are summed by a walk down the namespaces. Only numbers are kept, so
// one item removed and another added cancel out.
struct Footprint {
    std::size_t global_commands = 0, commands = 0, global_vars = 0, vars = 0, traces = 0, windows = 0, timers = 0,
                scripted_timers = 0, images = 0, fonts = 0;
    bool operator==(const Footprint&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Footprint& f) {
    return out << "commands " << f.commands << " (global " << f.global_commands << "), vars " << f.vars << " (global "
               << f.global_vars << ", traces on them " << f.traces << "), windows " << f.windows << ", timers "
               << f.timers << "+" << f.scripted_timers << ", images " << f.images << ", fonts " << f.fonts;
}

inline std::size_t count_items(ui::Tk& tk, const std::vector<ui::Arg>& words) {
    return ui::items(tk.call(words)).size();
}

inline void count_namespace(ui::Tk& tk, const std::string& ns, Footprint& f) {
    f.commands += count_items(tk, {"info", "commands", ns + "::*"});
    f.vars += count_items(tk, {"info", "vars", ns + "::*"});
    // Tcl returns children fully qualified, so a child "::a" is searched with the pattern "::a::*"
    // on the next level.
    for (const auto& child : ui::items(tk.call({"namespace", "children", ns.empty() ? "::" : ns})))
        count_namespace(tk, child.text(), f);
}

inline Footprint footprint(ui::Tk& tk) {
    Footprint f;
    f.global_commands = count_items(tk, {"info", "commands"});
    f.global_vars = count_items(tk, {"info", "globals"});
    for (const auto& name : ui::items(tk.call({"info", "globals"})))
        f.traces += count_items(tk, {"trace", "info", "variable", "::" + name.text()});
    // The empty name makes the first pattern "::*", the global namespace; the walk adds to f,
    // whose totals start at zero.
    count_namespace(tk, "", f);
    // Direct children of the root only: a button inside a dialog adds nothing here.
    f.windows = count_items(tk, {"winfo", "children", "."});
    f.timers = tk.pending_timers();
    f.scripted_timers = count_items(tk, {"after", "info"});
    f.images = count_items(tk, {"image", "names"});
    f.fonts = count_items(tk, {"font", "names"});
    return f;
}

// The last part of the path of every window under `top`.
inline std::multiset<std::string> window_names(ui::Tk& tk, const std::string& top) {
    std::multiset<std::string> names;
    for (const auto& child : ui::items(tk.call({"winfo", "children", top}))) {
        const std::string path = child.text();
        names.insert(path.substr(path.rfind('.') + 1));
        // A multiset keeps repeats, so ".a.ok" and ".b.ok" give "ok" twice.
        names.merge(window_names(tk, path));
    }
    return names;
}

}  // namespace kestrune::gui_test
