// The window's dialogs, opened and closed again and again: each leaves nothing of its own behind
// in the interpreter (commands, variables, traces on the window's variables, timers, images,
// fonts), and each opening names its widgets as the one before did, since the toolkit keeps every
// distinct window name it has seen for the life of the process.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "core/nodes.hpp"
#include "support_footprint.hpp"
#include "support_pump.hpp"
#include "support_window.hpp"
#include "ui/diagnostics_dialog.hpp"
#include "ui/node_dialog.hpp"
#include "ui/rules_dialog.hpp"
#include "ui/traffic_dialog.hpp"
#include "ui/window.hpp"

using namespace std::chrono_literals;
using kestrune::gui_test::footprint;
using kestrune::gui_test::Footprint;
using kestrune::gui_test::pump_for;
using kestrune::gui_test::pump_until;
using kestrune::gui_test::window_names;
using kestrune::ui::DiagnosticsDialog;
using kestrune::ui::DialogKind;
using kestrune::ui::NodeDialog;
using kestrune::ui::RulesDialog;
using kestrune::ui::TrafficDialog;

namespace {

class DialogFootprint : public kestrune::gui_test::WindowFixture {};

}  // namespace

TEST_F(DialogFootprint, EachDialogLeavesNothingBehindAndIsBuiltUnderTheSameNamesEachTime) {
    // A label whose emoji only a fallback font has, as the service may send.
    connection.set_nodes({{std::string(64, 'a'), "东京 01", "203.0.113.1:443", "vless://x@203.0.113.1:443"},
                          {std::string(64, 'b'), "巴黎 [exit 7] ${argv} {a \"b\"} \\; 😀", "203.0.113.2:443",
                           "vless://x@203.0.113.2:443"}});
    open_window();
    ASSERT_TRUE(pump_until(tk, [&] { return window->view().state().connected && !window->view().state().busy; }));

    // Opened, drawn and refreshed for a while, then closed as the window manager closes it;
    // returns the names its widgets had.
    const auto cycle = [&](const kestrune::ui::DialogEntry& entry) {
        window->open_dialog(entry.kind);
        const std::string top = window->view().dialog(entry.kind)->path();
        pump_for(tk, 100ms);
        tk.call({"update"});
        const std::multiset<std::string> names = window_names(tk, top);
        tk.call({"destroy", top});
        EXPECT_TRUE(pump_until(tk, [&] { return connection.self_tests_running == 0; }));
        pump_for(tk, 30ms);
        return names;
    };
    for (const auto& entry : kestrune::ui::DIALOGS) {
        SCOPED_TRACE(std::string(entry.name));
        // The first opening loads the toolkit's scripts of its widgets: not the dialog's growth.
        cycle(entry);
        const Footprint before = footprint(tk);
        const std::multiset<std::string> first = cycle(entry);
        const std::multiset<std::string> second = cycle(entry);
        const Footprint after = footprint(tk);
        std::cout << entry.name << ": " << after << "\n";
        EXPECT_EQ(after, before);
        EXPECT_EQ(second, first) << "the second opening named its widgets anew";
        EXPECT_GT(first.size(), 5u);
    }
}
