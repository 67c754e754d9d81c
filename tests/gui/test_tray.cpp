// The Windows family's tray icon as the window drives it, over a recording stand-in for the
// shell's icon: what it shows through a connection's life, its menu's connection item, the
// one-time word when the window hides; the start hidden (--background); and the main window's
// "开机自动启动" switch over its port.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tray.hpp"
#include "support_pump.hpp"
#include "support_screenshot.hpp"
#include "support_window.hpp"
#include "ui/tray_rules.hpp"

using kestrune::gui_test::pump_for;
using kestrune::gui_test::pump_until;
using kestrune::platform::TrayLook;
using kestrune::platform::TrayState;

namespace {

using namespace std::chrono_literals;

// What the shell was told, shared between the test and the icon the window owns.
struct Shell {
    std::mutex mutex;
    std::vector<TrayLook> looks;  // the first look, then every update
    std::vector<std::string> balloons;
    kestrune::platform::TrayChoice choice;
    bool accepts = true;  // whether the shell shows the icon
    kestrune::CancelFlag stopped;

    TrayLook last() {
        std::lock_guard lock(mutex);
        return looks.back();
    }
    std::size_t balloon_count() {
        std::lock_guard lock(mutex);
        return balloons.size();
    }
};

class RecordingIcon : public kestrune::platform::TrayIcon {
public:
    explicit RecordingIcon(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}
    void run(const std::function<void()>& setup) override {
        setup();
        shell_->stopped.wait(std::chrono::seconds(60));
    }
    bool show() override { return shell_->accepts; }
    void update(const TrayLook& look) override {
        std::lock_guard lock(shell_->mutex);
        shell_->looks.push_back(look);
    }
    void balloon(const std::string& title, const std::string& text, std::function<void()> shown) override {
        {
            std::lock_guard lock(shell_->mutex);
            shell_->balloons.push_back(title + ": " + text);
        }
        shown();
    }
    void stop() override { shell_->stopped.set(); }

private:
    std::shared_ptr<Shell> shell_;
};

class TrayTest : public kestrune::gui_test::WindowFixture {
protected:
    void SetUp() override {
        tray_factory = [shell = shell](const std::string&, const TrayLook& look,
                                       kestrune::platform::TrayChoice choice) {
            std::lock_guard lock(shell->mutex);
            shell->looks.push_back(look);
            shell->choice = std::move(choice);
            return std::make_unique<RecordingIcon>(shell);
        };
    }
    // The Windows layout, which has the tray; ready once the icon shows.
    void open_with_tray() {
        open_window(false);
        ASSERT_TRUE(pump_until(tk, [&] { return window->view().tray()->ready(); }));
    }
    void choose(std::size_t index, const std::string& text) { shell->choice(index, text); }
    bool connected() { return window->view().state().connected && !window->view().state().busy; }
    std::string window_state() { return tk.call_text({"wm", "state", "."}); }

    std::shared_ptr<Shell> shell = std::make_shared<Shell>();
};

}  // namespace

TEST_F(TrayTest, TheIconTooltipAndMenuFollowTheConnectionWithinTheTick) {
    connection.connecting.gate.clear();
    open_with_tray();
    const TrayLook first = shell->looks.front();
    EXPECT_EQ(first.state, TrayState::disconnected);
    EXPECT_EQ(first.tooltip, "Kestrune · 未连接");
    ASSERT_EQ(first.menu.size(), 4u);
    EXPECT_EQ(first.menu[0].text, "连接");
    EXPECT_EQ(first.menu[2].text, "显示主界面");
    EXPECT_TRUE(first.menu[2].is_default);
    EXPECT_EQ(first.menu[3].text, "退出程序");

    // The automatic connect, held at the service: connecting, and the menu offers the cancel.
    ASSERT_TRUE(pump_until(tk, [&] { return shell->last().state == TrayState::connecting; }));
    EXPECT_EQ(shell->last().tooltip, "Kestrune · 正在连接…");
    EXPECT_EQ(shell->last().menu[0].text, "取消");
    EXPECT_TRUE(shell->last().menu[0].enabled);

    connection.connecting.gate.set();
    // The tick that shows the connection also tells the tray.
    ASSERT_TRUE(pump_until(tk, [&] { return connected(); }));
    EXPECT_EQ(shell->last().state, TrayState::connected);
    EXPECT_EQ(shell->last().tooltip, "Kestrune · 已连接 · 香港 01 😀");
    EXPECT_EQ(shell->last().menu[0].text, "断开");

    // Only changes reach the shell: idle ticks tell it nothing.
    const std::size_t told = shell->looks.size();
    pump_for(tk, 400ms);
    EXPECT_EQ(shell->looks.size(), told);

    // The guard lost: the window recovers, and the tray no longer promises a connection.
    connection.set_guard_failure([] { throw kestrune::ClientError("xray_stopped"); });
    ASSERT_TRUE(pump_until(tk, [&] { return !window->view().state().connected && !window->view().state().busy; }));
    EXPECT_EQ(shell->last().state, TrayState::disconnected);
    EXPECT_EQ(shell->last().menu[0].text, "连接");
}

TEST_F(TrayTest, TheMenusConnectionItemRunsTheButtonsCommandOnlyWhileItStillOffersIt) {
    open_with_tray();
    ASSERT_TRUE(pump_until(tk, [&] { return connected(); }));

    choose(kestrune::ui::TRAY_TOGGLE, "断开");
    ASSERT_TRUE(pump_until(tk, [&] { return !window->view().state().connected && !window->view().state().busy; }));
    EXPECT_EQ(connection.disconnecting.calls, 1);
    EXPECT_EQ(tk.get_var(window->view().state().status), "已断开。");
    EXPECT_EQ(shell->last().menu[0].text, "连接");

    // A menu opened before that disconnect, chosen after it: it offered "断开", which the window
    // no longer offers, so nothing starts.
    const int connects = connection.connecting.calls;
    choose(kestrune::ui::TRAY_TOGGLE, "断开");
    pump_for(tk, 300ms);
    EXPECT_EQ(connection.connecting.calls, connects);

    choose(kestrune::ui::TRAY_TOGGLE, "连接");
    ASSERT_TRUE(pump_until(tk, [&] { return connected(); }));
    EXPECT_EQ(connection.connecting.calls, connects + 1);

    // While the close runs the button is disabled, and so is the item.
    window->close();
    pump_for(tk, 50ms);
    if (tk.root_exists()) {
        EXPECT_FALSE(shell->last().menu[0].enabled);
    }
    ASSERT_TRUE(pump_until(tk, [&] { return !tk.root_exists(); }));
}

TEST_F(TrayTest, TheFirstHideWhileConnectedSaysOnceThatTheProxyStaysOn) {
    open_with_tray();
    // Not connected yet (the automatic connect still waits): no word.
    window->hide_to_tray();
    EXPECT_EQ(shell->balloon_count(), 0u);
    window->show_main_window();
    ASSERT_TRUE(pump_until(tk, [&] { return connected(); }));

    window->hide_to_tray();
    EXPECT_EQ(window_state(), "withdrawn");
    ASSERT_EQ(shell->balloon_count(), 1u);
    EXPECT_EQ(shell->balloons[0], "Kestrune: Kestrune 仍在运行，系统代理保持开启。点击托盘图标可打开窗口。");
    ASSERT_TRUE(pump_until(tk, [&] { return connection.hint_shown(); }));
    EXPECT_EQ(connection.hint_notes, 1);

    window->show_main_window();
    window->hide_to_tray();
    EXPECT_EQ(shell->balloon_count(), 1u) << "shown once";
}

TEST_F(TrayTest, AWordShownAtAnEarlierStartIsNotShownAgain) {
    connection.set_hint_shown(true);
    open_with_tray();
    ASSERT_TRUE(pump_until(tk, [&] { return connected(); }));
    window->hide_to_tray();
    EXPECT_EQ(shell->balloon_count(), 0u);
}

TEST_F(TrayTest, ABackgroundStartStaysHiddenAndConnects) {
    tk.call({"wm", "withdraw", "."});
    window = std::make_unique<kestrune::ui::Window>(tk, connection.ports(), "开发版", false, tray_factory);
    window->start_hidden();
    ASSERT_TRUE(pump_until(tk, [&] { return connected(); }));
    pump_for(tk, 200ms);
    EXPECT_EQ(window_state(), "withdrawn");
    EXPECT_EQ(tk.call_text({"winfo", "ismapped", "."}), "0");
    EXPECT_EQ(shell->last().state, TrayState::connected);
    // The tray's "显示主界面" brings it.
    choose(kestrune::ui::TRAY_SHOW, "显示主界面");
    ASSERT_TRUE(pump_until(tk, [&] { return window_state() == "normal"; }));
}

// Without a visible icon nothing could bring a hidden window back: it waits minimised, in the
// taskbar. (Xvfb has no window manager to keep it iconic: what counts is that it is not
// withdrawn, which only the icon could undo.)
TEST_F(TrayTest, ABackgroundStartWithoutAnIconThatShowsWaitsMinimisedAndConnects) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the shell refuses the icon" : "no notification area");
        kestrune::gui_test::FakeConnection fresh;
        if (refused) shell->accepts = false;
        else tray_factory = [](auto&&...) { return std::unique_ptr<kestrune::platform::TrayIcon>(); };
        kestrune::ui::Tk own;
        own.call({"wm", "withdraw", "."});
        auto hidden = std::make_unique<kestrune::ui::Window>(own, fresh.ports(), "开发版", false, tray_factory);
        hidden->start_hidden();
        ASSERT_TRUE(pump_until(own, [&] { return own.call_text({"wm", "state", "."}) != "withdrawn"; }));
        ASSERT_TRUE(pump_until(own, [&] { return hidden->view().state().connected && !hidden->view().state().busy; }));
        EXPECT_NE(own.call_text({"wm", "state", "."}), "withdrawn");
        hidden->close();
        ASSERT_TRUE(pump_until(own, [&] { return !own.root_exists(); }));
    }
}

TEST_F(TrayTest, TheStartWithTheSystemSwitchShowsAndChangesTheSystemsState) {
    connection.login_item = true;
    open_window();
    const std::string button = window->view().dashboard().login_item,
                      variable = window->view().dashboard().login_item_var;
    EXPECT_EQ(tk.call_text({button, "cget", "-text"}), "开机自动启动");
    EXPECT_EQ(tk.get_var(variable), "1") << "the system's state at the start";

    tk.call({button, "invoke"});
    EXPECT_FALSE(connection.login_item);
    EXPECT_EQ(tk.get_var(variable), "0");
    tk.call({button, "invoke"});
    EXPECT_TRUE(connection.login_item);
    EXPECT_EQ(tk.get_var(variable), "1");
    kestrune::gui_test::screenshot(tk, "dashboard-login-item-on.png");

    // Refused: one clear box, and the switch shows what the system still has.
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "switching off" : "switching on");
        connection.login_failure = true;
        std::string seen;
        answer_box(".", &seen);
        tk.call({button, "invoke"});
        EXPECT_EQ(seen.rfind("开机自动启动 / 无法", 0), 0u) << seen;
        EXPECT_EQ(connection.login_item, on);
        EXPECT_EQ(tk.get_var(variable), on ? "1" : "0");
        connection.login_failure = false;
        connection.login_item = !on;
        tk.set_var(variable, on ? "0" : "1");
    }
    EXPECT_EQ(connection.login_changes, 4);
}
