// How soon the window shows what its workers post, over the real Tk on a private display. Each
// figure comes twice: "woken" is the client (a post wakes the UI thread), "tick_only" the same
// window with the wake unhooked, so that results wait for the periodic tick.
//   PostToWidget      a worker thread's post until the status line shows its text (the window
//                     over the test double; posts at random moments of the tick period)
//   StartToConnected  toolkit root, window and automatic connect with a stored session until
//                     the status line reads "已连接 …", against the stand-ins (real guard, core,
//                     service and egress on loopback); process start and loading are not in it
// Run: build/dev/tests/gui_bench_window (needs the stand-ins and src/Kestrune-Guard of the tree).
#include <benchmark/benchmark.h>
#include <tcl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "ui/tk.hpp"
#include "ui/window.hpp"

using namespace kestrune;
using Steady = std::chrono::steady_clock;

namespace {

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The event loop as run_gui runs it: waiting for events, not polling.
bool run_until(ui::Tk& tk, const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = Steady::now() + limit;
    while (!done()) {
        if (Steady::now() >= end || !tk.root_exists()) return false;
        Tcl_DoOneEvent(0);
    }
    return true;
}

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
    ui::Window window(tk, connection, "开发版", true);
    if (!woken) window.events().on_post(nullptr);
    if (!run_until(
            tk, [&] { return window.state().connected && !window.state().busy; }, std::chrono::seconds(10)))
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
            tk, [&] { return tk.get_var(window.state().status) == text; }, std::chrono::seconds(5));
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
        const auto port = ui::open_connection_with_guard(rig.origin, rig.xray, platform::data_dir(), rig.guard);
        ui::Window window(tk, *port, "开发版", true);
        if (!woken) window.events().on_post(nullptr);
        tk.call({"wm", "deiconify", "."});
        const bool connected = run_until(
            tk, [&] { return window.state().connected; }, std::chrono::seconds(30));
        const auto took = Steady::now() - start;
        if (!connected || tk.get_var(window.state().status).rfind("已连接 · ", 0) != 0)
            return state.SkipWithError(("no connection: " + tk.get_var(window.state().status)).c_str());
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

}  // namespace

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
