// The traffic dialog's cost on the UI thread: an access-log refresh of a full ring with a few
// new records, one with nothing new, and the window process's CPU while the dialog is open and
// access records arrive at 200 a second. Needs an X display (xvfb-run).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "../tests/gui/support_fake_connection.hpp"
#include "core/access_log.hpp"
#include "ui/access_log_view.hpp"
#include "ui/dialog_scope.hpp"
#include "ui/theme.hpp"
#include "ui/tk.hpp"
#include "ui/traffic_dialog.hpp"
#include "ui/window.hpp"

using namespace kestrune;
using namespace kestrune::ui;
using kestrune::ui::DialogKind;

namespace {

AccessEntry record(std::uint64_t n) {
    const char* routes[] = {"proxy", "proxy", "direct", "block"};
    return {"2024/05/01 08:30:" + std::to_string(10 + n % 50) + "." + std::to_string(100000 + n % 900000),
            routes[n % 4], "host" + std::to_string(n) + ".example.com:443"};
}

// A mapped dialog-sized view over a full ring.
struct ViewFixture {
    Tk tk;
    SwitchImages images = configure_dashboard(tk);
    AccessLog ring;
    Scope scope{tk};
    std::string top = tk.child(".");
    std::unique_ptr<AccessLogView> view;
    std::uint64_t next = 0;

    explicit ViewFixture(const char* keyword) {
        tk.call({"wm", "withdraw", "."});
        tk.call({"toplevel", top});
        tk.call({"wm", "geometry", top, "820x520"});
        view = std::make_unique<AccessLogView>(scope, top, ring, true);
        tk.call({"pack", view->frame, "-fill", "both", "-expand", 1});
        for (; next < AccessLog::CAPACITY; ++next) ring.append(record(next));
        tk.set_var(view->keyword, keyword);
        view->refresh();
        tk.call({"update"});
    }
    ~ViewFixture() {
        view.reset();
        scope.release();
    }
};

bool have_display(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return true;
    state.SkipWithError("no X display: run under xvfb-run");
    return false;
}

void BM_RefreshNothingNew(benchmark::State& state) {
    if (!have_display(state)) return;
    ViewFixture f("");
    for (auto _ : state) f.view->refresh();
}
BENCHMARK(BM_RefreshNothingNew)->Unit(benchmark::kMicrosecond);

// Five records arrive per refresh; with state.range(1) the redraw the toolkit then does at idle
// time is counted too, since it runs on the same thread.
void BM_RefreshFiveNew(benchmark::State& state) {
    if (!have_display(state)) return;
    ViewFixture f(state.range(0) ? "example" : "");
    for (auto _ : state) {
        for (int i = 0; i < 5; ++i) f.ring.append(record(f.next++));
        f.view->refresh();
        if (state.range(1)) f.tk.call({"update", "idletasks"});
    }
    state.SetLabel(std::string(state.range(0) ? "text filter" : "no filter") + (state.range(1) ? ", redraw" : ""));
}
BENCHMARK(BM_RefreshFiveNew)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Unit(benchmark::kMicrosecond);

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The whole window process: the window's ticks over the connection double, the open dialog's
// 650 ms refresh, and a thread appending 200 records a second as the guard handle's reader does.
void BM_DialogOpenCpu(benchmark::State& state) {
    if (!have_display(state)) return;
    const auto span = std::chrono::seconds(state.range(0));
    double percent = 0;
    for (auto _ : state) {
        Tk tk;
        gui_test::FakeConnection connection;
        tk.call({"wm", "withdraw", "."});
        Window window(tk, connection.ports(), "bench", true);
        tk.call({"wm", "deiconify", "."});
        window.open_dialog(DialogKind::traffic);
        connection.set_guard(GuardInfo{1, std::nullopt});

        std::atomic<bool> stop{false};
        std::thread writer([&] {
            auto due = std::chrono::steady_clock::now();
            for (std::uint64_t n = 0; !stop; ++n) {
                connection.log.append(record(n));
                due += std::chrono::milliseconds(5);
                std::this_thread::sleep_until(due);
            }
        });
        // The event loop as the client runs it, blocking between events, until the span is over.
        const double cpu0 = cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        double cpu1 = 0;
        tk.after(static_cast<int>(std::chrono::milliseconds(span).count()), [&] {
            cpu1 = cpu_seconds();
            tk.call({"destroy", "."});
        });
        tk.main_loop();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        percent = 100.0 * (cpu1 - cpu0) / wall;
        stop = true;
        writer.join();
    }
    state.counters["cpu_pct_of_one_core"] = percent;
}
BENCHMARK(BM_DialogOpenCpu)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
