// The route row's mode selector and the domain rules dialog over the real Tk: what is saved,
// what the hint says, and when the client reconnects.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/run_gui.hpp"
#include "core/routing.hpp"
#include "platform/stored_file.hpp"
#include "support_fake_connection.hpp"
#include "support_pump.hpp"
#include "support_window.hpp"
#include "ui/rules_dialog.hpp"
#include "ui/tk.hpp"
#include "ui/window.hpp"

using namespace std::chrono_literals;
using kestrune::Routing;
using kestrune::gui_test::FakeConnection;
using kestrune::gui_test::pump_until;
using kestrune::ui::DialogKind;
using kestrune::ui::RulesDialog;
using kestrune::ui::Tk;
using kestrune::ui::Window;

namespace {

// The selector's variable holds these labels as shown, while Routing names its modes "global" and
// "whitelist". A test therefore picks by label and checks the saved value by mode name.
constexpr const char* GLOBAL = "全局代理";
constexpr const char* WHITELIST = "绕过大陆 (Whitelist)";

// Each test sets up the fake connection, calls open(), and then acts on the window through these
// helpers. They all read the live window, so none of them but open() may run before it.
class RoutingTest : public kestrune::gui_test::WindowFixture {
protected:
    // Brings the window up and waits for the automatic first connect to end. By default that
    // attempt is made to fail, which leaves the client disconnected; with connect set to true it
    // goes through. A call to set_routing before this is what the window starts with.
    void open(bool connect = false) {
        if (!connect) connection.connecting.fail = [] { throw kestrune::ClientError("probe_failed"); };
        open_window();
        // The call count alone would already be 1 while the attempt is still running, so the wait
        // also needs busy to be over.
        ASSERT_TRUE(pump_until(tk, [&] { return connection.connecting.calls == 1 && !window->view().state().busy; }));
        // Only the first attempt is meant to fail. With the hook left in place, a connect that a
        // test starts later would throw as well.
        connection.connecting.fail = nullptr;
    }

    std::string hint() { return tk.get_var(window->view().dashboard().routing_hint); }
    std::string shown_mode() { return tk.get_var(window->view().dashboard().mode); }
    // Writing the variable changes the shown label but raises no event in Tk, so the selection
    // event is generated by hand. Tk handles a generated event before the call returns, so the
    // checks can follow at once.
    void pick(const char* label) {
        tk.set_var(window->view().dashboard().mode, label);
        tk.call({"event", "generate", window->view().dashboard().mode_selector, "<<ComboboxSelected>>"});
    }
    // Looks the dialog up on each call and dereferences the result, so it needs an open dialog. A
    // test that wants to check that the dialog is gone copies its path first.
    const kestrune::ui::RulesDialog& rules() { return *window->view().dialog<RulesDialog>(DialogKind::rules); }
    void type(const std::string& text_widget, const std::string& text) {
        tk.call({text_widget, "delete", "1.0", "end"});
        tk.call({text_widget, "insert", "1.0", text});
    }
    // A Tk text widget keeps a newline of its own after the last line. Reading up to "end-1c"
    // leaves it out, so typed text compares equal to what comes back.
    std::string text_of(const std::string& text_widget) { return tk.call_text({text_widget, "get", "1.0", "end-1c"}); }
};

TEST_F(RoutingTest, ModeInForceDoesNothing) {
    connection.set_routing(Routing("global", {"a.com"}, {}));
    open();
    pick(GLOBAL);
    EXPECT_EQ(connection.routing_saves, 0);
    EXPECT_EQ(hint(), "");
}

// The selector falls back to the global label here, so the pick looks the same as in the test
// above. The difference is that no readable value is stored, so the pick must write: one save,
// holding the default Routing.
TEST_F(RoutingTest, UnreadableRoutingIsRepairedEvenWithTheShownMode) {
    connection.set_routing(std::nullopt);
    open();
    EXPECT_EQ(shown_mode(), GLOBAL);
    pick(GLOBAL);
    EXPECT_EQ(connection.routing_saves, 1);
    EXPECT_EQ(connection.routing(), Routing());
    EXPECT_EQ(hint(), "已保存，下次连接生效。");
}

TEST_F(RoutingTest, AnotherModeWhileDisconnectedSavesAndHints) {
    connection.set_routing(Routing("global", {"a.com"}, {"b.com"}));
    open();
    pick(WHITELIST);
    EXPECT_EQ(connection.routing(), Routing("whitelist", {"a.com"}, {"b.com"})) << "the lists are kept";
    EXPECT_EQ(hint(), "已保存，下次连接生效。");
    // The condition never holds, so this simply runs the event loop for 300 ms. A reconnect
    // started by mistake would have time to show up in the busy flag or the call count.
    pump_until(
        tk, [] { return false; }, 300ms);
    EXPECT_FALSE(window->view().state().busy);
    EXPECT_EQ(connection.connecting.calls, 1) << "no connection starts";
}

TEST_F(RoutingTest, AnotherModeWhileConnectedSwitches) {
    open(true);
    ASSERT_TRUE(window->view().state().connected);
    // With the gate cleared the next connect hangs, which freezes the switch halfway. The status,
    // badge, hint and disabled selector can then be checked before the gate is set and the connect
    // finishes.
    connection.connecting.gate.clear();
    pick(WHITELIST);
    EXPECT_EQ(connection.routing()->mode(), "whitelist");
    EXPECT_EQ(tk.get_var(window->view().state().status), "正在切换路由并重新连接…");
    EXPECT_EQ(tk.call_text({window->view().dashboard().connection_badge, "cget", "-text"}), "正在连接");
    EXPECT_EQ(hint(), "") << "a switch clears the hint";
    EXPECT_EQ(tk.call_text({window->view().dashboard().mode_selector, "cget", "-state"}), "disabled");
    connection.connecting.gate.set();
    ASSERT_TRUE(pump_until(tk, [&] { return window->view().state().connected && !window->view().state().busy; }));
    // One disconnect belongs to the switch. The two connects are the automatic one at start and
    // the one that the switch makes with the new mode.
    EXPECT_EQ(connection.disconnecting.calls, 1);
    EXPECT_EQ(connection.connecting.calls, 2);
}

// Covers three refusals in turn: a save that fails, a pick while a connect is running, and a pick
// after the window was told to close. Each must leave the selector on the mode that is really
// stored.
TEST_F(RoutingTest, SelectorPutBackWhenBusyOrWhenTheSaveFails) {
    open();
    connection.save_failure = true;
    std::string seen;
    // The answer is arranged before the pick because a message box holds the caller until it is
    // answered. What lands in seen is the title and the message joined by " / ".
    answer_box(".", &seen);
    pick(WHITELIST);
    EXPECT_EQ(seen, "路由设置 / 无法保存路由设置。");
    EXPECT_EQ(shown_mode(), GLOBAL);
    EXPECT_EQ(connection.routing(), Routing());
    EXPECT_EQ(hint(), "");

    connection.save_failure = false;
    // The connect started next cannot finish while the gate is cleared, so the window is still
    // busy when the second pick comes.
    connection.connecting.gate.clear();
    window->start(kestrune::ui::Action::connect);
    pick(WHITELIST);
    EXPECT_EQ(shown_mode(), GLOBAL);
    window->close();
    pick(WHITELIST);
    EXPECT_EQ(shown_mode(), GLOBAL);
    // The counter includes attempts that failed. The first pick adds one, and the picks while busy
    // and after close add none, so a 2 here would mean that a refused pick still reached the
    // store.
    EXPECT_EQ(connection.routing_saves, 1) << "only the failed attempt wrote";
}

TEST_F(RoutingTest, RulesDialogLayoutAndModality) {
    connection.set_routing(Routing("whitelist", {"a.com", "b.com"}, {"ads.example"}));
    open();
    window->open_dialog(DialogKind::rules);
    auto& dialog = rules();
    EXPECT_EQ(tk.call_text({"wm", "title", dialog.dialog}), "域名规则");
    EXPECT_EQ(tk.call_text({"wm", "transient", dialog.dialog}), ".");
    EXPECT_EQ(text_of(dialog.direct_text), "a.com\nb.com");
    EXPECT_EQ(text_of(dialog.block_text), "ads.example");
    for (const auto& field : {dialog.direct_text, dialog.block_text}) {
        EXPECT_EQ(tk.call_text({field, "cget", "-width"}), "54");
        EXPECT_EQ(tk.call_text({field, "cget", "-height"}), "5");
        EXPECT_EQ(tk.call_text({field, "cget", "-wrap"}), "none");
    }
    // The grab is polled for, so the test does not depend on its being in place by the time
    // open_dialog returns.
    ASSERT_TRUE(pump_until(tk, [&] { return tk.call_text({"grab", "current"}) == dialog.dialog; }));
    // It opens at the size its five-line fields ask for; the minimum shows fewer lines.
    tk.call({"update"});
    // Tk answers minsize with a width and a height, so element 1 is the height to compare with.
    const auto least = kestrune::ui::items(tk.call({"wm", "minsize", dialog.dialog}));
    EXPECT_GT(std::stoi(tk.call_text({"winfo", "height", dialog.dialog})), std::stoi(least[1].text()));
    // While it is open a second request opens no second dialog.
    const std::string first = dialog.dialog;
    window->open_dialog(DialogKind::rules);
    EXPECT_EQ(rules().dialog, first);

    // Closing it through the window manager discards the edits.
    type(rules().direct_text, "c.com");
    tk.call({"destroy", first});
    EXPECT_EQ(connection.routing_saves, 0);
    // A grab left behind would keep the mouse from reaching the main window after the dialog is
    // gone.
    EXPECT_EQ(tk.call_text({"grab", "current"}), "");
}

// Typed domains are not lost to a stray Escape or close: with edits not saved both ask first,
// and keeping them is the default; 取消 discards on purpose, and nothing unchanged asks.
TEST_F(RoutingTest, UnsavedEditsAreKeptUnlessTheUserLetsThemGo) {
    connection.set_routing(Routing("global", {"a.com"}, {}));
    open();
    // Answers the next question over the rules dialog once it shows: `button`, or Return. It
    // stops looking once the test is over.
    auto asked = std::make_shared<std::string>();
    // The function schedules itself again, so it has to be able to reach itself. It holds only a
    // weak pointer for that, since a shared one would form a cycle and never be freed. Once the
    // test's own pointer is gone, a pending timer finds nothing and stops.
    auto answer = std::make_shared<std::function<void(const char*)>>();
    *answer = [this, asked, weak = std::weak_ptr(answer)](const char* button) {
        // Tk's scripted message box is a child of its parent window under this fixed name, so the
        // path also proves that the question belongs to the rules dialog and not to the main
        // window.
        const std::string box = rules().dialog + ".__tk__messagebox";
        // Made, shown, and with its keyboard on a button, as a person meets it.
        const std::string keys = exists(box) ? tk.call_text({"focus", "-lastfor", box}) : "";
        // Three states mean "not yet": no box, a box whose focus is still on the box itself
        // instead of a button, and a box not yet on screen. Each tries again after 20 ms, because
        // a Return sent too early would miss the button.
        if (keys.empty() || keys == box || tk.call_text({"winfo", "viewable", box}) != "1") {
            tk.after(20, [weak, button] {
                if (auto again = weak.lock()) (*again)(button);
            });
            return;
        }
        *asked = tk.call_text({box + ".msg", "cget", "-text"});
        if (button) {
            tk.call({box + "." + button, "invoke"});
        } else {
            // Key events go where the keyboard is: on the box's button, as for a person.
            tk.call({"focus", "-force", keys});
            tk.call({"event", "generate", keys, "<KeyPress>", "-keysym", "Return"});
        }
    };
    struct Way {
        const char* name;
        std::function<void()> leave;
    };
    const Way ways[] = {
        {"Escape",
         [&] {
             tk.call({"focus", "-force", rules().direct_text});
             tk.call({"event", "generate", rules().direct_text, "<KeyPress>", "-keysym", "Escape"});
         }},
        {"the window's close button",
         [&] {
             // Asked without a command, wm protocol returns the handler that is registered, and
             // calling it does what the title bar's close button would do.
             tk.call({tk.call_text({"wm", "protocol", rules().dialog, "WM_DELETE_WINDOW"})});
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        window->open_dialog(DialogKind::rules);
        tk.call({"update"});
        const std::string dialog = rules().dialog;
        type(rules().direct_text, "a.com\nintranet.example");
        // Return keeps editing, with the typed text.
        asked->clear();
        (*answer)(nullptr);
        // Leaving blocks inside the question, so the answer must already be waiting. The call
        // above finds no box yet, sets its timer, and the timer fires while the question is up.
        way.leave();
        EXPECT_EQ(*asked, kestrune::ui::RulesDialog::DISCARD_QUESTION);
        ASSERT_TRUE(exists(dialog));
        EXPECT_EQ(text_of(rules().direct_text), "a.com\nintranet.example");
        // Asked again and answered yes, the edits go.
        (*answer)("yes");
        way.leave();
        EXPECT_FALSE(exists(dialog));
        // Unchanged, it closes without a word.
        window->open_dialog(DialogKind::rules);
        tk.call({"update"});
        const std::string unchanged = rules().dialog;
        // No answer is waiting this time. The dialog must go by itself, with its text the same as
        // when it opened.
        way.leave();
        EXPECT_FALSE(exists(unchanged)) << "nothing typed, nothing asked";
    }
    // 取消 throws the edits away on purpose: no question.
    window->open_dialog(DialogKind::rules);
    type(rules().direct_text, "c.com");
    const std::string dialog = rules().dialog;
    EXPECT_EQ(tk.call_text({rules().cancel_button, "cget", "-text"}), "取消");
    tk.call({rules().cancel_button, "invoke"});
    EXPECT_FALSE(exists(dialog));
    EXPECT_EQ(connection.routing_saves, 0);
    EXPECT_EQ(connection.routing(), Routing("global", {"a.com"}, {}));
}

TEST_F(RoutingTest, SaveCleansTheLinesAndClosesTheDialog) {
    connection.set_routing(Routing("whitelist", {}, {}));
    open();
    window->open_dialog(DialogKind::rules);
    const std::string dialog = rules().dialog;
    // Worked through: "  Example.COM.  " is trimmed, lowered and loses its final dot, giving
    // example.com. The empty and blank lines vanish, b.com stays, and the last line repeats
    // example.com and is dropped. The result is example.com, b.com in the order of first
    // appearance.
    type(rules().direct_text, "  Example.COM.  \n\n     \nb.com\nexample.com\n");
    type(rules().block_text, "Ads.Example\n");
    tk.call({rules().save_button, "invoke"});
    EXPECT_FALSE(exists(dialog));
    EXPECT_EQ(connection.routing(), Routing("whitelist", {"example.com", "b.com"}, {"ads.example"}));
    EXPECT_EQ(hint(), "已保存，下次连接生效。");

    // Saving unchanged lists still writes and hints.
    tk.set_var(window->view().dashboard().routing_hint, "");
    window->open_dialog(DialogKind::rules);
    tk.call({rules().save_button, "invoke"});
    EXPECT_EQ(connection.routing_saves, 2);
    EXPECT_EQ(hint(), "已保存，下次连接生效。");
}

TEST_F(RoutingTest, RefusedListsKeepTheDialogAndTheText) {
    open();
    window->open_dialog(DialogKind::rules);
    const std::string dialog = rules().dialog;
    // The message in its own words; the first wrong line selected, shown and focused.
    struct Case {
        std::string direct, block, message;
        bool in_block;
        const char* line;  // the selected range's start
    };
    std::string many;
    // One line over the limit of 100. All the lines are the same domain, so the case also shows
    // that repeats count towards the limit and are not merged first.
    for (int i = 0; i < 101; ++i) many += "a.com\n";
    const Case cases[] = {
        {many, "", "每组最多填写 100 个域名。", false, "101.0"},
        {"a.com", "*.example.com", "只填写域名，例如 example.com。", true, "1.0"},
        {"a..b", "also bad", "域名格式有误，请检查输入。", false, "1.0"},  // the direct list decides
        {"ok.example\n\n  bad domain  \nx.com", "", "只填写域名，例如 example.com。", false, "3.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        type(rules().direct_text, c.direct);
        type(rules().block_text, c.block);
        std::string seen;
        answer_box(dialog, &seen);
        tk.call({rules().save_button, "invoke"});
        EXPECT_EQ(seen, "域名规则 / " + c.message);
        EXPECT_TRUE(exists(dialog));
        EXPECT_EQ(text_of(rules().direct_text), c.direct);
        const std::string field = c.in_block ? rules().block_text : rules().direct_text;
        const auto range = kestrune::ui::items(tk.call({field, "tag", "ranges", "sel"}));
        ASSERT_EQ(range.size(), 2u);
        EXPECT_EQ(range[0].text(), c.line);
        EXPECT_EQ(tk.call_text({field, "index", range[0].text() + " lineend"}), range[1].text()) << "the whole line";
        EXPECT_EQ(tk.call_text({"focus"}), field);
        tk.call({"update"});
        EXPECT_NE(tk.call_text({field, "bbox", c.line}), "") << "scrolled into view";
    }
    EXPECT_EQ(connection.routing_saves, 0);

    // The lists are valid now and the store refuses instead. The box carries the title used for
    // routing settings, and the dialog stays open so that the text is not lost.
    connection.save_failure = true;
    type(rules().direct_text, "a.com");
    type(rules().block_text, "");
    std::string seen;
    answer_box(dialog, &seen);
    tk.call({rules().save_button, "invoke"});
    EXPECT_EQ(seen, "路由设置 / 无法保存路由设置。");
    EXPECT_TRUE(exists(dialog));
    EXPECT_EQ(connection.routing(), Routing());
    EXPECT_EQ(hint(), "");
}

// Unlike a change of mode, which reconnects at once, new lists only change the hint. The single
// connect counted here is the automatic one at start.
TEST_F(RoutingTest, ListsSavedWhileConnectedWaitForTheNextConnection) {
    open(true);
    window->open_dialog(DialogKind::rules);
    type(rules().direct_text, "a.com");
    tk.call({rules().save_button, "invoke"});
    EXPECT_EQ(hint(), "已保存，重新连接后生效。");
    EXPECT_FALSE(window->view().state().busy) << "a list change never reconnects by itself";
    EXPECT_EQ(connection.disconnecting.calls, 0);
    EXPECT_EQ(connection.connecting.calls, 1);
}

// Through the real connection: the routing file is written, and a new connection reads it back.
TEST(RoutingFile, RulesDialogWritesWhatTheNextStartReads) {
    // The process id in the name keeps test programs that run side by side out of each other's
    // folder.
    const auto folder = std::filesystem::path(testing::TempDir()) / ("kestrune-rules-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string xray = (folder / "xray").string();
    Tk tk;
    {
        // The window and this connection live in an inner block and are gone before the folder is
        // opened again. The second connection can then only know the routing from what was written
        // to disk.
        auto connection = kestrune::app::open_connection("http://127.0.0.1:9", xray, folder.string());
        ASSERT_EQ(connection.ports.preferences.get(kestrune::ROUTING_PREFERENCE), Routing());
        tk.call({"wm", "withdraw", "."});
        Window window(tk, connection.ports, "开发版", true);
        // The automatic connect fails at once: there is no core.
        ASSERT_TRUE(pump_until(tk, [&] {
            // Busy alone may still be false before the automatic connect has begun, so the status
            // must also have moved on from its first text.
            return tk.get_var(window.view().state().status) != "正在初始化…" && !window.view().state().busy;
        }));
        window.open_dialog(DialogKind::rules);
        tk.call({window.view().dialog<RulesDialog>(DialogKind::rules)->direct_text, "insert", "1.0",
                 "Example.COM.\n例子.测试"});
        tk.call({window.view().dialog<RulesDialog>(DialogKind::rules)->save_button, "invoke"});
        // The mode is saved after the lists, as a second write. The final check thus also covers
        // that a mode change carries the saved lists along.
        tk.set_var(window.view().dashboard().mode, WHITELIST);
        tk.call({"event", "generate", window.view().dashboard().mode_selector, "<<ComboboxSelected>>"});
        EXPECT_EQ(tk.get_var(window.view().dashboard().routing_hint), "已保存，下次连接生效。");
    }
    auto again = kestrune::app::open_connection("http://127.0.0.1:9", xray, folder.string());
    // The first domain comes back lowered and without its final dot, the second in its ASCII form
    // with the xn-- prefix. No block domain was entered, so that list stays empty.
    EXPECT_EQ(again.ports.preferences.get(kestrune::ROUTING_PREFERENCE),
              Routing("whitelist", {"example.com", "xn--fsqu00a.xn--0zwm56d"}, {}));
    std::filesystem::remove_all(folder);
}

}  // namespace
