// How long a connection worker's stage updates take while the window keeps building reports:
// the report copies the snapshot under the lock and formats outside it, so an update should
// never wait for a whole report. Counters: mean and worst update in nanoseconds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/diagnostics.hpp"

namespace {

using kestrune::CheckResults;
using kestrune::Diagnostics;

const CheckResults CHECKS = {{kestrune::Check::dns, {"通过", 3}},     {kestrune::Check::tcp, {"端口 443 通过", 12}},
                             {kestrune::Check::tls, {"通过", 40}},    {kestrune::Check::http, {"通过", 55}},
                             {kestrune::Check::config, {"通过", 80}}, {kestrune::Check::egress, {"通过", 900}}};

// With reporting set, a second thread builds reports from the same Diagnostics for as long as the
// timed loop runs; without it the same updates run uncontended as the baseline.
void stage_updates(benchmark::State& state, bool reporting) {
    Diagnostics diagnostics;
    std::atomic<bool> done{false};
    std::thread reporter;
    if (reporting) {
        reporter = std::thread([&] {
            // Relaxed order is enough because the flag publishes no other data; the join below
            // does the synchronizing.
            while (!done.load(std::memory_order_relaxed))
                benchmark::DoNotOptimize(diagnostics.report("已连接", CHECKS));
        });
    }
    std::int64_t worst = 0, total = 0, count = 0;
    for (auto _ : state) {
        const auto begun = std::chrono::steady_clock::now();
        diagnostics.start();
        diagnostics.enter(kestrune::Stage::authorization);
        diagnostics.enter(kestrune::Stage::configuration);
        diagnostics.fail(std::optional<std::string_view>("proxy_pending"));
        // Four updates are timed as one group and averaged, so a single 4000 ns wait among three
        // near-instant calls shows as about 1000 ns, in the worst figure too.
        const auto took =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begun).count() / 4;
        worst = std::max<std::int64_t>(worst, took);
        total += took;
        ++count;
    }
    // Set before the join, or the reporter would loop forever; the join must come before
    // diagnostics and done, which the thread uses by reference, go out of scope.
    done = true;
    if (reporter.joinable()) reporter.join();
    state.counters["mean_update_ns"] =
        static_cast<double>(total) / static_cast<double>(std::max<std::int64_t>(count, 1));
    state.counters["worst_update_ns"] = static_cast<double>(worst);
}

void BM_StageUpdates(benchmark::State& state) { stage_updates(state, false); }
void BM_StageUpdatesWhileReporting(benchmark::State& state) { stage_updates(state, true); }

// The stages are set up once outside the loop, so only the report is timed, with no other thread
// competing.
void BM_Report(benchmark::State& state) {
    Diagnostics diagnostics;
    diagnostics.start();
    diagnostics.enter(kestrune::Stage::authorization);
    diagnostics.fail(std::optional<std::string_view>("cancelled"));
    for (auto _ : state) benchmark::DoNotOptimize(diagnostics.report("未连接", CHECKS));
}

}  // namespace

BENCHMARK(BM_StageUpdates);
// Wall time, since time spent blocked on a lock would not show in this thread's processor time.
BENCHMARK(BM_StageUpdatesWhileReporting)->UseRealTime();
BENCHMARK(BM_Report);
