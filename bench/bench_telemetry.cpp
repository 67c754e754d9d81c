// Access-line parsing throughput, and proof that a line which is no access line costs no
// allocation: operator new is counted for the whole program. BM_GuardAccessLineToRing is the
// window side of the same stream: the guard's access line decoded and kept in the full ring,
// which must not allocate either.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/guard_handle.hpp"
#include "core/guard_protocol.hpp"
#include "core/telemetry.hpp"

namespace {
// Constant-initialised, so it is ready before any static object calls operator new.
std::atomic<long> allocations{0};
}

// The default array and nothrow forms of new end up here and are counted too; the over-aligned
// forms are not.
void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const std::vector<std::string> ACCESS_LINES = {
    "2024/01/02 15:04:05.123456 from 127.0.0.1:52344 accepted tcp:www.example.com:443 [client -> proxy]\n",
    "2024/01/02 15:04:05.223456 from 127.0.0.1:52346 accepted udp:8.8.8.8:53 [client >> direct]\n",
    "2024/01/02 15:04:05.323456 from 127.0.0.1:52348 accepted tcp:[2001:db8::1]:443 [client ==> block]\n",
    "2024/01/02 15:04:06.012 from 127.0.0.1:52350 accepted tcp:static.cdn.example.net:443 [client -> direct]\n",
};

const std::vector<std::string> OTHER_LINES = {
    "2024/01/02 15:04:05.123456 from 127.0.0.1:52360 accepted tcp:ip.example:443 [probe -> probe]\n",
    "2024/01/02 15:04:05.123456 [Info] [1234567] proxy/http: request to Method [CONNECT] Host [a.b:443]\n",
    "2024/01/02 15:04:05.123456 [Warning] core: Xray 1.8.0 started\n",
};

// Returns the allocations made by the parsing loop alone.
long access_lines(benchmark::State& state, const std::vector<std::string>& lines) {
    std::size_t i = 0, found = 0;
    long before = allocations.load();
    for (auto _ : state) {
        auto record = kestrune::access_record(lines[i++ % lines.size()]);
        found += record.has_value();
        benchmark::DoNotOptimize(record);
    }
    // Taken before the counters are set, because adding entries to their map allocates as well.
    long made = allocations.load() - before;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // Both counters are divided by the iterations: 6 matches in 8 iterations show as 0.75.
    state.counters["matched"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
    return made;
}

void BM_AccessRecordTypical(benchmark::State& state) { access_lines(state, ACCESS_LINES); }
BENCHMARK(BM_AccessRecordTypical);

void BM_AccessRecordNoMatch(benchmark::State& state) {
    // The raw total is tested, not the average, so a single allocation in a million iterations
    // still fails the run.
    if (access_lines(state, OTHER_LINES) != 0) state.SkipWithError("a line that is no access line allocated");
}
BENCHMARK(BM_AccessRecordNoMatch);

namespace protocol = kestrune::guard_protocol;

// The guard's access lines for the records above, as the window's reader hands them over.
std::vector<std::string> guard_access_lines() {
    std::vector<std::string> lines;
    for (const auto& text : ACCESS_LINES) {
        auto record = kestrune::access_record(text);
        std::string line = protocol::encode(protocol::Access{{record->timestamp, record->route, record->destination}});
        line.pop_back();  // without its line feed
        lines.push_back(std::move(line));
    }
    return lines;
}

// For comparison: the general decoder, which gives each record strings of its own.
void BM_GuardAccessLineDecoded(benchmark::State& state) {
    const std::vector<std::string> lines = guard_access_lines();
    kestrune::AccessLog ring;
    std::size_t i = 0;
    const long before = allocations.load();
    for (auto _ : state) {
        auto message = protocol::decode(lines[i++ % lines.size()]);
        ring.append(std::move(std::get<protocol::Access>(*message).record));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GuardAccessLineDecoded);

void BM_GuardAccessLineToRing(benchmark::State& state) {
    const std::vector<std::string> lines = guard_access_lines();
    kestrune::AccessLog ring;
    std::size_t i = 0;
    for (; i < 2 * kestrune::AccessLog::CAPACITY; ++i)
        ring.append_view(*protocol::exact_access_line(lines[i % lines.size()]));
    const long before = allocations.load();
    for (auto _ : state) {
        auto view = protocol::exact_access_line(lines[i++ % lines.size()]);
        if (view) ring.append_view(*view);
        benchmark::DoNotOptimize(view);
    }
    const long made = allocations.load() - before;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
    if (made != 0) state.SkipWithError("an access line allocated on its way to the ring");
}
BENCHMARK(BM_GuardAccessLineToRing);

}  // namespace
