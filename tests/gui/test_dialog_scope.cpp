// Dialogs built from the shared widgets inside a scope: whatever way a dialog goes, its
// commands, variables and timers go with it, so opening it again and again costs nothing.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "support_footprint.hpp"
#include "support_pump.hpp"
#include "ui/dialog_scope.hpp"
#include "ui/tk.hpp"
#include "ui/widgets.hpp"

using namespace std::chrono_literals;
using kestrune::gui_test::count_items;
using kestrune::gui_test::Footprint;
using kestrune::gui_test::footprint;
using kestrune::gui_test::pump_for;
using kestrune::gui_test::pump_until;
using kestrune::ui::DialogScope;
using kestrune::ui::Tk;

namespace ui = kestrune::ui;

namespace {

// A dialog shaped like the real ones: a caption variable, a scrolled text, a table, a check
// box, a close button that destroys the dialog from inside its own command, and a drain timer.
class ProbeDialog {
public:
    explicit ProbeDialog(Tk& tk) : tk(tk), scope(tk) {}

    void open_or_raise() {
        if (scope.is_open()) return scope.raise();
        const std::string top = scope.open({"", "流量与日志", 480, 320, 420, 280, "."}, [this] { ++closed; });
        caption = scope.variable("已打开");
        ui::pack(tk, ui::make(tk, "ttk::label", top, {"-textvariable", caption}), {"-anchor", "w"});
        const auto log = ui::scrolled_text(tk, top, {"-height", 4}, true);
        ui::pack(tk, log.frame, {"-fill", "both", "-expand", 1});
        tk.call({log.text, "insert", "end", "127.0.0.1:443 {[exec rm]} 😀\n"});
        const auto table = ui::tree_view(tk, top, {{"node", "节点", 160}, {"delay", "延迟", 70, "e", false}}, 3);
        ui::pack(tk, table.frame, {"-fill", "x"});
        tk.call({table.tree, "insert", "", "end", "-values", ui::list({"香港 01", "35 ms"})});
        ui::pack(tk, ui::make(tk, "ttk::checkbutton", top, {"-text", "自动滚动", "-variable", scope.variable(1)}));
        close_button =
            ui::make(tk, "ttk::button", top, {"-text", "关闭", "-command", scope.callback([this] { scope.close(); })});
        ui::pack(tk, close_button);
        drain();
    }

    void drain() {
        ++drains;
        scope.later(20, [this] { drain(); });
    }

    Tk& tk;
    DialogScope scope;
    std::string caption, close_button;
    int closed = 0, drains = 0;
};

}  // namespace

TEST(DialogScope, OpeningAndClosingAThousandTimesLeavesNothingBehind) {
    Tk tk;
    ProbeDialog dialog(tk);
    // The first opening loads the toolkit's own widget scripts; that is not the dialog's growth.
    dialog.open_or_raise();
    tk.call({"update"});
    dialog.scope.close();
    const Footprint before = footprint(tk);

    // The three ways a dialog goes: its own button, the window manager (a plain destroy of the
    // toplevel), and its owner.
    for (int i = 0; i < 1000; ++i) {
        dialog.open_or_raise();
        if (i % 50 == 0) pump_for(tk, 30ms);  // let drain timers fire now and then
        switch (i % 3) {
            case 0:
                tk.call({dialog.close_button, "invoke"});
                break;
            case 1:
                tk.call({"destroy", dialog.scope.path()});
                break;
            default:
                dialog.scope.close();
                break;
        }
        ASSERT_FALSE(dialog.scope.is_open());
    }
    tk.call({"update"});
    const Footprint after = footprint(tk);
    std::cout << "before: " << before << "\nafter 1000 cycles: " << after << "\n";
    EXPECT_EQ(after, before);
    EXPECT_EQ(dialog.closed, 1001) << "on_closed runs once per opening";
}

TEST(DialogScope, OnlyTheToplevelItselfEndsTheDialog) {
    Tk tk;
    ProbeDialog dialog(tk);
    dialog.open_or_raise();
    const std::string top = dialog.scope.path();
    // A child's <Destroy> reaches the toplevel's bindings too.
    tk.call({"destroy", dialog.close_button});
    EXPECT_TRUE(dialog.scope.is_open());
    EXPECT_EQ(tk.get_var(dialog.caption), "已打开");
    EXPECT_EQ(dialog.closed, 0);

    dialog.open_or_raise();  // raises the open one
    EXPECT_EQ(dialog.scope.path(), top);
    EXPECT_EQ(count_items(tk, {"winfo", "children", "."}), 1u);
    EXPECT_EQ(tk.call_text({"wm", "title", top}), "流量与日志");
    EXPECT_EQ(tk.call_text({"wm", "minsize", top}), "420 280");
    EXPECT_EQ(tk.call_text({"wm", "transient", top}), ".");
}

TEST(DialogScope, TimersDieWithTheDialog) {
    Tk tk;
    ProbeDialog dialog(tk);
    dialog.open_or_raise();
    ASSERT_TRUE(pump_until(tk, [&] { return dialog.drains >= 3; }));
    dialog.scope.close();
    const int drains = dialog.drains;
    pump_for(tk, 100ms);
    EXPECT_EQ(drains, dialog.drains);
    EXPECT_EQ(tk.pending_timers(), 0u);
}

TEST(DialogScope, AnOwnerThatGoesTakesItsOpenDialogAlong) {
    Tk tk;
    std::string caption;
    {
        ProbeDialog dialog(tk);
        dialog.open_or_raise();
        caption = dialog.caption;
    }
    EXPECT_EQ(count_items(tk, {"winfo", "children", "."}), 0u);
    EXPECT_THROW(tk.get_var(caption), ui::TclError);
    EXPECT_EQ(tk.pending_timers(), 0u);
    pump_for(tk, 50ms);  // no timer fires into the gone owner
}

TEST(Widgets, ScrollBarsFollowTheirViews) {
    Tk tk;
    const auto log = ui::scrolled_text(tk, ".", {"-height", 3, "-width", 10}, true);
    ui::pack(tk, log.frame);
    EXPECT_EQ(tk.call_text({log.text, "cget", "-wrap"}), "none");
    for (int i = 0; i < 50; ++i) tk.call({log.text, "insert", "end", std::string(40, 'x') + "\n"});
    tk.call({"update"});
    tk.call({log.text, "yview", "moveto", 1.0});
    tk.call({log.text, "xview", "moveto", 1.0});
    tk.call({"update"});
    EXPECT_EQ(tk.call_text({"lindex", tk.call({log.yscroll, "get"}), 1}), "1.0");
    EXPECT_EQ(tk.call_text({"lindex", tk.call({log.xscroll, "get"}), 1}), "1.0");

    const auto plain = ui::scrolled_text(tk, ".");
    EXPECT_TRUE(plain.xscroll.empty());

    const auto table = ui::tree_view(tk, ".", {{"node", "节点", 160}, {"delay", "延迟", 70, "e", false}}, 3);
    EXPECT_EQ(tk.call_text({table.tree, "cget", "-columns"}), "node delay");
    EXPECT_EQ(tk.call_text({table.tree, "heading", "delay", "-text"}), "延迟");
    EXPECT_EQ(tk.call_text({table.tree, "column", "delay", "-anchor"}), "e");
    EXPECT_EQ(tk.call_text({table.tree, "column", "delay", "-stretch"}), "0");
    EXPECT_EQ(tk.call_text({table.tree, "cget", "-yscrollcommand"}), table.yscroll + " set");
}
