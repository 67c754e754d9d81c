// A session through every dialog of the Windows client, over the GUI tests' fake connection:
// each dialog opened, drawn and worked the way a person works it (focus moved with the keys,
// words selected, menus and lists opened, wheels turned), then closed, and the window closed as
// the tray's exit closes it. The installer test runs it from an installed folder, beside the
// packed toolkit scripts, under Wine's file trace: what it opens is what a release must pack.
// Exit status 0 when the session ran to its end; 1, with the toolkit's error, when it did not.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support_fake_connection.hpp"
#include "support_pump.hpp"
#include "ui/tk.hpp"
#include "ui/window.hpp"

namespace {

using namespace std::chrono_literals;
using kestrune::gui_test::pump_for;
using kestrune::gui_test::pump_until;
using kestrune::ui::Tk;

// What a person does in a window and its children, widget by widget. (Menus on Windows are the
// system's own, which loads no script, and would hold the session in their modal loop.)
void work(Tk& tk, const std::string& path) {
    const std::string kind = tk.call_text({"winfo", "class", path});
    const auto send = [&](std::initializer_list<std::string> words) {
        std::vector<kestrune::ui::Arg> args = {"event", "generate", path};
        for (const auto& w : words) args.emplace_back(w);
        tk.call(args);
    };
    if (tk.call_text({"winfo", "ismapped", path}) == "1") {
        send({"<Enter>", "-x", "2", "-y", "2"});
        send({"<Motion>", "-x", "2", "-y", "2"});
        send({"<Leave>"});
        tk.call({"focus", "-force", path});
        send({"<Tab>"});
        send({"<Shift-Tab>"});
        if (kind == "TEntry" || kind == "Entry" || kind == "Text" || kind == "TCombobox") {
            send({"<ButtonPress-1>", "-x", "4", "-y", "4"});
            send({"<ButtonRelease-1>", "-x", "4", "-y", "4"});
            send({"<Control-Left>"});
            send({"<Control-Right>"});
            send({"<<Copy>>"});
        }
        if (kind == "Treeview" || kind == "Text" || kind == "Listbox" || kind == "TScrollbar" || kind == "Canvas")
            send({"<MouseWheel>", "-delta", "-120"});
        if (kind == "TCombobox") {
            tk.call({"ttk::combobox::Post", path});
            pump_for(tk, 50ms);
            tk.call({"ttk::combobox::Unpost", path});
        }
    }
    for (const auto& child : kestrune::ui::items(tk.call({"winfo", "children", path}))) work(tk, child.text());
}

}  // namespace

int main() {
    try {
        Tk tk;
        // A failure in the event loop ends the session with its text, not in a box nobody closes.
        tk.call({"proc", "::session_error", "{message options}", "puts stderr \"background error: $message\"; exit 1"});
        tk.call({"interp", "bgerror", "", "::session_error"});
        kestrune::gui_test::FakeConnection connection;
        connection.set_nodes({{std::string(64, 'a'), "东京 01", "203.0.113.1:443", "vless://x@203.0.113.1:443"},
                              {std::string(64, 'b'), "巴黎 02 😀", "203.0.113.2:443", "vless://x@203.0.113.2:443"}});
        tk.call({"wm", "withdraw", "."});
        kestrune::ui::Window window(tk, connection.ports(), "1.0.0", false);
        tk.call({"wm", "deiconify", "."});
        if (!pump_until(
                tk, [&] { return window.view().state().connected && !window.view().state().busy; }, 10s))
            throw std::runtime_error("the window did not connect to its fake");
        work(tk, ".");
        for (const auto& entry : kestrune::ui::DIALOGS) {
            window.open_dialog(entry.kind);
            const std::string top = window.view().dialog(entry.kind)->path();
            pump_for(tk, 300ms);
            tk.call({"update"});
            work(tk, top);
            pump_for(tk, 100ms);
            tk.call({"destroy", top});
            pump_until(tk, [&] { return connection.self_tests_running == 0; });
        }
        window.close();
        pump_until(
            tk, [&] { return !tk.root_exists(); }, 20s);
        connection.speed_gate.set();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "toolkit session: %s\n", error.what());
        return 1;
    }
}
