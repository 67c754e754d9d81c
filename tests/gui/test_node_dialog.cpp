// The node picker over the real Tk: its table, the catalogue it follows, the speed test it runs on
// a worker of its own, and the choice it hands to the window.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "support_fake_connection.hpp"
#include "support_pump.hpp"
#include "support_window.hpp"
#include "ui/node_dialog.hpp"
#include "ui/node_rows.hpp"
#include "ui/tk.hpp"
#include "ui/window.hpp"

using namespace std::chrono_literals;
using kestrune::Node;
using kestrune::SpeedResult;
using kestrune::gui_test::drive;
using kestrune::gui_test::FakeConnection;
using kestrune::gui_test::pump_for;
using kestrune::gui_test::pump_until;
using kestrune::ui::DialogKind;
using kestrune::ui::items;
using kestrune::ui::NodeDialog;
using kestrune::ui::Tk;
using kestrune::ui::Window;

namespace {

// The id, 64 copies of `digit`, is also the id of the node's row in the table, which is how the
// tests find its cells, tags and selection.
Node node(char digit, std::string label, std::string endpoint) {
    return Node{std::string(64, digit), std::move(label), std::move(endpoint), "vless://secret@" + endpoint};
}

// Labels come from the service: they must show as typed, never as toolkit syntax.
const std::string TRICKY = "[exec touch /tmp/kestrune-picker] $env(HOME) {a \"b\" \\; c";
const Node TOKYO = node('a', "东京 01 😀", "203.0.113.10:443");
// The label's open brace has no partner, so it is not even a valid Tcl list. TRICKY must stay
// above this line: globals of one file are initialised in the order they are written.
const Node TRICK = node('b', TRICKY, "203.0.113.20:8443");
// A label written from right to left, and an address whose own colons and brackets must reach the
// cell unchanged.
const Node HEBREW = node('c', "שלום 03", "[2001:db8::30]:443");

// Each test starts with the window open and its automatic connect held at the gate, so the client
// is busy. A test that needs it connected calls finish_connect(); one that needs it idle makes the
// attempt fail.
class NodeDialogTest : public kestrune::gui_test::WindowFixture {
protected:
    NodeDialogTest() {
        // The automatic connect waits at its gate until a test wants it.
        connection.connecting.gate.clear();
        // Opened only after the gate is shut; otherwise the automatic connect could be over before
        // a test has looked.
        open_window();
    }

    // Looks the picker up anew at each call, so the helpers below read the one the window holds
    // now. It dereferences the pointer unchecked: a picker must have been opened before.
    const NodeDialog& picker() { return *window->view().dialog<NodeDialog>(DialogKind::nodes); }
    const NodeDialog& open_picker() {
        window->open_dialog(DialogKind::nodes);
        return picker();
    }
    // A failed assertion in here ends only this helper, and the calling test carries on.
    void finish_connect() {
        connection.connecting.gate.set();
        ASSERT_TRUE(pump_until(tk, [&] { return window->view().state().connected && !window->view().state().busy; }));
    }
    // The ids of the top-level rows, from top to bottom. As they are node ids, comparing them
    // checks both the content and the order of the table.
    std::vector<std::string> rows() {
        std::vector<std::string> ids;
        for (const auto& row : items(tk.call({picker().table, "children", ""}))) ids.push_back(row.text());
        return ids;
    }
    // The row's four cells in column order: name, endpoint, latency, speed. The tests therefore
    // read the latency at [2] and the speed at [3].
    std::vector<std::string> values(const Node& n) {
        std::vector<std::string> cells;
        for (const auto& cell : items(tk.call({picker().table, "item", n.id, "-values"}))) cells.push_back(cell.text());
        return cells;
    }
    std::string tags(const Node& n) { return tk.call_text({picker().table, "item", n.id, "-tags"}); }
    std::string notice() { return tk.get_var(picker().notice); }
    // The id of the selected row, or an empty string without one. The table's browse mode allows
    // one row at a time, so this is never a list of ids.
    std::string selected() { return tk.call_text({picker().table, "selection"}); }
};

TEST_F(NodeDialogTest, LayoutBeforeTheFirstConnection) {
    const NodeDialog& p = open_picker();
    EXPECT_EQ(tk.call_text({"wm", "title", p.dialog}), "选择节点");
    EXPECT_EQ(tk.call_text({"wm", "minsize", p.dialog}), "550 310");
    EXPECT_EQ(tk.call_text({"wm", "transient", p.dialog}), ".");
    EXPECT_EQ(tk.call_text({"grab", "current"}), "") << "the picker is not modal";

    EXPECT_EQ(cget(p.table, "-show"), "headings");
    EXPECT_EQ(cget(p.table, "-selectmode"), "browse");
    // Numbers are kept as text, since the toolkit's answers are compared as text.
    struct Column {
        const char* key;
        const char* heading;
        const char* width;
        const char* stretch;
    };
    for (const Column& c : {Column{"name", "节点", "180", "1"}, Column{"endpoint", "地址", "185", "1"},
                            Column{"latency", "响应延迟", "100", "0"}, Column{"speed", "估算下载", "105", "0"}}) {
        EXPECT_EQ(tk.call_text({p.table, "heading", c.key, "-text"}), c.heading);
        EXPECT_EQ(tk.call_text({p.table, "column", c.key, "-width"}), c.width) << c.key;
        EXPECT_EQ(tk.call_text({p.table, "column", c.key, "-minwidth"}), "80");
        EXPECT_EQ(tk.call_text({p.table, "column", c.key, "-stretch"}), c.stretch) << c.key;
    }
    EXPECT_EQ(tk.call_text({p.table, "tag", "configure", "fast", "-foreground"}), "#137457");
    EXPECT_EQ(tk.call_text({p.table, "tag", "configure", "fair", "-foreground"}), "#8c5b00");
    EXPECT_EQ(tk.call_text({p.table, "tag", "configure", "slow", "-foreground"}), "#aa342c");
    // A window's geometry is only dependable once it is on the screen.
    pump_until(tk, [&] { return tk.call_text({"winfo", "ismapped", p.dialog}) == "1"; });
    // The answer looks like 660x400+X+Y. Finding the size at position 0 leaves the place free,
    // which is up to the window manager.
    EXPECT_EQ(tk.call_text({"wm", "geometry", p.dialog}).rfind("660x400", 0), 0u);

    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(cget(p.use_button, "-state"), "disabled");
    EXPECT_EQ(cget(p.test_button, "-state"), "disabled");
    EXPECT_EQ(notice(), "连接并完成账号授权后加载节点。");
}

TEST_F(NodeDialogTest, SecondOpenRaisesTheSameDialog) {
    const std::string first = open_picker().dialog;
    const NodeDialog* same = window->view().dialog<NodeDialog>(DialogKind::nodes);
    window->open_dialog(DialogKind::nodes);
    EXPECT_EQ(window->view().dialog<NodeDialog>(DialogKind::nodes), same);
    // The main window's own widgets are children of "." as well, so only those of class Toplevel
    // are counted.
    int pickers = 0;
    for (const auto& top : items(tk.call({"winfo", "children", "."})))
        if (tk.call_text({"winfo", "class", top}) == "Toplevel") ++pickers;
    EXPECT_EQ(pickers, 1);

    // Once closed, the button opens a fresh one.
    tk.call({"destroy", first});
    window->open_dialog(DialogKind::nodes);
    EXPECT_NE(picker().dialog, first);
    EXPECT_TRUE(exists(picker().dialog));
}

TEST_F(NodeDialogTest, FollowsTheCatalogueAndShowsLabelsLiterally) {
    const NodeDialog& p = open_picker();
    connection.set_nodes({TOKYO, TRICK, HEBREW});
    ASSERT_TRUE(pump_until(
        tk, [&] { return rows().size() == 3; }, 1000ms))
        << "rebuilt at the next refresh";
    EXPECT_EQ(rows(), (std::vector<std::string>{TOKYO.id, TRICK.id, HEBREW.id}));
    // Literal in the row's text; the name cell shows its beginning, cut with "…" in the column.
    EXPECT_EQ(tk.call_text({p.table, "item", TRICK.id, "-text"}), TRICKY);
    const std::vector<std::string> trick = values(TRICK);
    ASSERT_EQ(trick.size(), 4u);
    // The ellipsis is one character but three bytes in UTF-8, so its size is taken from the
    // literal; cutting a single byte would leave a broken character and the prefix would not
    // match.
    const std::string shown = trick[0].substr(0, trick[0].size() - std::string("…").size());
    // How much of the label fits depends on the font, so the test accepts the full label or any
    // beginning of it that ends in the ellipsis.
    EXPECT_TRUE(trick[0] == TRICKY || (trick[0].ends_with("…") && std::string(TRICKY).starts_with(shown))) << trick[0];
    EXPECT_EQ((std::vector<std::string>(trick.begin() + 1, trick.end())),
              (std::vector<std::string>{"203.0.113.20:8443", "—", "—"}));
    EXPECT_EQ(values(TOKYO)[0], "东京 01 😀");
    EXPECT_EQ(values(HEBREW)[1], "[2001:db8::30]:443");
    EXPECT_EQ(selected(), TOKYO.id) << "no preference: the first row";
    EXPECT_EQ(notice(), "选择节点后会自动重连。");
    // The buttons may follow the rows a little later. The result of the wait is not used: after a
    // timeout the checks below fail and show the state the buttons were left in.
    pump_until(tk, [&] { return cget(p.use_button, "-state") == "normal"; });
    EXPECT_EQ(cget(p.use_button, "-state"), "normal");
    EXPECT_EQ(cget(p.test_button, "-state"), "normal");
    // The label's [exec touch ...] would have created this file had it been evaluated anywhere on
    // its way to the table.
    EXPECT_FALSE(std::filesystem::exists("/tmp/kestrune-picker"));

    // An equal catalogue in a new value is not new: the selection the user made stays.
    tk.call({p.table, "selection", "set", HEBREW.id});
    connection.set_nodes({TOKYO, TRICK, HEBREW});
    // Time for the picker to notice the new value. Had it rebuilt the table, the selection would
    // be back on TOKYO, the first row, as nothing is saved yet.
    pump_for(tk, 450ms);
    EXPECT_EQ(selected(), HEBREW.id);

    // A changed one is shown afresh, with the saved choice selected.
    ASSERT_TRUE(connection.select_node(TRICK.id));
    connection.set_nodes({HEBREW, TRICK});
    ASSERT_TRUE(pump_until(
        tk, [&] { return rows().size() == 2; }, 1000ms));
    // TRICK is the second row now, so this selection can only come from the saved choice and not
    // from the rule of taking the first row.
    EXPECT_EQ(selected(), TRICK.id);

    // Signed out: the catalogue empties and so does the table.
    connection.set_nodes({});
    ASSERT_TRUE(pump_until(
        tk, [&] { return rows().empty(); }, 1000ms));
    EXPECT_EQ(notice(), "连接并完成账号授权后加载节点。");
    pump_until(tk, [&] { return cget(p.use_button, "-state") == "disabled"; });
    EXPECT_EQ(cget(p.use_button, "-state"), "disabled");
    EXPECT_EQ(cget(p.test_button, "-state"), "disabled");
}

TEST_F(NodeDialogTest, TestMeasuresEveryNodeInTurn) {
    connection.set_nodes({TOKYO, TRICK, HEBREW});
    // Latency in ms and download speed in Mbps for each id. TRICK answers without a speed, and
    // HEBREW has no entry at all, which the table shows as no response.
    connection.speeds = {{TOKYO.id, {149, 93.25}}, {TRICK.id, {300, std::nullopt}}};
    const NodeDialog& p = open_picker();
    tk.call({p.test_button, "invoke"});
    EXPECT_EQ(cget(p.test_button, "-text"), "停止测速");
    EXPECT_EQ(notice(), "正在测速 · 共 3 个节点");
    // The speed gate is still shut, which holds the run at its first node long enough to be seen.
    // The second row must still be untouched.
    ASSERT_TRUE(pump_until(tk, [&] { return values(TOKYO)[2] == "测速中…"; }));
    EXPECT_EQ(values(TRICK)[2], "—");

    connection.speed_gate.set();
    ASSERT_TRUE(pump_until(tk, [&] { return !p.testing; }));
    // 93.25 has an exact binary form and lies halfway between 93.2 and 93.3; with one decimal it
    // is shown as the even neighbour, 93.2.
    EXPECT_EQ(values(TOKYO), (std::vector<std::string>{"东京 01 😀", "203.0.113.10:443", "149 ms", "93.2 Mbps"}));
    EXPECT_EQ(tags(TOKYO), "fast");
    EXPECT_EQ(values(TRICK)[2], "300 ms");
    EXPECT_EQ(values(TRICK)[3], "—");
    // 149 ms was rated fast and 300 ms is slow; a node that does not answer gets the slow colour
    // too.
    EXPECT_EQ(tags(TRICK), "slow");
    EXPECT_EQ(values(HEBREW)[2], "未响应");
    EXPECT_EQ(tags(HEBREW), "slow");
    EXPECT_EQ(cget(p.test_button, "-text"), "测速全部");
    EXPECT_EQ(notice(), "测速完成，数值为当前网络下的估算。");
    EXPECT_EQ(connection.measured(), (std::vector<std::string>{TOKYO.id, TRICK.id, HEBREW.id}));
    EXPECT_EQ(connection.most_at_once, 1);

    // A second run starts from pending rows again and loses the old row colour while measuring.
    connection.speed_gate.clear();
    tk.call({p.test_button, "invoke"});
    ASSERT_TRUE(pump_until(tk, [&] { return values(TOKYO)[2] == "测速中…"; }));
    // The row was tagged "fast" by the first run, and that rating must not stand beside a
    // measurement in progress.
    EXPECT_EQ(tags(TOKYO), "");
    connection.speed_gate.set();
    ASSERT_TRUE(pump_until(tk, [&] { return !p.testing; }));
}

// The speed gate is not opened in this test, so the run has to end through the stop and not
// through a finished measurement.
TEST_F(NodeDialogTest, StopEndsAfterTheNodeInProgress) {
    connection.set_nodes({TOKYO, TRICK, HEBREW});
    connection.speeds = {{TOKYO.id, {120, 50.0}}};
    const NodeDialog& p = open_picker();
    tk.call({p.test_button, "invoke"});
    ASSERT_TRUE(pump_until(tk, [&] { return values(TOKYO)[2] == "测速中…"; }));

    tk.call({p.test_button, "invoke"});  // stop
    EXPECT_TRUE(p.testing);
    EXPECT_EQ(cget(p.test_button, "-text"), "停止测速") << "until the worker has ended";
    ASSERT_TRUE(pump_until(tk, [&] { return !p.testing; }));
    EXPECT_EQ(cget(p.test_button, "-text"), "测速全部");
    EXPECT_EQ(notice(), "已停止测速。");
    // TOKYO has a result of 120 ms prepared above, so a dash shows that it was not taken over.
    EXPECT_EQ(values(TOKYO)[2], "—") << "the stopped node's result is dropped";
    EXPECT_EQ(tags(TOKYO), "");
    EXPECT_EQ(connection.speed_tests, 1) << "no node starts after a stop";
}

TEST_F(NodeDialogTest, ChangedCatalogueDuringATest) {
    connection.set_nodes({TOKYO, TRICK});
    connection.speeds = {{TOKYO.id, {100, 10.0}}, {TRICK.id, {200, 20.0}}};
    const NodeDialog& p = open_picker();
    tk.call({p.test_button, "invoke"});
    // The catalogue may only change once TOKYO is being measured; the shut gate then keeps it in
    // progress until the new rows are shown.
    ASSERT_TRUE(pump_until(tk, [&] { return connection.speed_tests == 1; }));

    // The first node goes away while it is measured; the second stays and gets its result.
    connection.set_nodes({TRICK, HEBREW});
    ASSERT_TRUE(pump_until(
        tk, [&] { return rows().size() == 2 && rows()[0] == TRICK.id; }, 1000ms));
    connection.speed_gate.set();
    ASSERT_TRUE(pump_until(tk, [&] { return !p.testing; }));
    // TRICK has moved from the second row to the first since the run began, so its result has to
    // be placed by id and not by row number.
    EXPECT_EQ(values(TRICK)[2], "200 ms");
    EXPECT_EQ(values(HEBREW)[2], "—") << "not in the list being measured";
    // The run keeps to the list it started with: TOKYO is measured though it has left the table,
    // and HEBREW is not though it has joined.
    EXPECT_EQ(connection.measured(), (std::vector<std::string>{TOKYO.id, TRICK.id}));

    // During a test the button stays usable as the stop button, even with no nodes left.
    connection.speed_gate.clear();
    tk.call({p.test_button, "invoke"});
    connection.set_nodes({});
    ASSERT_TRUE(pump_until(
        tk, [&] { return rows().empty(); }, 1000ms));
    // Time for a refresh that could wrongly disable the button because the table is empty.
    pump_for(tk, 250ms);
    EXPECT_EQ(cget(p.test_button, "-state"), "normal");
    tk.call({p.test_button, "invoke"});
    ASSERT_TRUE(pump_until(tk, [&] { return !p.testing; }));
    pump_for(tk, 250ms);
    EXPECT_EQ(cget(p.test_button, "-state"), "disabled");
}

TEST_F(NodeDialogTest, ClosingThePickerStopsItsTest) {
    connection.set_nodes({TOKYO, TRICK});
    const NodeDialog& p = open_picker();
    tk.call({p.test_button, "invoke"});
    ASSERT_TRUE(pump_until(tk, [&] { return connection.speed_tests == 1; }));
    // The variable's name is copied while the picker is open, to ask for it after the close. The
    // picker object itself is still read after the destroy, for its cancel flag, so it has to
    // outlive its widgets.
    const std::string variable = p.notice;
    tk.call({"destroy", p.dialog});
    EXPECT_TRUE(p.cancel->is_set());
    ASSERT_TRUE(pump_until(tk, [&] { return connection.speed_tests_done == 1; }));
    // Time in which TRICK would be started if the worker went on; the count staying at 1 of 2
    // nodes shows that it did not.
    pump_for(tk, 300ms);
    EXPECT_EQ(connection.speed_tests, 1);
    // Nothing of the closed picker is left behind in the interpreter.
    EXPECT_EQ(tk.call_text({"info", "exists", variable}), "0");

    // A fresh picker tests afresh.
    window->open_dialog(DialogKind::nodes);
    // A flag still set from the closed picker would stop the new one's first test at once.
    EXPECT_FALSE(picker().cancel->is_set());
}

TEST_F(NodeDialogTest, ClosingTheClientStopsTheTest) {
    connection.set_nodes({TOKYO});
    const NodeDialog& p = open_picker();
    tk.call({p.test_button, "invoke"});
    ASSERT_TRUE(pump_until(tk, [&] { return connection.speed_tests == 1; }));
    window->close();
    // Checked without running the event loop in between, so close() itself has to set the flag.
    EXPECT_TRUE(p.cancel->is_set());
}

TEST_F(NodeDialogTest, ChoosingWhileDisconnectedConnectsWithThatNode) {
    // The automatic connect fails, so the client is idle and no node is active.
    connection.connecting.fail = [] { throw kestrune::ClientError("probe_failed"); };
    // Opened only after the failure is in place; the other way round, the waiting connect could
    // get through and succeed.
    connection.connecting.gate.set();
    ASSERT_TRUE(pump_until(tk, [&] { return connection.connecting.returned == 1 && !window->view().state().busy; }));
    connection.connecting.fail = nullptr;
    connection.set_nodes({TOKYO, TRICK});
    const NodeDialog& p = open_picker();
    // A copy of the path, since the choice closes the picker and the check that follows asks for
    // exactly this window.
    const std::string dialog = p.dialog;
    tk.call({p.table, "selection", "set", TRICK.id});
    tk.call({p.use_button, "invoke"});
    EXPECT_FALSE(exists(dialog));
    ASSERT_TRUE(pump_until(tk, [&] { return window->view().state().connected && !window->view().state().busy; }));
    EXPECT_EQ(connection.preferred_node(), TRICK.id);
    EXPECT_EQ(connection.connected_with.back(), TRICK.id);
    EXPECT_EQ(connection.disconnecting.calls, 0) << "a connect, not a switch";
    EXPECT_EQ(tk.get_var(window->view().state().status), "已连接 · " + TRICKY + " · 出口 203.0.113.7");
}

TEST_F(NodeDialogTest, ChoosingWhileConnected) {
    connection.set_nodes({TOKYO, TRICK});
    finish_connect();
    ASSERT_EQ(connection.connected_with.back(), TOKYO.id);

    // The active node: saved, closed, no reconnection.
    const NodeDialog* p = &open_picker();
    std::string dialog = p->dialog;
    // The picker's table is used again right below, so choose() itself has to leave the window
    // open. That it closes is checked only after the button has been pressed.
    EXPECT_TRUE(drive(p).choose(TOKYO.id));
    EXPECT_FALSE(window->view().state().busy);
    EXPECT_EQ(connection.node_selections, 1);

    // Another one: a switch to it.
    tk.call({p->table, "selection", "set", TRICK.id});
    tk.call({p->use_button, "invoke"});
    EXPECT_FALSE(exists(dialog));
    // True as soon as the button's command returns, before any event is handled: the switch is
    // under way at once. Choosing the active node left this false.
    EXPECT_TRUE(window->view().state().busy);
    ASSERT_TRUE(pump_until(tk, [&] { return window->view().state().connected && !window->view().state().busy; }));
    // One disconnect marks a switch; choosing while idle, as in the test before, makes none.
    EXPECT_EQ(connection.disconnecting.calls, 1);
    EXPECT_EQ(connection.connected_with.back(), TRICK.id);

    // An id the catalogue does not hold: refused without a word.
    p = &open_picker();
    // No answer is prepared for a message box here, so one that opened would have nobody to close
    // it.
    EXPECT_FALSE(drive(p).choose(std::string(64, 'f')));
    EXPECT_TRUE(exists(p->dialog));
}

TEST_F(NodeDialogTest, ChoiceRefusedWhileBusyOrWhenTheSaveFails) {
    connection.set_nodes({TOKYO, TRICK});
    const NodeDialog& p = open_picker();
    ASSERT_TRUE(pump_until(tk, [&] { return window->view().state().busy; })) << "the automatic connect is held";
    tk.call({p.table, "selection", "set", TRICK.id});
    std::string seen;
    // Prepared before the button is pressed, because the box holds up the button's command until
    // it is answered. `seen` then has the box's title and message, joined by a slash.
    answer_box(p.dialog, &seen);
    tk.call({p.use_button, "invoke"});
    EXPECT_EQ(seen, "选择节点 / 请等待当前连接操作完成。");
    EXPECT_TRUE(exists(p.dialog));
    EXPECT_EQ(connection.node_selections, 0);

    // Connected and idle now, so the failing save is the only reason left to refuse. TRICK is
    // still selected from above.
    finish_connect();
    connection.select_failure = true;
    answer_box(p.dialog, &seen);
    tk.call({p.use_button, "invoke"});
    EXPECT_EQ(seen, "选择节点 / 无法保存节点选择。");
    EXPECT_TRUE(exists(p.dialog));
    // A choice that could not be saved must leave the running connection alone.
    EXPECT_EQ(connection.disconnecting.calls, 0);
}

}  // namespace
