// The diagnostics window over the real Tk: one window at a time, the report growing as checks
// arrive, following the main window's state, keeping the reader's place, copying exactly what
// it shows, and stopping its self-test when it closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support_fake_connection.hpp"
#include "support_pump.hpp"
#include "support_screenshot.hpp"
#include "support_window.hpp"
#include "ui/diagnostics_dialog.hpp"
#include "ui/tk.hpp"
#include "ui/window.hpp"

using namespace std::chrono_literals;
using kestrune::CancelFlag;
using kestrune::Check;
using kestrune::CheckOutcome;
using kestrune::CheckSink;
using kestrune::gui_test::FakeConnection;
using kestrune::gui_test::pump_for;
using kestrune::gui_test::pump_until;
using kestrune::ui::DiagnosticsDialog;
using kestrune::ui::DialogKind;
using kestrune::ui::Tk;
using kestrune::ui::Window;

namespace {

// Opens the window with its automatic connect held at the gate, so a test chooses when the main
// window's state changes. Self-tests run off the Tk thread and may block on the release flag while
// the test body goes on pumping events.
class DiagnosticsDialogTest : public kestrune::gui_test::WindowFixture {
protected:
    CancelFlag release;  // lets a held self-test go on

    void SetUp() override {
        connection.connecting.gate.clear();  // the automatic connect stays in progress until a test lets it go
        open_window();
    }
    void TearDown() override {
        // Comes first because the base teardown waits until no self-test is running, and one may
        // still be blocked on this flag. Closing the dialog next stops a self-test that waits for
        // its stop flag instead.
        release.set();
        close_dialog(DialogKind::diagnostics);
        WindowFixture::TearDown();
    }

    // The dialog object outlasts its toplevel: after closing, path() is empty, so a test can still
    // ask through this reference whether the window is open.
    const kestrune::ui::DiagnosticsDialog& dialog() {
        return *window->view().dialog<DiagnosticsDialog>(DialogKind::diagnostics);
    }
    // The "end-1c" leaves out the newline that a Tk text widget keeps after its last character.
    std::string text() { return tk.call_text({dialog().text_widget(), "get", "1.0", "end-1c"}); }
    // Pumps events while it waits, since the report can only grow when Tk runs. Gives false after
    // two seconds without the line, so callers assert on the result.
    bool shows(const std::string& line) {
        return pump_until(
            tk, [&] { return text().find(line) != std::string::npos; }, 2000ms);
    }
};

}  // namespace

TEST_F(DiagnosticsDialogTest, OpensOnceAndShowsChecksAsTheyArrive) {
    connection.self_test = [this](CancelFlag& stop, const CheckSink& sink) {
        // Holds back all results until the opening report has been checked; the limit keeps a
        // failed test from blocking the worker for good.
        release.wait(5s);
        sink({Check::dns, CheckOutcome::passed, 12});
        sink({Check::tcp, CheckOutcome::passed, 30, 443});
        sink({Check::tls, CheckOutcome::certificate_refused, 41});
        (void)stop;
    };
    window->open_dialog(DialogKind::diagnostics);
    const std::string top = window->view().dialog<DiagnosticsDialog>(DialogKind::diagnostics)->path();
    EXPECT_EQ(tk.call_text({"wm", "title", top}), "Kestrune 连接诊断");
    EXPECT_EQ(tk.call_text({"wm", "transient", top}), ".");
    // Lets Tk lay the window out, without which the width and height below would not be the real
    // ones.
    tk.call({"update"});
    EXPECT_EQ(tk.call_text({"winfo", "width", top}), "555");
    EXPECT_EQ(tk.call_text({"winfo", "height", top}), "470");
    EXPECT_EQ(tk.call_text({dialog().text_widget(), "cget", "-wrap"}), "word");
    EXPECT_EQ(tk.call_text({dialog().text_widget(), "cget", "-state"}), "disabled");

    // Right away: the first check runs, the others wait.
    const std::string opening = text();
    EXPECT_NE(opening.find("DNS 解析：检测中…\nTCP 连接：未检测\nTLS 证书与握手：未检测\n业务服务响应：未检测\n"
                           "账号代理配置：未检测\nXray 出网：未检测"),
              std::string::npos)
        << opening;

    // A second press raises the same window and starts nothing.
    window->open_dialog(DialogKind::diagnostics);
    EXPECT_EQ(window->view().dialog<DiagnosticsDialog>(DialogKind::diagnostics)->path(), top);
    pump_for(tk, 100ms);
    // The pumping before this gives a wrongly started second self-test time to be counted.
    EXPECT_EQ(connection.self_tests_started, 1);

    release.set();
    const auto posted = std::chrono::steady_clock::now();
    ASSERT_TRUE(shows("TLS 证书与握手：证书校验失败（41 毫秒）"));
    // Stricter than the two seconds that shows() allows: results must appear within 1.5 seconds of
    // the release.
    EXPECT_LT(std::chrono::steady_clock::now() - posted, 1500ms);
    const std::string report = text();
    // The port is shown only where the check carries one: the TCP result with 30 and 443 reads "端口
    // 443 通过（30 毫秒）", while DNS has just its time.
    EXPECT_NE(report.find("DNS 解析：通过（12 毫秒）\nTCP 连接：端口 443 通过（30 毫秒）\n"), std::string::npos);
    // A failed check is the last: the later ones stay unchecked.
    EXPECT_NE(report.find("业务服务响应：未检测\n账号代理配置：未检测\nXray 出网：未检测"), std::string::npos);
}

TEST_F(DiagnosticsDialogTest, StateLineFollowsTheMainWindow) {
    // The attempt has to be under way and held at its gate first; from there the test moves the
    // stages on by hand through connection.diagnostics.
    ASSERT_TRUE(pump_until(tk, [&] { return connection.connecting.calls == 1; }));
    connection.diagnostics.start();
    window->open_dialog(DialogKind::diagnostics);
    EXPECT_NE(text().find("客户端状态：连接处理中"), std::string::npos);
    EXPECT_NE(text().find("原代理设置恢复：进行中\n账号授权：未执行"), std::string::npos);

    // The attempt moves on while the window is open.
    connection.diagnostics.enter(kestrune::Stage::authorization);
    ASSERT_TRUE(shows("原代理设置恢复：通过\n账号授权：进行中"));

    // Marked as succeeded before the gate opens, so the authorization line already reads as passed
    // when the connected state shows.
    connection.diagnostics.succeed();
    connection.connecting.gate.set();
    ASSERT_TRUE(shows("客户端状态：已连接"));
    EXPECT_NE(text().find("账号授权：通过"), std::string::npos);

    window->start(kestrune::ui::Action::disconnect);
    ASSERT_TRUE(pump_until(tk, [&] { return !window->view().state().busy && !window->view().state().connected; }));
    ASSERT_TRUE(shows("客户端状态：未连接"));
}

TEST_F(DiagnosticsDialogTest, KeepsTheReadersPlaceAndSelection) {
    connection.self_test = [this](CancelFlag&, const CheckSink& sink) {
        release.wait(5s);
        sink({Check::dns, CheckOutcome::passed, 12});
    };
    ASSERT_TRUE(pump_until(tk, [&] { return window->view().state().busy; }));  // the state line holds still from here
    window->open_dialog(DialogKind::diagnostics);
    const std::string top = window->view().dialog<DiagnosticsDialog>(DialogKind::diagnostics)->path();
    const std::string widget = dialog().text_widget();
    // A short window, so that the report scrolls.
    tk.call({"wm", "geometry", top, "555x200"});
    tk.call({"update"});
    tk.call({widget, "yview", "moveto", 0.3});
    tk.call({widget, "tag", "add", "sel", "2.0", "2.4"});
    const std::string before = tk.call_text({widget, "yview"});
    // yview gives two fractions, the top and bottom of the visible part, such as "0.3 0.8". A text
    // starting with "0.0 " means that the view never left the top, and the test would prove
    // nothing.
    ASSERT_NE(before.rfind("0.0 ", 0), 0u) << "the report does not scroll: " << before;

    pump_for(tk, 1200ms);  // refreshes with nothing new
    EXPECT_EQ(tk.call_text({widget, "yview"}), before);
    // Deleting text in Tk also drops its tags, so a surviving selection shows that the refreshes
    // left this line alone.
    EXPECT_EQ(tk.call_text({widget, "tag", "ranges", "sel"}), "2.0 2.4");

    release.set();
    ASSERT_TRUE(shows("DNS 解析：通过（12 毫秒）"));
    const double first_before = std::stod(before.substr(0, before.find(' ')));
    const std::string after = tk.call_text({widget, "yview"});
    // Compares the top fraction only, with some tolerance: the fractions are relative to the whole
    // report, whose height can change with the length of a line.
    EXPECT_NEAR(std::stod(after.substr(0, after.find(' '))), first_before, 0.02) << before << " / " << after;
}

TEST_F(DiagnosticsDialogTest, CopyPutsExactlyTheShownReportOnTheClipboard) {
    window->open_dialog(DialogKind::diagnostics);
    const std::string top = window->view().dialog<DiagnosticsDialog>(DialogKind::diagnostics)->path();
    EXPECT_EQ(tk.get_var(dialog().feedback()), "");
    std::string button;
    // The button is found by its class three levels below the toplevel. The last TButton found is
    // kept, and the label check below makes sure it is the copy button.
    for (const auto& path : kestrune::ui::items(tk.call({"winfo", "children", top}))) {
        for (const auto& inner : kestrune::ui::items(tk.call({"winfo", "children", path.text()})))
            for (const auto& leaf : kestrune::ui::items(tk.call({"winfo", "children", inner.text()})))
                if (tk.call_text({"winfo", "class", leaf.text()}) == "TButton") button = leaf.text();
    }
    ASSERT_FALSE(button.empty());
    EXPECT_EQ(tk.call_text({button, "cget", "-text"}), "复制诊断结果");
    tk.call({button, "invoke"});
    const std::string clipboard = tk.call_text({"clipboard", "get", "-displayof", top});
    EXPECT_EQ(clipboard, text());
    EXPECT_NE(clipboard.back(), '\n');
    // A position of 0 means that the report begins with this heading, which carries the version
    // given to open_window.
    EXPECT_EQ(clipboard.rfind("Kestrune Proxy 开发版 · ", 0), 0u);
    EXPECT_EQ(tk.get_var(dialog().feedback()), "已复制诊断结果");
    kestrune::gui_test::screenshot(tk, "diagnostics.png", top);
}

TEST_F(DiagnosticsDialogTest, ClosingStopsTheSelfTestAndItsLateResultsAreNotShown) {
    CancelFlag stopped;
    connection.self_test = [&stopped](CancelFlag& stop, const CheckSink& sink) {
        for (Check check : {Check::dns, Check::tcp, Check::tls, Check::http, Check::config})
            sink({check, CheckOutcome::passed, 5});
        // The isolated egress check: its core runs until the window goes.
        if (stop.wait(5s)) stopped.set();
        // Sent after the stop, when the window is already gone: a late result has to be dropped
        // without harm.
        sink({Check::egress, CheckOutcome::passed, 900});
    };
    window->open_dialog(DialogKind::diagnostics);
    const std::string top = window->view().dialog<DiagnosticsDialog>(DialogKind::diagnostics)->path();
    ASSERT_TRUE(shows("账号代理配置：通过（5 毫秒）"));

    // A child's destruction is not the window's.
    const std::string widget = dialog().text_widget();
    // A toplevel's bindings also receive the events of the widgets inside it, so the dialog has to
    // tell a child's destruction from its own. Taking the child for the window would stop the
    // self-test here.
    tk.call({"destroy", widget});
    pump_for(tk, 100ms);
    EXPECT_FALSE(stopped.is_set());

    tk.call({"destroy", top});
    ASSERT_TRUE(pump_until(tk, [&] { return connection.self_tests_running == 0; }));
    EXPECT_TRUE(stopped.is_set());
    EXPECT_TRUE(window->view().dialog<DiagnosticsDialog>(DialogKind::diagnostics)->path().empty());

    // A new window runs a new self-test and shows nothing of the old one's.
    connection.self_test = [](CancelFlag&, const CheckSink&) {};
    window->open_dialog(DialogKind::diagnostics);
    EXPECT_NE(window->view().dialog<DiagnosticsDialog>(DialogKind::diagnostics)->path(), top);
    pump_for(tk, 700ms);
    EXPECT_EQ(connection.self_tests_started, 2);
    EXPECT_NE(text().find("Xray 出网：未检测"), std::string::npos);
    EXPECT_NE(text().find("DNS 解析：检测中…"), std::string::npos);
}

TEST_F(DiagnosticsDialogTest, QuickReopeningRunsOneSelfTestAtATimeAndTheLatestOpeningsLast) {
    // Shared with the self-tests, which may end after this body.
    struct Count {
        // Guards both counters, which are changed by the self-tests and read by the test body. The
        // field most keeps the highest number that ran at once.
        std::mutex mutex;
        int running = 0, most = 0;
    };
    auto count = std::make_shared<Count>();
    connection.self_test = [count](CancelFlag& stop, const CheckSink& sink) {
        {
            std::lock_guard lock(count->mutex);
            count->most = std::max(count->most, ++count->running);
        }
        sink({Check::config, CheckOutcome::passed, 5});
        // A check that notices the stop only at its next stop point, a while later.
        if (stop.wait(5s)) std::this_thread::sleep_for(1500ms);
        std::lock_guard lock(count->mutex);
        --count->running;
    };
    for (int i = 0; i < 5; ++i) {
        window->open_dialog(DialogKind::diagnostics);
        // Gives the first self-test time to start before its window is destroyed.
        pump_for(tk, 20ms);
        tk.call({"destroy", window->view().dialog<DiagnosticsDialog>(DialogKind::diagnostics)->path()});
    }
    window->open_dialog(DialogKind::diagnostics);
    // The first opening's self-test ends first; of the four closed meanwhile none runs.
    ASSERT_TRUE(pump_until(
        tk, [&] { return text().find("账号代理配置：通过（5 毫秒）") != std::string::npos; }, 5s));
    // The first and the sixth opening count; the four between were closed before their turn came.
    EXPECT_EQ(connection.self_tests_started, 2);
    // Needed because the last self-test is still running, waiting for its stop. The lock ends with
    // this body, before TearDown closes the dialog, so that self-test can then take the mutex and
    // finish.
    std::lock_guard lock(count->mutex);
    EXPECT_EQ(count->most, 1);
}

TEST_F(DiagnosticsDialogTest, OpeningAndClosingLeavesNothingBehind) {
    const auto count = [&](const char* pattern, const char* kind) {
        return kestrune::ui::items(tk.call({"info", kind, pattern})).size();
    };
    // One round before the baseline, so that whatever the first opening creates once and keeps is
    // not taken for a leak.
    window->open_dialog(DialogKind::diagnostics);
    tk.call({"destroy", window->view().dialog<DiagnosticsDialog>(DialogKind::diagnostics)->path()});
    pump_for(tk, 50ms);
    const std::size_t commands = count("::kestrune::cb*", "commands");
    for (int i = 0; i < 20; ++i) {
        window->open_dialog(DialogKind::diagnostics);
        pump_for(tk, 10ms);
        tk.call({"destroy", window->view().dialog<DiagnosticsDialog>(DialogKind::diagnostics)->path()});
        pump_for(tk, 10ms);
    }
    // A single callback left behind by each round would make this 20 more than the baseline.
    EXPECT_EQ(count("::kestrune::cb*", "commands"), commands);
    // Compared with zero, not a baseline: the feedback variable must go with its window.
    EXPECT_EQ(count("::kestrune::feedback*", "vars"), 0u);
}
