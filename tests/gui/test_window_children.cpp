// The window process's own children (isolated cores, statistics queries) end with it: whichever
// worker started one and however far it has got, none is left running, nor unreaped, once the
// window mode has returned.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/run_gui.hpp"
#include "core/isolated_core.hpp"
#include "core/nodes.hpp"
#include "core/supervisor.hpp"
#include "core/telemetry.hpp"
#include "platform/family.hpp"
#include "standins/standins.hpp"
#include "support_fake_connection.hpp"
#include "support_held_fake.hpp"
#include "support_pump.hpp"

namespace {

namespace fs = std::filesystem;
using kestrune::CancelFlag;
using kestrune::gui_test::FakeConnection;
using kestrune::gui_test::find_button;
using kestrune::gui_test::held;
using kestrune::ui::Tk;

// Children of this process whose program is `program`, running or ended but not yet reaped.
std::vector<long> children_of(const std::string& program) { return standins::children_of(::getpid(), program); }

// The self-test's egress check, the speed test and the counter query over the real stand-in
// core, as the client's own connection runs them (each isolated core under a guard of its own).
class CoreConnection : public FakeConnection {
public:
    CoreConnection() {
        self_test = [](CancelFlag& stop, const kestrune::CheckSink&) {
            try {
                kestrune::run_isolated({.xray = standins::core_program(),
                                        .link = standins::LINK,
                                        .stop = stop,
                                        .on_ready = [](const kestrune::guard_protocol::Ready&) {},
                                        .guard_command = standins::guard_program()});
            } catch (const std::exception&) {
            }
        };
    }
    kestrune::SpeedResult speed_test(const kestrune::Node& node, CancelFlag& stop) override {
        return kestrune::speed_test(standins::core_program(), node, stop, standins::guard_program());
    }
    std::function<std::optional<kestrune::TrafficCounters>(int)> traffic_query() override {
        return [](int port) { return kestrune::traffic_stats(standins::core_program(), port); };
    }
};

// Presses the buttons in order, each once it shows; then, once a core runs (the window's own
// child, or its isolated guard's, which the stand-in core names in `pidfile`), quits.
void press_then_quit(Tk& tk, std::vector<std::string> buttons, std::vector<long>& seen, const std::string& pidfile) {
    tk.after(50, [&tk, buttons, &seen, pidfile]() mutable {
        if (!tk.root_exists()) return;
        if (!buttons.empty()) {
            if (const std::string path = find_button(tk, buttons.front()); !path.empty()) {
                buttons.erase(buttons.begin());
                tk.call({path, "invoke"});
            }
        } else {
            seen = children_of(standins::core_program());
            if (seen.empty()) seen = standins::pids_in(pidfile);
            if (!seen.empty()) {
                // The application's quit command, as the menu or a quit signal would run it.
                tk.after(300, [&tk] { tk.call({"::tk::mac::Quit"}); });
                return;
            }
        }
        press_then_quit(tk, buttons, seen, pidfile);
    });
}

class WindowChildren : public testing::Test {
protected:
    void SetUp() override { home_.emplace("HOME", dir.path().string()); }
    void TearDown() override {
        // Whatever a failed case left must not run on beyond the test.
        for (const std::string& program : {standins::core_program(), standins::guard_program()})
            for (long pid : children_of(program)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    standins::TempDir dir;
    standins::Egress egress{dir};

private:
    std::optional<standins::ScopedEnv> home_;
};

}  // namespace

TEST_F(WindowChildren, NoChildOutlivesTheWindowProcess) {
    // The egress answers late, so each core is still waiting for its probe at the quit.
    egress.set("echo", "delay 8000");
    struct Case {
        const char* name;
        std::vector<std::string> buttons;
        bool connected;  // a guard with a statistics port, which the counter query asks
        const char* query_hangs;
    };
    const Case cases[] = {
        {"the self-test's isolated core", {"一键诊断"}, false, "0"},
        {"a speed test's isolated core", {"选择节点", "测速全部"}, false, "0"},
        {"a statistics query that never answers", {}, true, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standins::ScopedEnv hang("KESTRUNE_CORE_STATS_HANG", c.query_hangs);
        const std::string pidfile = (dir.path() / (std::string("cores-") + std::to_string(&c - cases))).string();
        standins::ScopedEnv pids("KESTRUNE_CORE_PIDFILE", pidfile);
        std::vector<long> seen;
        Tk tk;
        press_then_quit(tk, c.buttons, seen, pidfile);
        const int status = kestrune::app::run_window(
            tk, "http://127.0.0.1:18080", standins::core_program(), [&](auto&&...) -> kestrune::app::OpenConnection {
                auto fake = std::make_shared<CoreConnection>();
                fake->set_nodes(
                    {kestrune::Node{std::string(64, 'a'), "香港 01", "node.kestrune.test:443", standins::LINK}});
                if (c.connected) fake->set_guard(kestrune::ui::GuardInfo{1, 9});
                return held(fake);
            });
        EXPECT_EQ(status, 0);
        ASSERT_FALSE(seen.empty()) << "no child was started";
        EXPECT_EQ(children_of(standins::core_program()), std::vector<long>{})
            << "a child of the window process outlived it (or was never waited for)";
        EXPECT_EQ(children_of(standins::guard_program()), std::vector<long>{})
            << "an isolated core's guard outlived it";
        for (long pid : standins::pids_in(pidfile)) EXPECT_FALSE(standins::pid_alive(pid)) << "core " << pid;
        for (const auto& entry : fs::directory_iterator(kestrune::platform::data_dir()))
            EXPECT_NE(entry.path().filename().string().rfind("core-", 0), 0u)
                << "the record of an ended core stayed: " << entry.path().filename();
    }
}

TEST_F(WindowChildren, TheStartRemovesThePartialDownloadsOfAKilledWindow) {
    const fs::path folder = kestrune::platform::data_dir();
    for (const char* name : {"Kestrune-Setup-1.2.4-x64.part", "Kestrune-Setup-1.2.5-x64.part"})
        std::ofstream(folder / name) << "cut short by a kill";
    std::ofstream(folder / "Kestrune-Setup-1.2.5-x64.exe") << "verified, not yet handed over";
    Tk tk;
    tk.after(300, [&tk] { tk.call({"::tk::mac::Quit"}); });
    EXPECT_EQ(kestrune::app::run_window(
                  tk, "http://127.0.0.1:18080", "/nonexistent/xray",
                  [](auto&&...) -> kestrune::app::OpenConnection { return held(std::make_shared<FakeConnection>()); }),
              0);
    EXPECT_FALSE(fs::exists(folder / "Kestrune-Setup-1.2.4-x64.part"));
    EXPECT_FALSE(fs::exists(folder / "Kestrune-Setup-1.2.5-x64.part"));
    EXPECT_TRUE(fs::exists(folder / "Kestrune-Setup-1.2.5-x64.exe"));
}
