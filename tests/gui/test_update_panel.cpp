// The Windows update card over the real Tk (the Windows layout runs on every platform): when
// updates are offered at all, and a check that downloads, verifies and offers the two choices.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/updater.hpp"
#include "support_fake_connection.hpp"
#include "support_pump.hpp"
#include "support_screenshot.hpp"
#include "support_window.hpp"
#include "ui/tk.hpp"
#include "ui/window.hpp"

using namespace std::chrono_literals;
using kestrune::CancelFlag;
using kestrune::DownloadProgress;
using kestrune::OFFICIAL_ORIGIN;
using kestrune::Release;
using kestrune::gui_test::FakeConnection;
using kestrune::gui_test::pump_for;
using kestrune::gui_test::pump_until;
using kestrune::ui::Tk;
using kestrune::ui::Window;

namespace {

// The size is 2 × 1024 × 1024 = 2097152 bytes, which the status texts below show as "2.0 MiB". The
// version is one patch above the "1.2.3" that open() passes by default, so a check finds something
// to offer.
const Release NEWER{"1.2.4", std::string(64, 'a'), 2 * 1024 * 1024};

class UpdatePanelTest : public kestrune::gui_test::WindowFixture {
protected:
    // The worker meets these in the order declared: the first inside the check, the other three
    // inside the download. A gate stays open once set, so a test may set it before the worker
    // arrives.
    CancelFlag checked, downloading, received_all, verified;  // gates of the scripted worker

    // The false selects the Windows layout. The other layout has no update panel, and panel()
    // would then dereference a null pointer.
    void open(const std::string& version = "1.2.3") { open_window(false, version); }
    // A check that finds NEWER and downloads it, each step held at its gate.
    void offer_newer() {
        // The panel refuses to check for any other origin. Call this before open(), because the
        // first check starts by itself soon afterwards.
        connection.origin = OFFICIAL_ORIGIN;
        connection.release_check = [this](const std::string&) {
            // The limit on each wait lets the worker end even if a failed assertion leaves its
            // gate closed.
            checked.wait(5s);
            return std::optional<Release>(NEWER);
        };
        connection.release_download = [this](const Release& release, const CancelFlag& stop,
                                             const DownloadProgress& progress) -> std::optional<std::string> {
            downloading.wait(5s);
            // The whole size is reported in one step, so the percentage jumps from 0% to 100% with
            // nothing between.
            progress(release.size, release.size);
            received_all.wait(5s);
            // The stop flag is read only after received_all opens. A test that closes the window
            // must do so before setting that gate, or the download would go on to return an
            // installer path.
            if (stop.is_set()) return std::nullopt;
            verified.wait(5s);
            return "/data/" + release.filename();
        };
    }
    void TearDown() override {
        // Opening the gates before the base teardown frees a worker that a failed test left
        // waiting; the scripted callbacks use this fixture's members, so they must not outlive it.
        for (auto* gate : {&checked, &downloading, &received_all, &verified}) gate->set();
        WindowFixture::TearDown();
    }

    const kestrune::ui::UpdatePanel& panel() { return *window->view().update_panel(); }
    std::string status() { return tk.get_var(panel().update_status); }
    std::string state(const std::string& widget) { return tk.call_text({widget, "cget", "-state"}); }
    bool mapped(const std::string& widget) {
        // Tk maps and unmaps widgets in idle callbacks, so without this the answer could describe
        // the layout before the latest change.
        tk.call({"update", "idletasks"});
        return tk.call_text({"winfo", "ismapped", widget}) == "1";
    }
    // Tk gives this position relative to the parent, so comparisons mean something only between
    // widgets that share one.
    int x(const std::string& widget) { return std::stoi(tk.call_text({"winfo", "x", widget})); }
};

}  // namespace

TEST(UpdatePanel, NotOfferedOutsideTheOfficialOriginOrARelease) {
    struct Case {
        std::string origin, version;
    };
    // Each case breaks one condition: the first has a release version but a local origin, the rest
    // the official origin but a version that is not a release. "1.02.3" fails on its leading zero.
    const Case cases[] = {
        {"http://127.0.0.1:18080", "1.2.3"},
        {OFFICIAL_ORIGIN, "开发版"},
        {OFFICIAL_ORIGIN, "未知"},
        {OFFICIAL_ORIGIN, "1.02.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin + " " + c.version);
        Tk tk;
        FakeConnection connection;
        connection.origin = c.origin;
        tk.call({"wm", "withdraw", "."});
        Window window(tk, connection.ports(), c.version, false);
        tk.call({"wm", "deiconify", "."});
        // Long enough for an automatic check to have started, so the zero count below covers that
        // path as well as the direct call.
        pump_for(tk, 800ms);
        auto& panel = kestrune::gui_test::drive(window.view().update_panel());
        EXPECT_EQ(tk.call_text({panel.update_check, "cget", "-state"}), "disabled");
        // Calling the method directly bypasses the disabled button, so the refusal has to come
        // from the panel itself.
        panel.check_update();
        pump_for(tk, 100ms);
        EXPECT_EQ(connection.release_checks, 0);
        EXPECT_EQ(tk.get_var(panel.update_status), "当前版本 " + c.version);
        EXPECT_EQ(tk.call_text({"winfo", "ismapped", panel.update_install}), "0");
        // The automatic connect must finish before the window, the connection and Tk are destroyed
        // at the end of this pass.
        ASSERT_TRUE(pump_until(tk, [&] { return !window.view().state().busy; }));
    }
}

TEST_F(UpdatePanelTest, CheckDownloadVerifyAndChoose) {
    offer_newer();
    open();
    EXPECT_EQ(status(), "当前版本 1.2.3");
    EXPECT_EQ(state(panel().update_check), "normal");

    // The first check runs by itself, shortly after start.
    ASSERT_TRUE(pump_until(
        tk, [&] { return connection.release_checks == 1; }, 2000ms));
    pump_for(tk, 50ms);
    EXPECT_EQ(status(), "当前版本 1.2.3 · 正在检查更新…");
    EXPECT_EQ(state(panel().update_check), "disabled");
    EXPECT_FALSE(mapped(panel().update_install));
    EXPECT_FALSE(mapped(panel().update_meter));

    checked.set();
    // The meter appears once a release is found; the download is still held at its gate, so it
    // reads 0%.
    ASSERT_TRUE(pump_until(tk, [&] { return mapped(panel().update_meter); }));
    EXPECT_EQ(tk.get_var(panel().update_percent), "0%");
    EXPECT_EQ(status(), "正在下载 v1.2.4 · 0 B / 2.0 MiB");

    downloading.set();
    // Everything has arrived, but received_all still holds the worker, which keeps the verifying
    // state on screen long enough to examine.
    ASSERT_TRUE(pump_until(tk, [&] { return tk.get_var(panel().update_percent) == "100%"; }));
    EXPECT_EQ(status(), "正在校验 v1.2.4 · 2.0 MiB / 2.0 MiB");
    EXPECT_EQ(tk.call_text({panel().update_bar, "cget", "-value"}), "100");
    kestrune::gui_test::screenshot(tk, "update-verifying.png");

    received_all.set();
    verified.set();
    ASSERT_TRUE(pump_until(tk, [&] { return mapped(panel().update_install); }));
    EXPECT_EQ(status(), "v1.2.4 已下载并校验。请选择安装时间。");
    EXPECT_FALSE(mapped(panel().update_meter));
    EXPECT_EQ(state(panel().update_check), "normal");
    EXPECT_EQ(state(panel().update_install), "normal");
    EXPECT_EQ(state(panel().update_schedule), "normal");
    // From the right edge: install now, install at exit, check.
    EXPECT_GT(x(panel().update_install), x(panel().update_schedule));
    EXPECT_GT(x(panel().update_schedule), x(panel().update_check));
    kestrune::gui_test::screenshot(tk, "update-ready.png");

    // The same button schedules and cancels: the first press plans the install at exit, the second
    // returns to the open choice.
    tk.call({panel().update_schedule, "invoke"});
    EXPECT_EQ(status(), "v1.2.4 已下载并校验。已安排在退出时安装。");
    EXPECT_EQ(tk.call_text({panel().update_schedule, "cget", "-text"}), "取消计划");
    tk.call({panel().update_schedule, "invoke"});
    EXPECT_EQ(status(), "v1.2.4 已下载并校验。请选择安装时间。");
    EXPECT_EQ(tk.call_text({panel().update_schedule, "cget", "-text"}), "退出时安装");

    // A second check hides the choices until it ends; failing, it keeps the ready update.
    connection.release_check = [](const std::string&) -> std::optional<Release> {
        throw kestrune::ClientError("api_unreachable");
    };
    tk.call({panel().update_check, "invoke"});
    // Nothing pumps the event loop between the press and this look, so the command itself must
    // hide the choices, not a later event.
    EXPECT_FALSE(mapped(panel().update_install));
    ASSERT_TRUE(pump_until(tk, [&] { return mapped(panel().update_install); }));
    EXPECT_EQ(status(), "v1.2.4 已下载并校验。请选择安装时间。 检查或下载更新失败，请重试。");
}

TEST_F(UpdatePanelTest, ClosingDuringADownloadStopsItAndInstallsNothing) {
    offer_newer();
    open();
    checked.set();
    downloading.set();
    ASSERT_TRUE(pump_until(tk, [&] { return tk.get_var(panel().update_percent) == "100%"; }));
    // The worker is waiting at received_all here, so the stop is set before it looks at the flag
    // and it returns no installer.
    window->close();
    EXPECT_TRUE(window->view().update_panel()->stopped());
    received_all.set();
    verified.set();
    ASSERT_TRUE(pump_until(tk, [&] { return !tk.root_exists(); }));
    EXPECT_FALSE(window->view().outcome().update_to_install.has_value());
    // The worker may end after the window is gone; waiting for the count to reach zero shows that
    // none is left running.
    EXPECT_TRUE(pump_until(tk, [&] { return connection.update_workers_running == 0; }));
}

TEST_F(UpdatePanelTest, UpdateEventsAfterCloseAreDropped) {
    offer_newer();
    open();
    connection.connecting.gate.clear();  // keeps the window open while closing
    // The close waits only for an action already running, so the connect must have begun before
    // close() is called.
    ASSERT_TRUE(pump_until(tk, [&] { return window->view().state().busy; }));
    window->close();
    // Posted directly, without the scripted download, this is the event a worker would deliver too
    // late; the card must not take it as a pending update.
    window->events().post(kestrune::ui::UpdateReadyEvent{"/data/x.exe", NEWER});
    pump_for(tk, 300ms);
    EXPECT_FALSE(window->view().update_panel()->card.pending());
    connection.connecting.gate.set();
    ASSERT_TRUE(pump_until(tk, [&] { return !tk.root_exists(); }));
}
