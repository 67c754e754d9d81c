// The window's usage and rate figures and the traffic dialog over the real Tk, driven by the
// window's own ticks against the connection double, on a clock twenty times as fast.
#include <gtest/gtest.h>

#include <cctype>

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "platform/process.hpp"
#include "support_fake_connection.hpp"
#include "support_pump.hpp"
#include "support_window.hpp"
#include "ui/access_log_rules.hpp"
#include "ui/traffic_dialog.hpp"
#include "ui/window.hpp"

using namespace std::chrono_literals;
using kestrune::ClientError;
using kestrune::Json;
using kestrune::gui_test::FakeConnection;
using kestrune::gui_test::pump_for;
using kestrune::gui_test::pump_until;
using kestrune::ui::DialogKind;
using kestrune::ui::GuardInfo;
using kestrune::ui::Tk;
using kestrune::ui::TrafficDialog;
using kestrune::ui::TrafficEvent;
using kestrune::ui::Window;

namespace {

// Drives a real window over a scripted connection and checks the usage figures, the live rate, and
// the traffic dialog's summary, log list and line wrapping. Tests change the connection's figures,
// guard or gates, then pump the event loop until the Tk variables show the expected text, so state
// has to be set before the pump that should observe it. The fixture swaps in the fast clock before
// a window opens, and its helpers wrap these waits. Usage and counters sit behind a mutex shared
// with the connection double; tests that write those fields directly hold it just for the write.
class TrafficTest : public kestrune::gui_test::WindowFixture {
protected:
    // Installed in the constructor, so a window opened by the test body schedules its polls on the
    // fast clock from the start: 30 clock seconds pass in 1.5 real ones, and the pump lengths
    // below are real time.
    TrafficTest() { kestrune::set_clock(std::make_shared<kestrune::ScaledClock>(20)); }
    ~TrafficTest() override { kestrune::set_clock(nullptr); }
    void open() { open_window(); }
    // Opening the window is enough to start a connect; this waits until it has finished and no
    // action is running. A failed ASSERT returns from this helper alone, so the calling test still
    // continues after it.
    void connect_fully() {
        open();
        ASSERT_TRUE(pump_until(tk, [&] { return window->view().state().connected && !window->view().state().busy; }));
    }
    std::string var(const std::string& name) { return tk.get_var(name); }
    bool shows(const std::string& variable, const std::string& text) {
        return pump_until(tk, [&] { return var(variable) == text; });
    }
    // Matches just the fixed start of the text, because the rate figures after the arrow depend on
    // when the samples were taken.
    bool rate_shown() {
        return pump_until(tk, [&] { return var(window->view().dashboard().transfer).rfind("实时流量 · ↑ ", 0) == 0; });
    }
    // The next good sample has just been taken.
    bool next_sample() {
        // Taken by value, since the state changes while the loop pumps. With no earlier sample,
        // the first one to appear counts; otherwise its first member must differ from the old one.
        // An emptied sample does not count.
        const auto before = window->view().state().traffic_sample;
        return pump_until(tk, [&] {
            const auto& now = window->view().state().traffic_sample;
            return now && (!before || now->first != before->first);
        });
    }
};

}  // namespace

TEST_F(TrafficTest, UsageFiguresAfterConnectingAndEveryThirtySeconds) {
    connect_fully();
    ASSERT_TRUE(shows(window->view().dashboard().usage_remaining, "套餐剩余 · 不限量"));
    EXPECT_EQ(var(window->view().dashboard().usage_detail), "套餐流量 · 已用 1.5 KiB · 无总量上限");
    // Measured on the scaled clock. The lower bound leaves 5 clock seconds, a quarter of a real
    // second, for the loop to notice the text after the query was scheduled.
    const auto wait = window->view().polls().usage_next_query - kestrune::clock().now();
    EXPECT_GT(wait, 25s);
    EXPECT_LE(wait, 30s);

    {
        // The block ends the lock before the wait below, so the mutex is not held while the
        // window's next query needs an answer.
        std::lock_guard lock(connection.figures->mutex);
        connection.figures->usage = Json{{"used_bytes", 1536}, {"limit_bytes", 1048576}, {"account_rate_mbps", 50}};
    }
    // 1048576 - 1536 = 1047040 bytes, which is 1022.5 KiB: still under one MiB, so the remainder
    // and the limit appear in different units.
    ASSERT_TRUE(shows(window->view().dashboard().usage_remaining, "套餐剩余 · 1022.5 KiB / 1.0 MiB"));
    EXPECT_EQ(var(window->view().dashboard().usage_detail),
              "套餐流量 · 已用 1.5 KiB / 1.0 MiB · 剩余 1022.5 KiB · 账号限速 50 Mbps");
    // The variable holds the used share in percent, here about 0.1465, and not rounded to a whole
    // number.
    EXPECT_NEAR(std::stod(var(window->view().dashboard().usage_percent)), 1536.0 * 100 / 1048576, 1e-9);
}

TEST_F(TrafficTest, NoUsageQueryWhileAnActionRunsAndOlderAnswersAreDropped) {
    // Cleared before the window opens, so the connect it starts stays unfinished and the window
    // stays busy until the gate is set again.
    connection.connecting.gate.clear();
    open();
    ASSERT_TRUE(pump_until(tk, [&] { return window->view().state().busy; }));
    EXPECT_EQ(var(window->view().dashboard().usage_remaining), "套餐剩余 · 正在查询…");
    // A query from before the connect answers meanwhile: its figures must not show.
    pump_until(
        tk, [&] { return !window->view().polls().usage_pending; }, 1000ms);
    // The count is read after the pending query has had up to a second to settle; one still on its
    // way could otherwise raise it later and look like a new query.
    const int asked = connection.figures->usage_calls;
    pump_for(tk, 600ms);
    EXPECT_EQ(connection.figures->usage_calls, asked);
    EXPECT_EQ(var(window->view().dashboard().usage_remaining), "套餐剩余 · 正在查询…");

    connection.connecting.gate.set();
    ASSERT_TRUE(shows(window->view().dashboard().usage_remaining, "套餐剩余 · 不限量"));
    // Exactly one more: the end of the action brings a fresh query, and the figures now shown come
    // from that one rather than from the answer dropped earlier.
    EXPECT_EQ(connection.figures->usage_calls, asked + 1);
}

TEST_F(TrafficTest, UsageStatusTexts) {
    {
        std::lock_guard lock(connection.figures->mutex);
        // An empty usage is an answer without an account, distinct from the failure set further
        // down, which throws and gives a different text.
        connection.figures->usage.reset();  // nobody signed in
    }
    connect_fully();
    ASSERT_TRUE(shows(window->view().dashboard().usage_remaining, "套餐剩余 · 未登录"));
    EXPECT_EQ(var(window->view().dashboard().usage_detail), "套餐流量 · 未登录");

    {
        std::lock_guard lock(connection.figures->mutex);
        connection.figures->usage_failure = [] { throw ClientError::named("network_error"); };
    }
    // Nothing triggers this query by hand; the wait spans the regular thirty-second interval,
    // about 1.5 real seconds.
    ASSERT_TRUE(shows(window->view().dashboard().usage_remaining, "套餐剩余 · 暂不可用"));
    EXPECT_EQ(var(window->view().dashboard().usage_detail), "套餐流量 · 暂不可用");
    // A failure also puts the bar back to zero, and the pending flag must be down again as after a
    // good answer.
    EXPECT_EQ(std::stod(var(window->view().dashboard().usage_percent)), 0.0);
    EXPECT_FALSE(window->view().polls().usage_pending);

    // Signing out shows its own text until the sign-out's query answers.
    connection.logging_out.gate.clear();
    // No pump follows before the checks, so start() itself has to write both texts. The closed
    // gate keeps the sign-out from completing.
    window->start(kestrune::ui::Action::logout);
    EXPECT_EQ(var(window->view().dashboard().usage_remaining), "套餐剩余 · 正在退出…");
    EXPECT_EQ(var(window->view().dashboard().usage_detail), "套餐流量 · 正在退出…");
}

TEST_F(TrafficTest, RateFromTheSecondGoodSampleOfEachGuard) {
    // Known counters from the beginning, so the later jump to 4096 and 8192 is a plain increase
    // between two samples of one guard.
    connection.figures->set_counters(0, 0);
    open();
    EXPECT_EQ(var(window->view().dashboard().transfer), "实时流量 · 未连接");

    connection.set_guard(GuardInfo{7, std::nullopt});  // started, not ready: no port to ask
    ASSERT_TRUE(shows(window->view().dashboard().transfer, "实时流量 · 正在读取…"));
    pump_for(tk, 400ms);
    EXPECT_EQ(connection.figures->traffic_calls, 0);

    // Same instance number 7, now with a port, so sampling can begin. The first sample has nothing
    // to be compared with, hence the text still says it is reading.
    connection.set_guard(GuardInfo{7, 10085});
    ASSERT_TRUE(next_sample());
    EXPECT_EQ(var(window->view().dashboard().transfer), "实时流量 · 正在读取…");
    EXPECT_EQ(connection.figures->last_port, 10085);
    connection.figures->set_counters(4096, 8192);
    ASSERT_TRUE(rate_shown());

    // A failed sample, then the rate needs two good ones again.
    {
        std::lock_guard lock(connection.figures->mutex);
        connection.figures->counters.reset();
    }
    ASSERT_TRUE(shows(window->view().dashboard().transfer, "实时流量 · 暂不可用"));
    connection.figures->set_counters(8192, 8192);
    // Works because the failed sample emptied traffic_sample: a value here can only be the first
    // good one after the failure. It must not yet produce a rate from the counters seen before the
    // gap.
    ASSERT_TRUE(pump_until(tk, [&] { return window->view().state().traffic_sample.has_value(); }));
    EXPECT_EQ(var(window->view().dashboard().transfer), "实时流量 · 正在读取…");
    ASSERT_TRUE(rate_shown());

    // A failed sample of another guard instance is dropped: had it counted, the rate would need
    // two new samples and "暂不可用" or "正在读取…" would show.
    window->events().post(TrafficEvent{6, kestrune::clock().seconds(), std::nullopt});
    pump_for(tk, 300ms);
    EXPECT_EQ(var(window->view().dashboard().transfer).rfind("实时流量 · ↑ ", 0), 0u)
        << var(window->view().dashboard().transfer);

    // A new guard instance starts over; no guard is "未连接".
    connection.set_guard(GuardInfo{8, 10086});
    ASSERT_TRUE(shows(window->view().dashboard().transfer, "实时流量 · 正在读取…"));
    ASSERT_TRUE(rate_shown());
    EXPECT_EQ(connection.figures->last_port, 10086);
    connection.set_guard(std::nullopt);
    ASSERT_TRUE(shows(window->view().dashboard().transfer, "实时流量 · 未连接"));
}

TEST_F(TrafficTest, HiddenNothingIsQueriedAndShowingRestartsTheRate) {
    // Minimised is the same rule ("iconic"), but Xvfb has no window manager to honour iconify.
    connection.figures->set_counters(0, 0);
    connect_fully();
    connection.set_guard(GuardInfo{7, 10085});
    ASSERT_TRUE(rate_shown());
    ASSERT_TRUE(shows(window->view().dashboard().usage_remaining, "套餐剩余 · 不限量"));
    window->hide_to_tray();
    // Queries already under way when the window hides may still finish and be counted, so they are
    // drained before the baseline is read.
    pump_until(tk, [&] { return !window->view().polls().traffic_pending && !window->view().polls().usage_pending; });
    pump_for(tk, 150ms);
    // The pump of 2000 ms below equals 40 clock seconds, so a usage query would fall due in it if
    // hiding did not stop the polls.
    const int samples = connection.figures->traffic_calls, queries = connection.figures->usage_calls;
    // Several sample periods and more than the thirty seconds between usage queries.
    pump_for(tk, 2000ms);
    EXPECT_EQ(connection.figures->traffic_calls, samples);
    EXPECT_EQ(connection.figures->usage_calls, queries);

    window->show_main_window();
    // The sample from before hiding is not reused: a rate across the hidden time would average
    // over the gap, so two new samples are needed.
    ASSERT_TRUE(shows(window->view().dashboard().transfer, "实时流量 · 正在读取…"));
    EXPECT_TRUE(rate_shown());
    EXPECT_TRUE(pump_until(tk, [&] { return connection.figures->usage_calls > queries; }));
}

TEST_F(TrafficTest, TheDialogIsSingleAndShowsSummaryAndListing) {
    open();
    window->open_dialog(DialogKind::traffic);
    const std::string top = window->view().dialog<TrafficDialog>(DialogKind::traffic)->path();
    ASSERT_FALSE(top.empty());
    window->open_dialog(DialogKind::traffic);  // raised, not duplicated
    EXPECT_EQ(window->view().dialog<TrafficDialog>(DialogKind::traffic)->path(), top);
    EXPECT_EQ(tk.call_text({"wm", "title", top}), "流量与访问日志");
    // The dialog's own minimum, wider where the controls row needs it.
    const auto minimum = items(tk.call({"wm", "minsize", top}));
    EXPECT_GE(std::stoi(minimum[0].text()), 640);
    EXPECT_LE(std::stoi(minimum[0].text()), 660);
    EXPECT_EQ(minimum[1].text(), "380");
    EXPECT_EQ(tk.call_text({"wm", "transient", top}), ".");
    // Lets Tk lay the dialog out before its geometry is read. The result also carries the
    // position, such as 820x520+X+Y, so just its start is compared.
    tk.call({"update"});
    EXPECT_EQ(tk.call_text({"wm", "geometry", top}).rfind("820x520", 0), 0u);

    // The reference stays usable across closing, because the view keeps the dialog object and just
    // its path and log are emptied when the window is destroyed.
    auto& dialog = *window->view().dialog<TrafficDialog>(DialogKind::traffic);
    // No sample: the summary repeats the strip.
    EXPECT_EQ(var(dialog.summary), "实时流量 · 未连接");
    // 1536 and 1048576 bytes come out as 1.5 KiB up and 1.0 MiB down in the proxy row; the other
    // two routes stay at zero.
    connection.figures->set_counters(1536, 1048576);
    connection.set_guard(GuardInfo{3, 10085});
    ASSERT_TRUE(pump_until(tk, [&] { return var(dialog.summary).rfind("本次连接累计", 0) == 0; }));
    EXPECT_EQ(
        var(dialog.summary),
        "本次连接累计\nproxy   上传 1.5 KiB   下载 1.0 MiB\ndirect   上传 0 B   下载 0 B\nblock   上传 0 B   下载 0 B");

    // Records arrive through the connection's ring at the next refresh.
    connection.log.append({"2024/05/01 08:30:00.125000", "proxy", "203.0.113.7:443"});
    ASSERT_TRUE(pump_until(tk, [&] { return dialog.log->shown.size() == 1; }));
    EXPECT_EQ(dialog.log->shown.front(), "2024/05/01 08:30:00.125000  accepted  203.0.113.7:443  [client >> proxy]");

    // The guard gone, the summary goes back to the strip's text.
    connection.set_guard(std::nullopt);
    ASSERT_TRUE(shows(dialog.summary, "实时流量 · 未连接"));
}

TEST_F(TrafficTest, ClosingTheDialogLeavesNothingBehind) {
    open();
    // Counts Tcl commands in the client's namespace plus global variables. A single callback or
    // variable left per opening would make the total grow by 20 over the loop.
    const auto names = [&] {
        return items(tk.call({"info", "commands", "::kestrune::*"})).size() +
               items(tk.call({"info", "globals"})).size();
    };
    // The window's own start-up may still add names, so it gets time to settle before the
    // baseline.
    pump_for(tk, 200ms);
    const std::size_t before = names();
    for (int i = 0; i < 20; ++i) {
        window->open_dialog(DialogKind::traffic);
        const std::string top = window->view().dialog<TrafficDialog>(DialogKind::traffic)->path();
        pump_for(tk, 10ms);
        // Destroyed through Tcl and not through the dialog's own code, so the cleanup has to hang
        // on the window's destruction.
        tk.call({"destroy", top});
        EXPECT_TRUE(window->view().dialog<TrafficDialog>(DialogKind::traffic)->path().empty());
        EXPECT_FALSE(window->view().dialog<TrafficDialog>(DialogKind::traffic)->log);
    }
    EXPECT_EQ(names(), before);
    // The refresh loop ended with the dialog: nothing fires into it now.
    pump_for(tk, 800ms);
    window->open_dialog(DialogKind::traffic);
    EXPECT_TRUE(window->view().dialog<TrafficDialog>(DialogKind::traffic)->is_open());
}

// The plan line follows the dialog's width and keeps each amount with its unit: a line never
// ends in a number whose unit starts the next one.
TEST_F(TrafficTest, ThePlanLineWrapsAtTheDialogsWidth) {
    {
        std::lock_guard lock(connection.figures->mutex);
        connection.figures->usage = Json{{"used_bytes", 10737418240LL},
                                         {"limit_bytes", 107374182400LL},
                                         {"account_rate_mbps", 100},
                                         {"group", "企业专享不限设备高速线路年度套餐（含流媒体解锁）超长名称"}};
    }
    connect_fully();
    window->open_dialog(DialogKind::traffic);
    auto& dialog = *window->view().dialog<TrafficDialog>(DialogKind::traffic);
    // The group name comes with the usage answer, which may arrive after the connect is done;
    // measuring earlier would test a short placeholder text.
    ASSERT_TRUE(
        pump_until(tk, [&] { return tk.get_var(window->view().dashboard().usage_detail).rfind("企业", 0) == 0; }));
    // Splits the text at its line breaks, checks each piece against the width in pixels and
    // against ending in a digit, and returns the number of lines. count holds the breaks passed,
    // so "a\nb" leaves the loop at 1 and gives 2.
    const auto lines_fit = [&](const std::string& width_text) {
        const std::string text = var(dialog.detail);
        const int width = std::stoi(width_text);
        std::size_t start = 0;
        int count = 0;
        for (;; ++count) {
            const std::size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            EXPECT_LE(std::stoi(tk.call_text({"font", "measure", "TkDefaultFont", line})), width) << line;
            // The cast matters for Chinese text: its UTF-8 bytes can be negative as char, which
            // isdigit does not accept.
            EXPECT_FALSE(!line.empty() && std::isdigit(static_cast<unsigned char>(line.back()))) << "cut: " << line;
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return count + 1;
    };
    for (const char* geometry : {"640x380", "820x520", "1200x520"}) {
        SCOPED_TRACE(geometry);
        tk.call({"wm", "geometry", dialog.path(), geometry});
        // The wrap is redone in reaction to the resize, so the loop must run before the label's
        // width and the text are read.
        pump_for(tk, 200ms);
        tk.call({"update"});
        // The label's width is the limit, not the dialog's, as padding around the label takes some
        // of the room.
        const std::string width = tk.call_text({"winfo", "width", dialog.detail_label});
        const int lines = lines_fit(width);
        const std::string whole = tk.get_var(window->view().dashboard().usage_detail);
        // One line where the whole text fits, else as many as it needs.
        if (std::stoi(tk.call_text({"font", "measure", "TkDefaultFont", whole})) <= std::stoi(width))
            EXPECT_EQ(lines, 1) << var(dialog.detail);
        else EXPECT_GE(lines, 2) << var(dialog.detail);
    }
    // Shown whole where there is room for it.
    tk.call({"wm", "geometry", dialog.path(), "1900x520"});
    pump_for(tk, 200ms);
    // Equality with the strip's text also proves that breaks inserted at the narrower sizes are
    // gone again.
    EXPECT_EQ(var(dialog.detail), tk.get_var(window->view().dashboard().usage_detail));
}

TEST_F(TrafficTest, ScreenshotOfTheDialog) {
    connection.figures->set_counters(3 << 20, 120 << 20);
    {
        std::lock_guard lock(connection.figures->mutex);
        connection.figures->usage = Json{{"used_bytes", 7516192768LL},
                                         {"limit_bytes", 107374182400LL},
                                         {"account_rate_mbps", 100},
                                         {"group", "月付进阶版"}};
    }
    connect_fully();
    connection.set_guard(GuardInfo{1, 10085});
    const char* hosts[] = {"www.example.com:443", "api.example.net:443", "[2001:db8::1]:443",
                           "203.0.113.7:443",     "cdn.example.cn:443",  "ads.example.org:443"};
    const char* routes[] = {"proxy", "proxy", "proxy", "proxy", "direct", "block"};
    // Seconds are padded to two digits and the six hosts and routes repeat: i = 7 gives
    // 08:30:07.125000 with index 1, api.example.net by proxy.
    for (int i = 0; i < 40; ++i)
        connection.log.append({"2024/05/01 08:30:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".125000",
                               routes[i % 6], hosts[i % 6]});
    window->open_dialog(DialogKind::traffic);
    // This wait and the three after it make sure the list, plan line, summary and rate are all
    // filled before the picture is taken.
    ASSERT_TRUE(pump_until(
        tk, [&] { return window->view().dialog<TrafficDialog>(DialogKind::traffic)->log->shown.size() == 40; }));
    ASSERT_TRUE(pump_until(
        tk, [&] { return tk.get_var(window->view().dashboard().usage_detail).rfind("月付进阶版", 0) == 0; }));
    ASSERT_TRUE(pump_until(tk, [&] {
        return var(window->view().dialog<TrafficDialog>(DialogKind::traffic)->summary).rfind("本次连接累计", 0) == 0;
    }));
    ASSERT_TRUE(rate_shown());
    pump_for(tk, 300ms);
    tk.call({"update"});
    const auto folder = std::filesystem::path(KESTRUNE_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "traffic-dialog.png").string();
    // The X window id tells the capture program which window to grab, so the picture holds the
    // dialog and not the whole screen.
    const std::string id =
        tk.call_text({"winfo", "id", window->view().dialog<TrafficDialog>(DialogKind::traffic)->path()});
    auto shot = kestrune::platform::Process::start({.argv = {"/usr/bin/import", "-window", id, path}});
    EXPECT_EQ(shot->wait(), 0);
    // Checks that a picture was written, not what it looks like; the file stays in the build
    // folder for a person to view.
    EXPECT_GT(std::filesystem::file_size(path), 0u);
}
