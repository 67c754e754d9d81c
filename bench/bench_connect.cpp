// Connecting with a stored session against the local stand-ins (service over HTTPS, egress echo,
// core, macOS helper, the client as guard), all real processes on loopback. Wall time per
// connect, split by the stages the guard reports:
//   before_guard_ms  recovery, session, configuration and catalogue (all the client's own)
//   core_ready_ms    the guard's start, its scopes and the core until its port accepts
//   probe_ms         the egress probe through the core
//   after_probe_ms   the system proxy and the ready report
//   client_ms        everything but core_ready_ms and probe_ms
// Needs the stand-ins of the same build tree (tools/...) and src/kestrune.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/clock.hpp"
#include "bench_stand_ins.hpp"
#include "core/api.hpp"
#include "core/connection.hpp"
#include "core/guard_handle.hpp"
#include "platform/family.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using namespace kestrune;
using Steady = std::chrono::steady_clock;

namespace {

using bench::Rig;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_ConnectWithStoredSession(benchmark::State& state) {
    Rig rig;
    double before_guard = 0, core_ready = 0, probe = 0, after_probe = 0, client = 0;
    for (auto _ : state) {
        // The stage moments, seen by sampling the diagnostics while the worker connects.
        std::atomic<bool> done{false};
        Steady::time_point at_xray{}, at_probe{}, at_system_proxy{};
        std::thread sampler([&] {
            while (!done.load()) {
                auto active = rig.connection->diagnostics().snapshot().active;
                auto now = Steady::now();
                if (active == kestrune::Stage::xray && at_xray == Steady::time_point{}) at_xray = now;
                if (active == kestrune::Stage::probe && at_probe == Steady::time_point{}) at_probe = now;
                if (active == kestrune::Stage::system_proxy && at_system_proxy == Steady::time_point{})
                    at_system_proxy = now;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        CancelFlag cancel;
        auto start = Steady::now();
        rig.connection->connect(cancel, {});
        auto end = Steady::now();
        done = true;
        sampler.join();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());

        before_guard += ms(at_xray - start);
        core_ready += ms(at_probe - at_xray);
        probe += ms(at_system_proxy - at_probe);
        after_probe += ms(end - at_system_proxy);
        client += ms((end - start) - (at_system_proxy - at_xray));

        state.PauseTiming();
        rig.connection->disconnect();
        state.ResumeTiming();
    }
    auto n = static_cast<double>(state.iterations());
    state.counters["before_guard_ms"] = before_guard / n;
    state.counters["core_ready_ms"] = core_ready / n;
    state.counters["probe_ms"] = probe / n;
    state.counters["after_probe_ms"] = after_probe / n;
    state.counters["client_ms"] = client / n;
}

}  // namespace

BENCHMARK(BM_ConnectWithStoredSession)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
