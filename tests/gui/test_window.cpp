// The window controller over the real Tk: widget states through every step of a connection's
// life, driven by the event loop as a user would drive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "support_fake_connection.hpp"
#include "support_pump.hpp"
#include "support_window.hpp"
#include "ui/tk.hpp"
#include "ui/window.hpp"

using namespace std::chrono_literals;
using kestrune::ClientError;
using kestrune::gui_test::FakeConnection;
using kestrune::gui_test::pump_for;
using kestrune::gui_test::pump_until;
using kestrune::ui::Tk;
using kestrune::ui::Window;

namespace {

// Shown for failures that carry no recognised code, whatever their type. The tables below check
// this for actions and for the loss of the guard.
constexpr const char* GENERAL = "系统操作失败，请检查系统代理设置后重试。";

// The parts that change together as a connection moves through its life. The constants below fill
// it by position, and as every member is a string, a swap would compile.
struct Look {
    std::string badge, badge_style, toggle, toggle_state, signout_state, mode_state;
};

class WindowTest : public kestrune::gui_test::WindowFixture {
protected:
    void open(bool mac = true) { open_window(mac); }
    Look look() {
        const kestrune::ui::Dashboard& d = window->view().dashboard();
        return {cget(d.connection_badge, "-text"), cget(d.connection_badge, "-style"), cget(d.toggle, "-text"),
                cget(d.toggle, "-state"),          cget(d.signout, "-state"),          cget(d.mode_selector, "-state")};
    }
    std::string status() { return tk.get_var(window->view().state().status); }
    // A person's press of the connection button, a while after it last changed.
    void press_toggle() {
        pump_for(tk, std::chrono::duration_cast<std::chrono::milliseconds>(Window::TOGGLE_SETTLE) + 50ms);
        tk.call({window->view().dashboard().toggle, "invoke"});
    }
    // Whether the event loop runs a timer that is already due within `limit`: the window draws
    // and answers, nothing on its thread waits.
    bool answers_within(std::chrono::milliseconds limit) {
        bool fired = false;
        tk.after(0, [&fired] { fired = true; });
        const auto asked = std::chrono::steady_clock::now();
        pump_until(
            tk, [&] { return fired; }, limit);
        return fired && std::chrono::steady_clock::now() - asked < limit;
    }
    bool wait_idle() {
        return pump_until(tk, [&] { return !window->view().state().busy; });
    }
    // Runs the automatic connect to its end.
    void connect_fully() {
        open();
        ASSERT_TRUE(pump_until(tk, [&] { return window->view().state().connected && !window->view().state().busy; }));
    }
    // A verified update that the user asked to install at exit.
    void schedule_update_at_exit() {
        kestrune::ui::UpdatePanel& panel = kestrune::gui_test::drive(window->view().update_panel());
        panel.card.ready({"/tmp/setup.exe", {"9.9.9", std::string(64, 'a'), 1}});
        panel.schedule_update();
    }
    // Answers every restore warning a while after it shows, posting a result meanwhile, as a
    // worker finishing during the warning would.
    void answer_warnings_posting_results(int& warnings) {
        tk.after(20, [this, &warnings] {
            if (!tk.root_exists()) return;
            if (tk.call_text({"winfo", "exists", ".__tk__messagebox"}) == "1" &&
                tk.call_text({"bind", ".__tk__messagebox", "<<Answered>>"}).empty()) {
                ++warnings;
                tk.call({"bind", ".__tk__messagebox", "<<Answered>>", "#"});
                window->events().post(kestrune::ui::ErrorEvent{"迟到的结果"});
                tk.after(100, [this] {
                    if (tk.root_exists()) tk.call({".__tk__messagebox.ok", "invoke"});
                });
            }
            answer_warnings_posting_results(warnings);
        });
    }
    // Closes and answers the warning; `disconnects` is how many the close itself makes.
    void close_expecting_one_warning(int disconnects) {
        const int before = connection.disconnecting.calls;
        int warnings = 0;
        answer_warnings_posting_results(warnings);
        window->close();
        ASSERT_TRUE(pump_until(tk, [&] { return !tk.root_exists(); }));
        EXPECT_EQ(warnings, 1);
        EXPECT_EQ(connection.disconnecting.calls, before + disconnects);
    }
    // Closes while something holds the close past its bound (25 s, in a second here): the window
    // answers meanwhile, then closes with the warning and installs nothing. `restores` is how
    // many restores the close started.
    void close_expecting_to_give_up(int restores) {
        kestrune::set_clock(std::make_shared<kestrune::ScaledClock>(25.0));
        struct RealTime {
            ~RealTime() { kestrune::set_clock(nullptr); }
        } real_time;
        bool warned = false;
        answer_dialog("ok", &warned);
        window->close();
        pump_for(tk, 100ms);
        EXPECT_TRUE(answers_within(200ms));
        EXPECT_TRUE(tk.root_exists()) << "gave up before the bound";
        ASSERT_TRUE(pump_until(
            tk, [&] { return !tk.root_exists(); }, 5000ms));
        EXPECT_TRUE(warned) << "closed without the restore-unconfirmed warning";
        EXPECT_TRUE(window->view().outcome().abandoned);
        EXPECT_EQ(connection.disconnecting.calls, restores);
        EXPECT_FALSE(window->view().outcome().update_to_install.has_value());
    }
    // Answers the next message box with the named button once it shows.
    void answer_dialog(const std::string& button, bool* shown = nullptr) {
        tk.after(20, [this, button, shown] {
            if (tk.call_text({"winfo", "exists", ".__tk__messagebox"}) == "1") {
                if (shown) *shown = true;
                tk.call({".__tk__messagebox." + button, "invoke"});
            } else {
                answer_dialog(button, shown);
            }
        });
    }
};

// Compares all six parts even after a mismatch, so a failure shows the whole look.
void expect_look(const Look& actual, const Look& expected) {
    EXPECT_EQ(actual.badge, expected.badge);
    EXPECT_EQ(actual.badge_style, expected.badge_style);
    EXPECT_EQ(actual.toggle, expected.toggle);
    EXPECT_EQ(actual.toggle_state, expected.toggle_state);
    EXPECT_EQ(actual.signout_state, expected.signout_state);
    EXPECT_EQ(actual.mode_state, expected.mode_state);
}

const Look IDLE{"未连接", "IdleBadge.TLabel", "连接", "normal", "normal", "readonly"};
// The toggle stays enabled because it now cancels. Sign-out and the mode are locked until the
// attempt ends.
const Look CONNECTING{"正在连接", "IdleBadge.TLabel", "取消", "normal", "disabled", "disabled"};
// Shared by disconnecting and signing out. Unlike connecting, these can't be cancelled, so the
// toggle is disabled too.
const Look WORKING{"处理中", "IdleBadge.TLabel", "请稍候…", "disabled", "disabled", "disabled"};
const Look CONNECTED{"已连接", "ActiveBadge.TLabel", "断开", "normal", "normal", "readonly"};

}  // namespace

TEST_F(WindowTest, ConstructionShowsTheIdleDashboard) {
    open();
    expect_look(look(), IDLE);
    EXPECT_EQ(status(), "正在初始化…");
    EXPECT_EQ(tk.call_text({"wm", "title", "."}), "Kestrune · 开发版");
    EXPECT_EQ(tk.get_var(window->view().dashboard().mode), "全局代理");
    EXPECT_TRUE(window->view().dashboard().exit_button.empty());
    EXPECT_EQ(window->view().update_panel(), nullptr);
    // The window's own minimum, taller where the room kept for the three-line pairing text needs it.
    const auto minimum = kestrune::ui::items(tk.call({"wm", "minsize", "."}));
    EXPECT_EQ(minimum[0].text(), "620");
    EXPECT_EQ(std::stoi(minimum[1].text()), std::max(420, std::stoi(tk.call_text({"winfo", "reqheight", "."}))));
}

TEST_F(WindowTest, ModeSelectorShowsTheStoredMode) {
    connection.set_routing(kestrune::Routing("whitelist"));
    open();
    EXPECT_EQ(tk.get_var(window->view().dashboard().mode), "绕过大陆 (Whitelist)");
    EXPECT_EQ(cget(window->view().dashboard().mode_selector, "-values"), "全局代理 {绕过大陆 (Whitelist)}");
}

TEST_F(WindowTest, WindowsLayoutHasExitButtonsAndUpdateCard) {
    open(false);
    EXPECT_EQ(cget(window->view().dashboard().exit_button, "-text"), "退出程序");
    EXPECT_EQ(cget(window->view().dashboard().minimize_button, "-text"), "最小化到托盘");
    EXPECT_EQ(cget(window->view().update_panel()->update_check, "-state"), "disabled");
    EXPECT_EQ(std::stoi(tk.call_text({"lindex", tk.call({"wm", "minsize", "."}), 1})),
              std::max(535, std::stoi(tk.call_text({"winfo", "reqheight", "."}))));
}

TEST_F(WindowTest, AutomaticConnectShowsProgressThenConnected) {
    connection.connecting.gate.clear();
    open();
    ASSERT_TRUE(pump_until(tk, [&] { return connection.connecting.calls == 1; }));
    ASSERT_TRUE(pump_until(tk, [&] { return status() == "正在获取代理配置…"; }));
    expect_look(look(), CONNECTING);
    EXPECT_EQ(tk.get_var(window->view().dashboard().usage_remaining), "套餐剩余 · 正在查询…");

    connection.connecting.gate.set();
    ASSERT_TRUE(wait_idle());
    expect_look(look(), CONNECTED);
    EXPECT_EQ(status(), "已连接 · 香港 01 😀 · 出口 203.0.113.7");
    EXPECT_FALSE(connection.connecting.on_ui_thread);
}

TEST_F(WindowTest, ASessionHeldInMemoryOnlyIsToldBesideTheConnectedState) {
    connection.unsaved = true;
    connect_fully();
    expect_look(look(), CONNECTED);
    EXPECT_EQ(status(),
              "已连接 · 香港 01 😀 · 出口 203.0.113.7\n"
              "无法写入本机数据文件夹，请检查磁盘空间和文件夹权限后重试。");
}

TEST_F(WindowTest, CancelKeepsItsTextAgainstLateProgress) {
    connection.connecting.gate.clear();
    open();
    ASSERT_TRUE(pump_until(tk, [&] { return connection.connecting.calls == 1; }));
    press_toggle();
    EXPECT_EQ(status(), "正在取消…");
    EXPECT_EQ(cget(window->view().dashboard().toggle, "-state"), "disabled");
    // The attempt goes on reporting until it reaches a cancellation point.
    window->events().post(kestrune::ui::ProgressEvent{"正在启动代理并验证连通性…"});
    pump_until(
        tk, [&] { return status() != "正在取消…"; }, 400ms);
    EXPECT_EQ(status(), "正在取消…");
    EXPECT_TRUE(window->view().state().busy);

    connection.connecting.gate.set();
    ASSERT_TRUE(wait_idle());
    expect_look(look(), IDLE);
    EXPECT_EQ(status(), "已取消连接。");
}

// The button changes its meaning under the cursor: the second click of a double click on 连接
// must neither cancel the connect nor, once connected, disconnect.
TEST_F(WindowTest, APressSoonAfterTheButtonChangesItsMeaningIsIgnored) {
    connection.connecting.fail = [] { throw ClientError("api_unreachable"); };
    open();
    ASSERT_TRUE(pump_until(tk, [&] { return connection.connecting.returned == 1 && !window->view().state().busy; }));
    connection.connecting.fail = nullptr;
    pump_for(tk, 600ms);  // long after the button last changed
    const auto press = [&] { tk.call({window->view().dashboard().toggle, "invoke"}); };

    connection.connecting.gate.clear();
    press();
    ASSERT_TRUE(window->view().state().busy) << "a press long after the last change was ignored";
    pump_for(tk, 150ms);
    press();  // lands on 取消
    EXPECT_FALSE(window->view().cancelling()) << "the double click cancelled the connect";
    expect_look(look(), CONNECTING);

    connection.connecting.gate.set();
    ASSERT_TRUE(wait_idle());
    expect_look(look(), CONNECTED);
    press();  // lands on 断开 as it appears
    pump_for(tk, 100ms);
    EXPECT_TRUE(window->view().state().connected) << "a press as the connect ended disconnected";
    EXPECT_EQ(connection.disconnecting.calls, 0);

    pump_for(tk, 500ms);
    press();
    ASSERT_TRUE(wait_idle());
    EXPECT_FALSE(window->view().state().connected);
    EXPECT_EQ(connection.disconnecting.calls, 1);
}

TEST_F(WindowTest, DisconnectFromConnected) {
    connect_fully();
    connection.disconnecting.gate.clear();
    press_toggle();
    expect_look(look(), WORKING);
    EXPECT_TRUE(window->view().state().connected) << "a running disconnect keeps the state it started from";
    connection.disconnecting.gate.set();
    ASSERT_TRUE(wait_idle());
    expect_look(look(), IDLE);
    EXPECT_EQ(status(), "已断开。");
}

TEST_F(WindowTest, SignOutAsksFirst) {
    connect_fully();
    answer_dialog("no");
    window->confirm_signout();
    EXPECT_FALSE(window->view().state().busy);
    EXPECT_EQ(connection.logging_out.calls, 0);

    connection.logging_out.gate.clear();
    answer_dialog("yes");
    window->confirm_signout();
    expect_look(look(), WORKING);
    EXPECT_EQ(tk.get_var(window->view().dashboard().usage_remaining), "套餐剩余 · 正在退出…");
    connection.logging_out.gate.set();
    ASSERT_TRUE(wait_idle());
    expect_look(look(), IDLE);
    EXPECT_EQ(status(), "已退出登录。");
}

TEST_F(WindowTest, EveryActionFailureEndsWithAMessage) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string shown;
    };
    const Case cases[] = {
        {"coded", [] { throw ClientError("logout_unconfirmed"); }, "本机会话已清除，服务器撤销暂未确认。"},
        {"service code without a message", [] { throw ClientError("api_error", 500); }, "操作失败，请重试。"},
        {"plain runtime error with a code", [] { throw std::runtime_error("xray_missing"); },
         kestrune::message_for("xray_missing", "")},
        {"plain runtime error without a code", [] { throw std::runtime_error("boom"); }, GENERAL},
        {"input/output failure", [] { throw kestrune::IoError("pipe"); }, GENERAL},
        {"value failure", [] { throw kestrune::ValueError("json"); }, GENERAL},
        {"key failure", [] { throw kestrune::KeyError("ready"); }, GENERAL},
        {"logic error", [] { throw std::logic_error("bug"); }, GENERAL},
        {"not an exception", [] { throw 7; }, GENERAL},
    };
    connect_fully();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection.logging_out.fail = c.fail;
        window->start(kestrune::ui::Action::logout);
        ASSERT_TRUE(wait_idle());
        expect_look(look(), IDLE);
        EXPECT_EQ(status(), c.shown);
    }
}

TEST_F(WindowTest, GuardLossShowsItsMessage) {
    struct Case {
        std::function<void()> fail;
        std::string shown;
    };
    const Case cases[] = {
        {[] { throw ClientError("system_proxy_changed"); }, "系统代理设置已被更改，Kestrune 已断开。"},
        {[] { throw ClientError::named("not_a_known_code"); }, "代理已断开。"},
        {[] { throw kestrune::IoError("pipe"); }, GENERAL},
        {[] { throw std::runtime_error("whatever"); }, GENERAL},
    };
    for (const auto& c : cases) {
        if (!window) connect_fully();
        else {
            window->start(kestrune::ui::Action::connect);
            ASSERT_TRUE(
                pump_until(tk, [&] { return window->view().state().connected && !window->view().state().busy; }));
        }
        connection.set_guard_failure(c.fail);
        ASSERT_TRUE(pump_until(tk, [&] { return !window->view().state().connected; }));
        expect_look(look(), IDLE);
        EXPECT_EQ(status(), c.shown);
    }
}

// Hidden, the window looks at its guard once a second; the guard's report of a loss wakes it, so
// that nothing shows 已连接 once the proxy has been put back. Elapsed time is printed.
TEST_F(WindowTest, AGuardsReportOfALossWakesAHiddenWindow) {
    connect_fully();
    window->hide_to_tray();
    pump_for(tk, 1200ms);  // a hidden window's slow ticks are in force
    connection.checking_guard.gate.clear();
    const auto reported = std::chrono::steady_clock::now();
    connection.report_guard_failure([] { throw ClientError("xray_stopped"); });
    ASSERT_TRUE(pump_until(
        tk, [&] { return status() == "连接已中断，正在恢复系统代理…"; }, 2000ms));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - reported);
    std::printf("the loss showed %lld ms after the guard's report\n", static_cast<long long>(took.count()));
    EXPECT_LT(took, 500ms) << "shown by a later tick, not by the report";
    EXPECT_NE(look().badge, "已连接");
    connection.checking_guard.gate.set();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(status(), "Xray 意外停止，系统代理已尝试恢复。");
}

// The recovery after a lost guard waits on the system's helper, which may never answer.
TEST_F(WindowTest, ALostGuardIsRecoveredOffTheUiThreadWhileTheWindowAnswers) {
    connect_fully();
    connection.checking_guard.gate.clear();
    connection.set_guard_failure([] { throw ClientError("xray_stopped"); });
    ASSERT_TRUE(pump_until(
        tk, [&] { return status() == "连接已中断，正在恢复系统代理…"; }, 2000ms));
    expect_look(look(), WORKING);
    EXPECT_FALSE(connection.checking_guard.on_ui_thread);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(answers_within(500ms));
    window->start(kestrune::ui::Action::connect);  // ignored while the recovery runs
    EXPECT_EQ(connection.connecting.calls, 1);

    connection.checking_guard.gate.set();
    ASSERT_TRUE(wait_idle());
    expect_look(look(), IDLE);
    EXPECT_EQ(status(), "Xray 意外停止，系统代理已尝试恢复。");
    EXPECT_EQ(connection.checking_guard.calls, 1);
}

TEST_F(WindowTest, CloseWhileConnectingWaitsThenRestoresOffTheUiThread) {
    connection.connecting.gate.clear();
    open(false);
    ASSERT_TRUE(pump_until(tk, [&] { return connection.connecting.calls == 1; }));
    schedule_update_at_exit();
    window->events().post(kestrune::ui::TrayExitEvent{});
    ASSERT_TRUE(pump_until(tk, [&] { return window->view().state().closing; }));
    EXPECT_EQ(look().badge, "正在退出");
    EXPECT_EQ(look().toggle_state, "disabled");
    EXPECT_EQ(look().signout_state, "disabled");
    EXPECT_EQ(look().mode_state, "disabled");
    EXPECT_EQ(status(), "正在关闭并恢复系统代理…");
    window->start(kestrune::ui::Action::connect);  // ignored while closing
    pump_for(tk, 400ms);
    EXPECT_TRUE(tk.root_exists()) << "closed before the running action ended";
    EXPECT_EQ(connection.disconnecting.calls, 0);

    connection.connecting.gate.set();
    ASSERT_TRUE(pump_until(tk, [&] { return !tk.root_exists(); }));
    EXPECT_EQ(connection.connecting.calls, 1);
    EXPECT_EQ(connection.disconnecting.calls, 1);
    EXPECT_FALSE(connection.disconnecting.on_ui_thread);
    ASSERT_TRUE(window->view().outcome().update_to_install.has_value());
    EXPECT_EQ(window->view().outcome().update_to_install->installer, "/tmp/setup.exe");
}

TEST_F(WindowTest, FailedRestoreAtExitWarnsAndInstallsNothing) {
    open(false);
    ASSERT_TRUE(pump_until(tk, [&] { return window->view().state().connected && !window->view().state().busy; }));
    schedule_update_at_exit();
    connection.disconnecting.fail = [] { throw std::runtime_error("mac_operation_failed"); };
    answer_dialog("ok");
    window->close();
    window->close();  // a second exit does nothing
    ASSERT_TRUE(pump_until(tk, [&] { return !tk.root_exists(); }));
    EXPECT_FALSE(window->view().outcome().update_to_install.has_value());
}

TEST_F(WindowTest, CloseGivesUpOnAnActionThatOutlastsTheBoundAndWarns) {
    connection.connecting.gate.clear();  // a connect that never returns while the test looks
    open(false);
    ASSERT_TRUE(pump_until(tk, [&] { return connection.connecting.calls == 1; }));
    schedule_update_at_exit();
    close_expecting_to_give_up(0);
}

// The close's own restore waits on the system's helper too, which may never answer.
TEST_F(WindowTest, CloseGivesUpOnARestoreThatOutlastsTheBoundAndWarns) {
    open(false);
    ASSERT_TRUE(pump_until(tk, [&] { return window->view().state().connected && !window->view().state().busy; }));
    schedule_update_at_exit();
    connection.disconnecting.gate.clear();
    close_expecting_to_give_up(1);
    EXPECT_FALSE(connection.disconnecting.on_ui_thread);
}

TEST_F(WindowTest, HideAndShow) {
    open();
    pump_for(tk, 50ms);
    tk.call({"wm", "protocol", ".", "WM_DELETE_WINDOW"});
    tk.call({tk.call_text({"wm", "protocol", ".", "WM_DELETE_WINDOW"})});
    EXPECT_EQ(tk.call_text({"wm", "state", "."}), "withdrawn");
    EXPECT_FALSE(window->view().state().closing);
    window->events().post(kestrune::ui::TrayShowEvent{});
    ASSERT_TRUE(pump_until(tk, [&] { return tk.call_text({"wm", "state", "."}) == "normal"; }));
    window->close();
    window->hide_to_tray();
    EXPECT_EQ(tk.call_text({"wm", "state", "."}), "normal") << "hidden while closing";
}

TEST_F(WindowTest, WindowsCloseButtonMinimisesUntilTheTrayIconShows) {
    open(false);  // no notification area here, so the icon never becomes ready
    pump_for(tk, 50ms);
    // Withdrawing here would leave the user without a way to bring the window back.
    window->hide_to_tray();
    // Without a window manager an iconify request may stay pending; what matters is that the
    // window was not withdrawn, which only the tray icon could bring back.
    EXPECT_NE(tk.call_text({"wm", "state", "."}), "withdrawn");
    window->show_main_window();
    EXPECT_EQ(tk.call_text({"wm", "state", "."}), "normal");
}

TEST_F(WindowTest, UsageAnswersOfAnEarlierGenerationAreDropped) {
    connection.figures->usage_gate.clear();  // the window's own queries stay unanswered
    connect_fully();
    // The window's own query is out, and waits.
    ASSERT_TRUE(
        pump_until(tk, [&] { return window->view().polls().usage_pending && connection.figures->usage_calls >= 1; }));
    const long long current = window->view().polls().usage_generation;
    window->events().post(kestrune::ui::UsageEvent{current - 1, nullptr, "未登录"});
    // The stale answer clears the pending mark, so the next tick asks again (and waits).
    ASSERT_TRUE(pump_until(tk, [&] { return connection.figures->usage_calls >= 2; }));
    EXPECT_EQ(tk.get_var(window->view().dashboard().usage_remaining), "套餐剩余 · 正在查询…");
    window->events().post(kestrune::ui::UsageEvent{current, nullptr, "未登录"});
    ASSERT_TRUE(
        pump_until(tk, [&] { return tk.get_var(window->view().dashboard().usage_remaining) == "套餐剩余 · 未登录"; }));
}

TEST_F(WindowTest, APostIsShownAtOnceAndOnlyOneTickStaysPending) {
    connect_fully();
    const std::size_t timers = tk.pending_timers();
    for (int i = 0; i < 50; ++i) {
        const std::string text = "进度 " + std::to_string(i);
        std::thread([&] { window->events().post(kestrune::ui::ProgressEvent{text}); }).join();
        // Only what is ready now: the periodic tick, rescheduled by the last early one, is not due.
        while (tk.pump()) {
        }
        ASSERT_EQ(status(), text);
        ASSERT_EQ(tk.pending_timers(), timers) << "an early tick left another periodic one behind";
    }
}

// Both ways to the restore warning: the restore failed, or the running action outlasted the
// bound. A result that arrives while the warning shows must not run the closing sequence again.
TEST_F(WindowTest, TheRestoreWarningShowsOnceWhenResultsArriveDuringIt) {
    connect_fully();
    connection.disconnecting.fail = [] { throw std::runtime_error("mac_operation_failed"); };
    // One disconnect: the restore is tried once, fails and leads to the warning. A second one
    // would mean that the late result had started the closing again.
    close_expecting_one_warning(1);
}

TEST_F(WindowTest, TheBoundWarningShowsOnceWhenResultsArriveDuringIt) {
    connection.connecting.gate.clear();
    open();
    ASSERT_TRUE(pump_until(tk, [&] { return connection.connecting.calls == 1; }));
    kestrune::set_clock(std::make_shared<kestrune::ScaledClock>(50.0));
    struct RealTime {
        ~RealTime() { kestrune::set_clock(nullptr); }
    } real_time;
    // Zero, because the connect is still running when the bound passes, and the window gives up
    // without trying the restore.
    close_expecting_one_warning(0);
}
