// The line reader the guard runs over the core's output, against a real child writing through a
// real pipe. Processor time is this process's only (the reader), not the writer's.
//   BM_OneLongLine/MiB: one line of that many MiB, then a short line that must still be read.
//   BM_NoLineBreak/MiB: that many MiB without any line feed.
// Counters: cpu_ms_per_MiB (flat when the reader is linear) and peak_rss_growth_MiB (the peak
// resident size while reading, above the size before it: flat when nothing is held).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include "platform/process.hpp"

using namespace kestrune;

namespace {

double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// A figure of /proc/self/status in KiB: "VmRSS" now, or "VmHWM", the peak since reset_peak.
long status_kib(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string word; status >> word;)
        if (word == name + ":") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void read_child(benchmark::State& state, const std::string& script, const char* last_line) {
    const double mib = static_cast<double>(state.range(0));
    double cpu = 0;
    long growth = 0;
    for (auto _ : state) {
        platform::ProcessOptions launch;
        launch.argv = {"/bin/sh", "-c", script};
        launch.stdout_pipe = true;
        auto child = platform::Process::start(launch);
        reset_peak();
        const long before = status_kib("VmRSS");
        const double start = cpu_ms();
        std::string line, last;
        std::size_t lines = 0;
        while (child->read_line(line)) {
            last = line;
            ++lines;
        }
        cpu += cpu_ms() - start;
        growth = std::max(growth, status_kib("VmHWM") - before);
        child->wait();
        if (last_line ? lines != 1 || last != last_line : lines != 0) {
            state.SkipWithError("the reader returned the wrong lines");
            return;
        }
    }
    state.counters["cpu_ms_per_MiB"] = cpu / static_cast<double>(state.iterations()) / mib;
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) << 20);
}

void BM_OneLongLine(benchmark::State& state) {
    read_child(state, "head -c " + std::to_string(state.range(0) << 20) + " /dev/zero; printf '\\nafter\\n'", "after");
}

void BM_NoLineBreak(benchmark::State& state) {
    read_child(state, "head -c " + std::to_string(state.range(0) << 20) + " /dev/zero", nullptr);
}

}  // namespace

BENCHMARK(BM_OneLongLine)->Arg(32)->Arg(128)->Iterations(3)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_NoLineBreak)->Arg(256)->Arg(1024)->Iterations(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
