// How soon the window shows what its workers post, over the real Tk on a private display. Each
// figure comes twice: "woken" is the client (a post wakes the UI thread), "tick_only" the same
// window with the wake unhooked, so that results wait for the periodic tick.
//   PostToWidget      a worker thread's post until the status line shows its text (the window
//                     over the test double; posts at random moments of the tick period)
//   StartToConnected  toolkit root, window and automatic connect with a stored session until
//                     the status line reads "已连接 …", against the stand-ins (real guard, core,
//                     service and egress on loopback); process start and loading are not in it
//   ReadyToStatus     the guard's ready line until the status line reads "已连接 …" (a scripted
//                     guard that notes when it writes the line; the rest as StartToConnected)
//   QuitToRestored    the quit command of a connected window until its closing sequence has
//                     closed the guard (which restores the system proxy) and ended the window
// Run: build/dev/tests/gui_bench_window (needs the stand-ins and src/Kestrune-Guard of the tree).
#include <benchmark/benchmark.h>
#include <tcl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/run_gui.hpp"
#include "bench_stand_ins.hpp"
#include "platform/family.hpp"
#include "support_display.hpp"
#include "support_fake_connection.hpp"
#include "support_pump.hpp"
#include "ui/tk.hpp"
#include "ui/window.hpp"

using namespace kestrune;
using Steady = std::chrono::steady_clock;

namespace {

using gui_test::run_until;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(benchmark::State& state, std::vector<double> samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["p95_ms"] = samples[samples.size() * 95 / 100];
    state.counters["max_ms"] = samples.back();
}

void BM_PostToWidget(benchmark::State& state, bool woken) {
    ui::Tk tk;
    gui_test::FakeConnection connection;
    ui::Window window(tk, connection.ports(), "开发版", true);
    if (!woken) window.events().on_post(nullptr);
    if (!run_until(
            tk, [&] { return window.view().state().connected && !window.view().state().busy; },
            std::chrono::seconds(10)))
        return state.SkipWithError("the window did not connect");
    std::mt19937 random(7);
    std::uniform_int_distribution<int> offset_us(0, 150000);
    std::vector<double> samples;
    int n = 0;
    for (auto _ : state) {
        const std::string text = "进度 " + std::to_string(++n);
        std::atomic<Steady::rep> posted{0};
        std::thread poster([&, wait = offset_us(random)] {
            std::this_thread::sleep_for(std::chrono::microseconds(wait));
            posted = Steady::now().time_since_epoch().count();
            window.events().post(ui::ProgressEvent{text});
        });
        const bool shown = run_until(
            tk, [&] { return tk.get_var(window.view().state().status) == text; }, std::chrono::seconds(5));
        const auto at = Steady::now();
        poster.join();
        if (!shown) return state.SkipWithError("the post never reached the status line");
        const auto took = at - Steady::time_point(Steady::duration(posted.load()));
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        samples.push_back(ms(took));
    }
    report(state, std::move(samples));
}

void BM_StartToConnected(benchmark::State& state, bool woken) {
    bench::Rig rig;
    rig.connection.reset();  // its pairing is stored; each start makes a connection of its own
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Steady::now();
        ui::Tk tk;
        tk.call({"wm", "withdraw", "."});
        const auto port = app::open_connection_with_guard(rig.origin, rig.xray, platform::data_dir(), rig.guard);
        ui::Window window(tk, port.ports, "开发版", true);
        if (!woken) window.events().on_post(nullptr);
        tk.call({"wm", "deiconify", "."});
        const bool connected = run_until(
            tk, [&] { return window.view().state().connected; }, std::chrono::seconds(30));
        const auto took = Steady::now() - start;
        if (!connected || tk.get_var(window.view().state().status).rfind("已连接 · ", 0) != 0)
            return state.SkipWithError(("no connection: " + tk.get_var(window.view().state().status)).c_str());
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        samples.push_back(ms(took));

        state.PauseTiming();
        window.close();
        run_until(
            tk, [] { return false; }, std::chrono::seconds(30));  // ends with the root
        state.ResumeTiming();
    }
    report(state, std::move(samples));
}

// A guard that answers at once as a real one would once its core is ready, writing the wall-clock
// moment of its ready line (nanoseconds) into `stamp` just before the line; it stays until its
// standard input ends, as a real guard does.
std::string scripted_guard(const std::filesystem::path& folder) {
    const auto script = folder / "scripted-guard";
    std::ofstream(script) << "#!/bin/sh\n"
                             "read request\n"
                             "echo '{\"stage\": \"probe\"}'\n"
                             "echo '{\"stage\": \"system_proxy\"}'\n"
                             "sleep 0.05\n"
                             "date +%s%N >\"$(dirname \"$0\")/stamp\"\n"
                             "echo '{\"ready\": true, \"exit_ip\": \"203.0.113.7\", \"port\": 9, "
                             "\"probe_port\": 9, \"stats_port\": null}'\n"
                             "cat >/dev/null\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script.string();
}

void BM_ReadyToStatus(benchmark::State& state) {
    bench::Rig rig;
    rig.connection.reset();
    const std::string guard = scripted_guard(rig.root);
    std::vector<double> samples;
    for (auto _ : state) {
        std::filesystem::remove(rig.root / "stamp");
        ui::Tk tk;
        const auto port = app::open_connection_with_guard(rig.origin, rig.xray, platform::data_dir(), guard);
        ui::Window window(tk, port.ports, "开发版", true);
        const bool connected = run_until(
            tk, [&] { return window.view().state().connected; }, std::chrono::seconds(30));
        const auto at = std::chrono::system_clock::now();
        long long stamp = 0;
        std::ifstream(rig.root / "stamp") >> stamp;
        if (!connected || stamp == 0)
            return state.SkipWithError(("no connection: " + tk.get_var(window.view().state().status)).c_str());
        const auto took = at - std::chrono::system_clock::time_point(std::chrono::nanoseconds(stamp));
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        samples.push_back(std::chrono::duration<double, std::milli>(took).count());
        window.close();
        run_until(
            tk, [] { return false; }, std::chrono::seconds(30));
    }
    report(state, std::move(samples));
}

void BM_QuitToRestored(benchmark::State& state) {
    bench::Rig rig;
    rig.connection.reset();
    std::vector<double> samples;
    for (auto _ : state) {
        state.PauseTiming();
        ui::Tk tk;
        const auto port = app::open_connection_with_guard(rig.origin, rig.xray, platform::data_dir(), rig.guard);
        ui::Window window(tk, port.ports, "开发版", true);
        if (!run_until(
                tk, [&] { return window.view().state().connected; }, std::chrono::seconds(30)))
            return state.SkipWithError(("no connection: " + tk.get_var(window.view().state().status)).c_str());
        // Somewhere in the tick period, as a person's click would be.
        run_until(
            tk, [] { return false; }, std::chrono::milliseconds(100 + 13 * static_cast<int>(samples.size()) % 150));
        state.ResumeTiming();
        const auto start = Steady::now();
        window.close();
        run_until(
            tk, [] { return false; }, std::chrono::seconds(30));  // ends with the root
        const auto took = Steady::now() - start;
        if (window.view().outcome().abandoned) return state.SkipWithError("the close gave up");
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        samples.push_back(ms(took));
    }
    report(state, std::move(samples));
}

}  // namespace

BENCHMARK(BM_ReadyToStatus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_QuitToRestored)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_PostToWidget, woken, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK_CAPTURE(BM_PostToWidget, tick_only, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK_CAPTURE(BM_StartToConnected, woken, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_StartToConnected, tick_only, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

int main(int argc, char** argv) {
    gui_test::PrivateDisplay display;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
