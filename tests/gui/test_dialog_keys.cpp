// The dialogs from the keyboard: where the focus starts, Escape, Return, Tab in the rules
// fields, select-all in every text field, and the picker's Return and double click.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/guard_handle.hpp"
#include "core/nodes.hpp"
#include "core/routing.hpp"
#include "support_pump.hpp"
#include "support_window.hpp"
#include "ui/diagnostics_dialog.hpp"
#include "ui/node_dialog.hpp"
#include "ui/rules_dialog.hpp"
#include "ui/tk.hpp"
#include "ui/traffic_dialog.hpp"
#include "ui/widgets.hpp"
#include "ui/window.hpp"

using namespace std::chrono_literals;
using kestrune::Routing;
using kestrune::gui_test::pump_for;
using kestrune::gui_test::pump_until;
using kestrune::ui::DiagnosticsDialog;
using kestrune::ui::DialogKind;
using kestrune::ui::NodeDialog;
using kestrune::ui::RulesDialog;
using kestrune::ui::Tk;
using kestrune::ui::TrafficDialog;

namespace {

// The id is 64 copies of `digit`, and the tests name rows by it: node('b', ...) is found again as
// std::string(64, 'b'). The endpoint and link are the same for each node, so only id and label
// tell them apart.
kestrune::Node node(char digit, std::string label) {
    return kestrune::Node{std::string(64, digit), std::move(label), "203.0.113.1:443", "vless://x@203.0.113.1:443"};
}

// Each test runs twice: the parameter is true for the mac family of key bindings and false for the
// windows one. It goes to open_window() and picks the modifier for select-all and copy.
class DialogKeys : public kestrune::gui_test::WindowFixture, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        connection.set_nodes({node('a', "东京 01"), node('b', "香港 02"), node('c', "新加坡 03")});
        // Set before the window opens, because the window connects by itself. The failed attempt
        // leaves the client idle, so that a later choice in the picker is not refused as coming
        // during a connection.
        connection.connecting.fail = [] { throw kestrune::ClientError("probe_failed"); };
        open_window(GetParam());
        // The call count alone would already hold while the attempt is still running, so the wait
        // also asks for the busy state to end.
        ASSERT_TRUE(pump_until(tk, [&] { return connection.connecting.calls == 1 && !window->view().state().busy; }));
        connection.connecting.fail = nullptr;
    }

    // The path of the widget with the keyboard, or an empty string when the application has none.
    // The update comes first so that focus changes still queued are counted.
    std::string focus() {
        tk.call({"update"});
        return tk.call_text({"focus"});
    }
    // A key pressed in `widget`, which has the keyboard, as a person would press it.
    void press(const std::string& widget, const char* keysym, const char* modifier = nullptr) {
        tk.call({"update"});
        // Tk hands key events to the window that has the focus, whatever window they are generated
        // for. -force takes the focus even when another application is active, as on a shared test
        // machine.
        tk.call({"focus", "-force", widget});
        // With "Control" and the keysym "a" this generates <Control-KeyPress> for the letter a;
        // without a modifier it is a plain <KeyPress>.
        const std::string event = modifier ? std::string("<") + modifier + "-KeyPress>" : std::string("<KeyPress>");
        tk.call({"event", "generate", widget, event, "-keysym", keysym});
        pump_for(tk, 30ms);
    }
    // A text widget keeps a newline of its own at the end. "end-1c" leaves it out, so a field
    // holding one line reads as "example.org", and any newline in the result was really put there.
    std::string text_of(const std::string& text) { return tk.call_text({text, "get", "1.0", "end-1c"}); }
    std::string selected_text(const std::string& text) {
        // The index sel.first is an error when nothing is selected, so the tag's ranges are asked
        // for first and no selection reads as an empty string.
        if (tk.call_text({text, "tag", "ranges", "sel"}).empty()) return "";
        return tk.call_text({text, "get", "sel.first", "sel.last"});
    }
    const char* select_all_modifier() const { return GetParam() ? "Command" : "Control"; }
};

}  // namespace

TEST_P(DialogKeys, EachDialogOpensWithTheKeyboardOnItsFirstUsefulWidgetAndEscapeClosesIt) {
    // The widget each dialog gives the keyboard to: a new dialog must say which here.
    const auto first_widget = [&](DialogKind kind) -> std::string {
        switch (kind) {
            case DialogKind::traffic:
                return window->view().dialog<TrafficDialog>(kind)->log->filter_box;
            case DialogKind::diagnostics:
                return window->view().dialog<DiagnosticsDialog>(kind)->copy_widget();
            case DialogKind::nodes:
                return window->view().dialog<NodeDialog>(kind)->table;
            case DialogKind::rules:
                return window->view().dialog<RulesDialog>(kind)->direct_text;
        }
        return {};
    };
    for (const auto& entry : kestrune::ui::DIALOGS) {
        SCOPED_TRACE(std::string(entry.name));
        window->open_dialog(entry.kind);
        // Copied before the key is pressed, so the check after Escape asks about the toplevel
        // opened in this round.
        const std::string top = window->view().dialog(entry.kind)->path();
        ASSERT_TRUE(exists(top));
        pump_for(tk, 100ms);
        const std::string first = first_widget(entry.kind);
        EXPECT_EQ(focus(), first);
        press(first, "Escape");
        EXPECT_FALSE(exists(top)) << "Escape closes the dialog";
    }
}

TEST_P(DialogKeys, ReturnPressesTheFocusedButton) {
    window->open_dialog(DialogKind::diagnostics);
    const std::string copy = window->view().dialog<DiagnosticsDialog>(DialogKind::diagnostics)->copy_widget();
    press(copy, "Return");
    EXPECT_EQ(tk.get_var(window->view().dialog<DiagnosticsDialog>(DialogKind::diagnostics)->feedback()),
              "已复制诊断结果");

    // In the picker, on the test button, Return starts the test rather than taking the node.
    connection.speed_gate.set();
    window->open_dialog(DialogKind::nodes);
    pump_for(tk, 250ms);
    press(window->view().dialog<NodeDialog>(DialogKind::nodes)->test_button, "Return");
    // Three is the size of the catalogue from SetUp(): the run went through the whole list. The
    // count of selections staying at 0 then shows that Return did not also act as a choice of the
    // row.
    EXPECT_TRUE(pump_until(tk, [&] { return connection.speed_tests_done == 3; }));
    EXPECT_EQ(connection.node_selections, 0);
}

TEST_P(DialogKeys, ReturnPressesTheFocusedButtonOfTheMainWindow) {
    std::string diagnose;
    // The button is found by its caption: `winfo parent` of the sign-out button gives their frame
    // and `winfo children` its widgets. Each of these has to know -text, since cget raises an
    // error for an option a widget lacks.
    for (const auto& button : kestrune::ui::items(
             tk.call({"winfo", "children", tk.call_text({"winfo", "parent", window->view().dashboard().signout})})))
        if (tk.call_text({button.text(), "cget", "-text"}) == "一键诊断") diagnose = button.text();
    ASSERT_FALSE(diagnose.empty());
    press(diagnose, "Return");
    // Asserted rather than expected, because the next line dereferences the pointer.
    ASSERT_NE(window->view().dialog<DiagnosticsDialog>(DialogKind::diagnostics), nullptr);
    EXPECT_TRUE(exists(window->view().dialog<DiagnosticsDialog>(DialogKind::diagnostics)->path()));
}

TEST_P(DialogKeys, ReturnAndADoubleClickOnANodeRowTakeThatNode) {
    window->open_dialog(DialogKind::nodes);
    pump_for(tk, 250ms);
    const std::string table = window->view().dialog<NodeDialog>(DialogKind::nodes)->table;
    // This is the table's own focus item, not the window with the keyboard. Arrow keys move from
    // it, so Down from 'a' has to land on 'b'.
    EXPECT_EQ(tk.call_text({table, "focus"}), std::string(64, 'a')) << "the keyboard starts on the selected row";
    press(table, "Down");
    EXPECT_EQ(tk.call_text({table, "selection"}), std::string(64, 'b'));
    press(table, "Return");
    EXPECT_EQ(connection.preferred_node(), std::string(64, 'b'));
    EXPECT_FALSE(exists(window->view().dialog<NodeDialog>(DialogKind::nodes)->path()))
        << "the picker closes on a choice taken";
    // The choice started a connection. While it runs the picker would refuse the next choice with
    // a message box, so the second half waits for it to end.
    ASSERT_TRUE(pump_until(tk, [&] { return !window->view().state().busy; }));

    window->open_dialog(DialogKind::nodes);
    pump_for(tk, 250ms);
    const std::string again = window->view().dialog<NodeDialog>(DialogKind::nodes)->table;
    tk.call({"update"});
    // bbox gives x, y, width and height, but an empty list for a row that is not in view, hence
    // the check for four items before they are read. The update before it has the table laid out.
    const auto cell = kestrune::ui::items(tk.call({again, "bbox", std::string(64, 'c'), "name"}));
    ASSERT_EQ(cell.size(), 4u);
    const int x = std::stoi(cell[0].text()) + 5, y = std::stoi(cell[1].text()) + 5;
    // Two clicks in a row, as the toolkit counts a double click.
    for (int click = 0; click < 2; ++click) {
        tk.call({"event", "generate", again, "<ButtonPress-1>", "-x", x, "-y", y});
        // The second press may already take the node and destroy the table, and an event sent to a
        // widget that is gone is an error.
        if (exists(again)) tk.call({"event", "generate", again, "<ButtonRelease-1>", "-x", x, "-y", y});
    }
    pump_for(tk, 50ms);
    EXPECT_EQ(connection.preferred_node(), std::string(64, 'c'));
    EXPECT_FALSE(exists(again));
}

TEST_P(DialogKeys, RulesFieldsTakeTabAsAMoveAndReturnAsALine) {
    // Set before the opening, so that the dialog fills its fields from it: the first list goes to
    // the direct field and the second to the block field.
    connection.set_routing(Routing("global", {"example.org"}, {"ads.example"}));
    window->open_dialog(DialogKind::rules);
    // The reference is still used after the save has closed the dialog, to ask for its path, so
    // the object has to outlive its widgets.
    auto& rules = *window->view().dialog<RulesDialog>(DialogKind::rules);
    press(rules.direct_text, "Tab");
    EXPECT_EQ(focus(), rules.block_text);
    EXPECT_EQ(text_of(rules.direct_text), "example.org") << "no tab typed";
    // Shift makes Tab go backwards. Each press() first puts the keyboard on the widget it names,
    // so the three moves do not depend on one another.
    press(rules.block_text, "Tab", "Shift");
    EXPECT_EQ(focus(), rules.direct_text);
    EXPECT_EQ(text_of(rules.block_text), "ads.example");
    press(rules.block_text, "Tab");
    EXPECT_EQ(focus(), rules.save_button);

    // Return in a field is a new line; the dialog stays.
    tk.call({rules.direct_text, "mark", "set", "insert", "end"});
    press(rules.direct_text, "Return");
    // The newline here is the typed one, as text_of() has dropped the widget's own.
    EXPECT_EQ(text_of(rules.direct_text), "example.org\n");
    EXPECT_TRUE(exists(rules.path()));
    EXPECT_EQ(connection.routing_saves, 0);
    // On the button it saves.
    press(rules.save_button, "Return");
    EXPECT_EQ(connection.routing_saves, 1);
    EXPECT_FALSE(exists(rules.path()));
}

TEST_P(DialogKeys, SelectAllInEveryTextField) {
    connection.set_routing(Routing("global", {"example.org", "intranet.example"}, {}));
    window->open_dialog(DialogKind::rules);
    const std::string direct = window->view().dialog<RulesDialog>(DialogKind::rules)->direct_text;
    press(direct, "a", select_all_modifier());
    EXPECT_EQ(selected_text(direct), "example.org\nintranet.example");
    EXPECT_EQ(text_of(direct), "example.org\nintranet.example") << "the key typed nothing";
    close_dialog(DialogKind::rules);

    window->open_dialog(DialogKind::traffic);
    const std::string filter = window->view().dialog<TrafficDialog>(DialogKind::traffic)->log->filter_box;
    tk.call({filter, "insert", "end", "proxy"});
    // The cursor is put inside the five letters of "proxy", so a selection reaching only from the
    // cursor to an end would show as 0 to 2 or 2 to 5, not as 0 to 5.
    tk.call({filter, "icursor", 2});
    press(filter, "a", select_all_modifier());
    // Asked before the two indices, which raise an error in an entry without a selection. sel.last
    // is the position just after the last selected letter, hence 5.
    EXPECT_EQ(tk.call_text({filter, "selection", "present"}), "1");
    EXPECT_EQ(tk.call_text({filter, "index", "sel.first"}), "0");
    EXPECT_EQ(tk.call_text({filter, "index", "sel.last"}), "5");
    // Escape first empties the filter, and only then closes the dialog.
    press(filter, "Escape");
    EXPECT_EQ(tk.get_var(window->view().dialog<TrafficDialog>(DialogKind::traffic)->log->keyword), "");
    EXPECT_TRUE(exists(window->view().dialog<TrafficDialog>(DialogKind::traffic)->path()));
    press(filter, "Escape");
    EXPECT_FALSE(exists(window->view().dialog<TrafficDialog>(DialogKind::traffic)->path()));
}

// The report and the log are read-only texts the keyboard still reaches: Tab lands on them, the
// arrow and page keys scroll them, select-all and the copy keys work, and nothing can be typed.
TEST_P(DialogKeys, ReadOnlyTextsTakeTheKeyboardAndStayReadOnly) {
    // Enough lines for the log to scroll. The seconds run from 10 to 59 and start over, so entry
    // 49 has 59 and entry 50 has 10 again, always two digits.
    for (int i = 0; i < 200; ++i)
        connection.access_log().append({"2024/05/01 08:30:" + std::to_string(10 + i % 50) + ".000000", "proxy",
                                        "host" + std::to_string(i) + ".example.com:443"});
    struct Case {
        const char* name;
        std::function<void()> open;
        // A function rather than a path, because the widget has a path only once `open` has run.
        std::function<std::string()> text;
    };
    const std::vector<Case> cases = {
        {"diagnostics", [&] { window->open_dialog(DialogKind::diagnostics); },
         [&] { return window->view().dialog<DiagnosticsDialog>(DialogKind::diagnostics)->text_widget(); }},
        {"traffic", [&] { window->open_dialog(DialogKind::traffic); },
         [&] { return window->view().dialog<TrafficDialog>(DialogKind::traffic)->log->text; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.open();
        // Time for the report or the log to be filled in. The text has to have settled by the time
        // it is read into `before`, since later checks expect it unchanged.
        pump_for(tk, 800ms);
        const std::string text = c.text();
        const std::string top = tk.call_text({"winfo", "toplevel", text});
        // Small enough that the text scrolls.
        const auto least = kestrune::ui::items(tk.call({"wm", "minsize", top}));
        // The minimum size comes as two numbers, and a geometry wants them joined: "420 280"
        // becomes "420x280".
        tk.call({"wm", "geometry", top, least[0].text() + "x" + least[1].text()});
        pump_for(tk, 200ms);
        // Tab, from where the dialog put the keyboard, reaches the text.
        std::string at = tk.call_text({"focus", "-lastfor", top});
        bool reached = false;
        // Tab goes round in a circle, so a text it never lands on would keep the loop running for
        // ever without the limit of 20 steps.
        for (int step = 0; step < 20 && !reached; ++step) {
            press(at, "Tab");
            at = focus();
            reached = at == text;
        }
        ASSERT_TRUE(reached) << "Tab never lands on the text";
        const std::string before = text_of(text);
        // yview gives two fractions, the top and the bottom of what is visible. The first is "0.0"
        // when the view is at the very start.
        const auto top_line = [&] { return kestrune::ui::items(tk.call({text, "yview"}))[0].text(); };
        tk.call({text, "yview", "moveto", 0});
        press(text, "Next");
        EXPECT_NE(top_line(), "0.0") << "Page Down scrolls";
        const std::string paged = top_line();
        press(text, "Up");
        EXPECT_NE(top_line(), paged) << "Up scrolls";
        press(text, "Home");
        EXPECT_EQ(top_line(), "0.0");
        press(text, "a", select_all_modifier());
        EXPECT_EQ(selected_text(text), before);
        // Emptied so that text left there earlier cannot pass for a copy; reading an empty
        // clipboard is an error, not an empty string.
        tk.call({"clipboard", "clear"});
        press(text, "c", GetParam() ? "Command" : "Control");
        tk.call({"event", "generate", text, "<<Copy>>"});
        EXPECT_EQ(tk.call_text({"clipboard", "get"}), before);
        // The whole text is still selected here, so in an editable widget either key would wipe
        // all of it, and the comparison below would show it.
        press(text, "x");
        press(text, "Delete");
        EXPECT_EQ(text_of(text), before) << "read-only";
        EXPECT_EQ(tk.call_text({text, "cget", "-state"}), "disabled");
        tk.call({"destroy", top});
    }
}

// Tab alone reaches every control a window shows that is not disabled, the main window's and
// each dialog's, and stays inside that window.
TEST_P(DialogKeys, TabReachesEveryControl) {
    const auto walk = [&](const std::string& top) {
        pump_for(tk, 300ms);
        tk.call({"update"});
        // An empty list of controls would have none missing and pass the check below without
        // testing a thing.
        EXPECT_GE(kestrune::gui_test::controls_of(tk, top).size(), 2u);
        const auto missing = kestrune::gui_test::unreached_by_tab(tk, top);
        EXPECT_TRUE(missing.empty()) << testing::PrintToString(missing);
    };
    {
        SCOPED_TRACE("main");
        walk(".");
    }
    for (const auto& entry : kestrune::ui::DIALOGS) {
        SCOPED_TRACE(std::string(entry.name));
        window->open_dialog(entry.kind);
        const std::string top = window->view().dialog(entry.kind)->path();
        walk(top);
        tk.call({"destroy", top});
    }
}

INSTANTIATE_TEST_SUITE_P(Families, DialogKeys, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "mac" : "windows"; });
