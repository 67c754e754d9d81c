// Soak runs of the window process: its resident memory over a long connected idle time and over
// many connect/disconnect cycles, over the real Tk on a private display against the stand-ins
// (real guard, core, service, egress and helper on loopback), as the window runs: its ticks, the
// traffic sample every 2 s (a counter query child and a worker thread each), the usage query every
// 30 s, the connection workers of each cycle.
//
//   gui_bench_soak [--idle-minutes M] [--cycles N] [--speed S] [--every SECONDS]
//
//   --idle-minutes M  connected and idle for M minutes of real time (default 30; 0: none)
//   --cycles N        N connect/disconnect cycles through the window's toggle (default 200; 0: none)
//   --speed S         the window's clock runs S times as fast, so its samples and queries come S
//                     times as often (up to one a tick): an idle minute stands for S minutes
//   --every SECONDS   how often the idle run prints the memory so far (default 60)
//
// Prints the resident memory (VmRSS) at the start and end of each part and its growth, against
// the goal of under 1 MiB for each part. A figure, not a test: nothing is asserted.
// Run: build/dev/tests/gui_bench_soak (needs the stand-ins and src/Kestrune-Guard of the tree).
#include <tcl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/run_gui.hpp"
#include "base/clock.hpp"
#include "bench_stand_ins.hpp"
#include "platform/family.hpp"
#include "support_display.hpp"
#include "support_pump.hpp"
#include "ui/tk.hpp"
#include "ui/window.hpp"

using namespace kestrune;
using Steady = std::chrono::steady_clock;

namespace {

using gui_test::run_until;

double rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long kib = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> kib;
            break;
        }
        status.ignore(1 << 12, '\n');
    }
    return static_cast<double>(kib) / 1024.0;
}

void run_for(ui::Tk& tk, Steady::duration span) {
    run_until(
        tk, [] { return false; }, span);
}

void print_growth(const char* part, double start, double end) {
    std::printf("%s: resident memory %.2f MiB -> %.2f MiB, growth %+.2f MiB (goal: under 1 MiB)\n", part, start, end,
                end - start);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    double idle_minutes = 30, speed = 1, every = 60;
    int cycles = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const double value = std::atof(argv[i + 1]);
        if (option == "--idle-minutes") idle_minutes = value;
        else if (option == "--cycles") cycles = static_cast<int>(value);
        else if (option == "--speed") speed = value;
        else if (option == "--every") every = value;
        else {
            std::fprintf(stderr, "unknown option %s (see the top of tests/gui/bench_soak.cpp)\n", option.c_str());
            return 2;
        }
    }

    gui_test::PrivateDisplay display;
    bench::Rig rig;
    rig.connection.reset();  // its pairing is stored; the window makes a connection of its own
    if (speed != 1) set_clock(std::make_shared<ScaledClock>(speed));
    ui::Tk tk;
    const auto port = app::open_connection_with_guard(rig.origin, rig.xray, platform::data_dir(), rig.guard);
    ui::Window window(tk, port.ports, "开发版", true);
    auto connected = [&] { return window.view().state().connected && !window.view().state().busy; };
    if (!run_until(tk, connected, std::chrono::seconds(60))) {
        std::fprintf(stderr, "no connection: %s\n", tk.get_var(window.view().state().status).c_str());
        return 1;
    }
    // The first samples, queries and allocations of a fresh window are not growth.
    run_for(tk, std::chrono::seconds(20));

    if (idle_minutes > 0) {
        const double start = rss_mib();
        const auto begin = Steady::now();
        const auto end =
            begin + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(idle_minutes * 60));
        const auto step = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(every));
        while (Steady::now() < end) {
            run_for(tk, std::min<Steady::duration>(step, end - Steady::now()));
            const double minutes = std::chrono::duration<double, std::ratio<60>>(Steady::now() - begin).count();
            std::printf("  idle %.1f min (%.1f min of the window's clock): %.2f MiB\n", minutes, minutes * speed,
                        rss_mib());
            std::fflush(stdout);
        }
        if (!window.view().state().connected) std::printf("  the connection ended during the idle run\n");
        char part[96];
        std::snprintf(part, sizeof part, "connected idle %.0f min (%.0f min of the window's clock)", idle_minutes,
                      idle_minutes * speed);
        print_growth(part, start, rss_mib());
    }

    if (cycles > 0) {
        // A press as a person makes it, once the button has settled after its last change.
        const auto press = [&] {
            run_for(tk, std::chrono::duration_cast<Steady::duration>(ui::Window::TOGGLE_SETTLE / speed) +
                            std::chrono::milliseconds(10));
            window.toggle_connection();
        };
        auto cycle = [&] {
            press();  // disconnect
            if (!run_until(
                    tk, [&] { return !window.view().state().busy && !window.view().state().connected; },
                    std::chrono::seconds(60)))
                return false;
            press();  // connect
            return run_until(tk, connected, std::chrono::seconds(60));
        };
        for (int i = 0; i < 10; ++i)
            if (!cycle()) return std::fprintf(stderr, "a warm-up cycle did not end\n"), 1;
        const double start = rss_mib();
        for (int i = 1; i <= cycles; ++i) {
            if (!cycle()) {
                std::fprintf(stderr, "cycle %d did not end: %s\n", i, tk.get_var(window.view().state().status).c_str());
                return 1;
            }
            if (i % 50 == 0) std::printf("  %d cycles: %.2f MiB\n", i, rss_mib());
        }
        char part[64];
        std::snprintf(part, sizeof part, "%d connect/disconnect cycles", cycles);
        print_growth(part, start, rss_mib());
    }

    window.close();
    run_for(tk, std::chrono::seconds(30));  // ends with the root
    set_clock(nullptr);
    return 0;
}
