// The main window over the fake connection, as the GUI tests start it, and its teardown.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support_fake_connection.hpp"
#include "support_pump.hpp"
#include "ui/tk.hpp"
#include "ui/window.hpp"

namespace kestrune::gui_test {

// A part of the window (a dialog, the update card) to run its own commands on, as its buttons
// run them. The window hands out only a view to read; a test that drives a part takes it here.
template <class Part>
Part& drive(const Part* part) {
    return const_cast<Part&>(*part);
}

class WindowFixture : public testing::Test {
protected:
    ui::Tk tk;
    FakeConnection connection;
    std::unique_ptr<ui::Window> window;
    // What makes the Windows family's tray icon; this system's own (none) unless a test says.
    platform::TrayFactory tray_factory = platform::create_tray_icon;

    // Built withdrawn and then shown, so that the first picture is the finished one.
    void open_window(bool mac = true, const std::string& version = "开发版") {
        tk.call({"wm", "withdraw", "."});
        window = std::make_unique<ui::Window>(tk, connection.ports(), version, mac, tray_factory);
        tk.call({"wm", "deiconify", "."});
    }

    // Lets every held action, self-test and update step of the fake go on and waits for the
    // window to be idle and the fake's workers to end, so that none outlives the fixture. A
    // test's own gates are let go by its TearDown before it calls this one.
    void TearDown() override {
        connection.speed_gate.set();
        const auto actions = {&connection.connecting, &connection.disconnecting, &connection.logging_out,
                              &connection.checking_guard};
        for (auto* action : actions) action->gate.set();
        connection.figures->usage_gate.set();
        if (window) {
            pump_until(tk, [&] {
                return !window->view().state().busy && connection.self_tests_running == 0 &&
                       connection.update_workers_running == 0;
            });
            // A closing window restores the system proxy on a worker once no action runs; that
            // worker must not outlive the fake either. The closing sequence ends with the root.
            if (window->view().state().closing) pump_until(tk, [&] { return !tk.root_exists(); });
        }
        // An action that outlived its window (a close that gave up on it) must not outlive the
        // fake it calls.
        for (auto* action : actions) pump_until(tk, [&] { return action->returned == action->calls; });
        window.reset();  // waits for the picker's workers
    }

    // Closes the dialog of `kind` when it is open, as the window manager closes it.
    void close_dialog(ui::DialogKind kind) {
        const ui::Dialog* dialog = window ? window->view().dialog(kind) : nullptr;
        if (dialog && dialog->is_open()) tk.call({"destroy", dialog->path()});
    }

    std::string cget(const std::string& widget, const char* option) { return tk.call_text({widget, "cget", option}); }
    bool exists(const std::string& path) { return tk.call_text({"winfo", "exists", path}) == "1"; }
    // Answers the next message box over `parent` once it shows; its title and text land in `seen`.
    void answer_box(const std::string& parent, std::string* seen) {
        const std::string box = (parent == "." ? "" : parent) + ".__tk__messagebox";
        tk.after(20, [this, box, parent, seen] {
            if (!exists(box)) return answer_box(parent, seen);
            *seen = tk.call_text({"wm", "title", box}) + " / " + tk.call_text({box + ".msg", "cget", "-text"});
            tk.call({box + ".ok", "invoke"});
        });
    }
};

}  // namespace kestrune::gui_test
