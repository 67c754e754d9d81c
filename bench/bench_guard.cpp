// The guard with the stand-in core, the stand-in helper and the egress service, all real
// processes on loopback.
//   BM_GuardToReady: from starting a guard to its ready line, split into
//     spawn_ms      process start, request, locks, helper session, leftover restore, configuration,
//                   until the core process has started (the client's own work)
//     readiness_ms  the core's own start and the prescribed readiness waits (0.1 s per attempt)
//     probe_ms      the egress probe through the core (TLS, the echo service)
//     apply_ms      the lease's apply and the ready report (the client's own work)
//     own_ms        spawn_ms + apply_ms
//     guard_rss_mib the guard process's resident memory once it is ready (connected)
//     reference_ms  the yardstick, run in turn with the guard: the stand-in core started by
//                   this process with the same configuration, its two ports tried every 50 µs
//                   until both accept (reference_ports_ms), then the same egress probe
//     ratio         the median guard start over the median reference (goal: at most 1.5)
//   BM_SpeedTestCatalogue: the picker's whole-catalogue test, node after node, through the
//     client's speed test; per_node_ms against reference_per_node_ms, the same node measured
//     by this process: the core started, its port tried every 50 µs, the probe and the
//     download of the sample; ratio as above (goal: at most 1.5)
//   BM_ProcessStart/...: a process from its start to its end after a refused request: the guard
//     executable, the client started as a guard, and a minimal program linking the same curl and
//     OpenSSL (the yardstick for the guard's start).
//   BM_LeaseWork: the lease alone in this process: opening the helper session, apply, restore.
//   BM_AccessThroughput/N: a core writing N access lines a second; the rate that reaches the
//     ring through the guard's pipe, and the processor use in % of one core of the guard, of the
//     window side (this process, whose only busy thread is the handle's reader) and of both.
// Needs the stand-ins, src/kestrune and src/Kestrune-Guard of the same build tree.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench_sandbox.hpp"
#include "core/core_contract.hpp"
#include "core/guard.hpp"
#include "core/guard_handle.hpp"
#include "core/http.hpp"
#include "core/nodes.hpp"
#include "core/routing.hpp"
#include "core/supervisor.hpp"
#include "core/xray_config.hpp"
#include "platform/family.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"

namespace fs = std::filesystem;
using namespace kestrune;

namespace {

constexpr const char* LINK =
    "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@node.kestrune.test:443?security=reality&type=tcp"
    "&sni=www.example.com&pbk=PUBLICKEY";

using bench::build_tree;
using bench::enter_sandbox;

// VmRSS of a running process, in MiB.
double resident_mib(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double realtime_ms() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Rig {
    Rig() {
        root = enter_sandbox("guard");
        pidfile = (root / "core-pids").string();
        bare_pidfile = (root / "bare-core-pids").string();
        ::setenv("KESTRUNE_CORE_PIDFILE", pidfile.c_str(), 1);
        platform::ProcessOptions launch;
        launch.argv = {(build_tree() / "tools" / "egress" / "egress").string()};
        launch.stdout_pipe = true;
        egress = platform::Process::start(launch);
        std::string line;
        egress->read_line(line);
        const std::string target = "127.0.0.1:" + line.substr(5);
        ::setenv("KESTRUNE_CORE_HOSTS",
                 (std::string(KESTRUNE_ECHO_HOST) + "=" + target + "," + KESTRUNE_SPEED_HOST + "=" + target).c_str(),
                 1);
        guard = (build_tree() / "src" / "Kestrune-Guard").string();
        core = (build_tree() / "tools" / "core_standin" / "xray").string();
    }
    ~Rig() {
        egress->kill();
        egress->wait();
        fs::current_path("/");
        fs::remove_all(root);
    }
    // Notes when the next core writes its process id, on the wall clock: the record is looked
    // at every 50 µs (its modification time is only as fine as the kernel's tick).
    class CoreStart {
    public:
        explicit CoreStart(const std::string& pidfile) : pidfile_(pidfile), before_(size()) {
            watcher_ = std::thread([this] {
                while (!done_.load() && size() == before_) std::this_thread::sleep_for(std::chrono::microseconds(50));
                at_ = realtime_ms();
            });
        }
        // Once the core has started.
        double at() {
            done_ = true;
            if (watcher_.joinable()) watcher_.join();
            return at_;
        }
        ~CoreStart() { at(); }

    private:
        std::uintmax_t size() const {
            std::error_code error;
            const auto bytes = fs::file_size(pidfile_, error);
            return error ? 0 : bytes;
        }
        std::string pidfile_;
        std::uintmax_t before_;
        std::atomic<bool> done_{false};
        double at_ = 0;
        std::thread watcher_;
    };
    fs::path root;
    std::string pidfile, bare_pidfile, core, guard;
    std::unique_ptr<platform::Process> egress;
};

Rig& rig() {
    static Rig instance;
    return instance;
}

double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// The stand-in core as this process starts it: the configuration on its input, the inbounds
// tried back to back until they accept. Ends with the object.
class BareCore {
public:
    BareCore(const std::string& xray, bool routed, const std::string& pidfile) {
        client = open_port();
        probe = routed ? open_port({client}) : client;
        const int stats = routed ? open_port({client, probe}) : 0;
        const Json config = routed ? xray_config(LINK, client, Routing(), stats, probe) : xray_config(LINK, client);
        platform::ProcessOptions launch;
        launch.argv = {xray};
        for (auto arg : core_contract::RUN_ARGS) launch.argv.emplace_back(arg);
        launch.stdin_pipe = true;
        // Its own record of process ids: the guard's core is timed by the rig's.
        launch.extra_env = {{"KESTRUNE_CORE_PIDFILE", pidfile}};
        core_ = platform::Process::start(launch);
        core_->write_input(dump_json(config));
        core_->close_input();
    }
    ~BareCore() {
        core_->kill();
        core_->wait();
    }
    // False when the core ended before both accepted. Tried every 50 µs: a loop without any
    // pause would take the processor from the core it waits for.
    bool await_ports() {
        bool client_open = false;
        for (;;) {
            if (core_->poll()) return false;
            client_open = client_open || platform::connect_loopback(client, std::chrono::milliseconds(200));
            if (client_open && (probe == client || platform::connect_loopback(probe, std::chrono::milliseconds(200))))
                return true;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    int client = 0, probe = 0;

private:
    std::unique_ptr<platform::Process> core_;
};

// The yardstick of a guard's start, in milliseconds: until the ports accept, and in all; 0 when
// the core or the probe failed.
struct BareStart {
    double ports_ms = 0, total_ms = 0;
};
BareStart bare_core_ready(const Rig& r) {
    const double start = realtime_ms();
    BareCore core(r.core, true, r.bare_pidfile);
    if (!core.await_ports()) return {};
    const double ports = realtime_ms();
    if (!kestrune::probe(core.probe)) return {};
    return {ports - start, realtime_ms() - start};
}

void BM_GuardToReady(benchmark::State& state) {
    Rig& r = rig();
    double spawn = 0, readiness = 0, probe = 0, apply = 0, rss = 0;
    std::vector<double> totals, references, reference_ports;
    for (auto _ : state) {
        state.PauseTiming();
        const BareStart bare = bare_core_ready(r);
        references.push_back(bare.total_ms);
        reference_ports.push_back(bare.ports_ms);
        if (bare.total_ms == 0) state.SkipWithError("the bare core did not get ready");
        state.ResumeTiming();
        Rig::CoreStart core_start(r.pidfile);
        const double start = realtime_ms();
        double probe_stage = 0, proxy_stage = 0, ready = 0;
        Guard guard(r.core, LINK, Routing(), nullptr, r.guard);
        const Guard::Started started = guard.await_start([&](kestrune::Stage stage) {
            (stage == kestrune::Stage::probe ? probe_stage : proxy_stage) = realtime_ms();
        });
        ready = realtime_ms();
        if (const auto* failed = std::get_if<Guard::StartFailed>(&started))
            state.SkipWithError(("no ready line: " + failed->code.value_or("no error line")).c_str());
        state.PauseTiming();
        const double core_started = core_start.at();
        spawn += core_started - start;
        readiness += probe_stage - core_started;
        probe += proxy_stage - probe_stage;
        apply += ready - proxy_stage;
        totals.push_back(ready - start);
        rss += resident_mib(guard.process().pid());
        guard.close();
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["spawn_ms"] = spawn / n;
    state.counters["readiness_ms"] = readiness / n;
    state.counters["probe_ms"] = probe / n;
    state.counters["apply_ms"] = apply / n;
    state.counters["own_ms"] = (spawn + apply) / n;
    state.counters["ready_ms"] = median(totals);
    state.counters["reference_ms"] = median(references);
    state.counters["reference_ports_ms"] = median(reference_ports);
    state.counters["ratio"] = median(totals) / median(references);
    state.counters["guard_rss_mib"] = rss / n;
}
BENCHMARK(BM_GuardToReady)->Iterations(20)->Unit(benchmark::kMillisecond);

// The reference of one node's speed test, its core's end included, in milliseconds; 0 when a
// step failed.
double bare_speed_test_ms(const Rig& r) {
    const double start = realtime_ms();
    std::size_t received = 0;
    {
        BareCore core(r.core, false, r.bare_pidfile);
        if (!core.await_ports() || !kestrune::probe(core.probe)) return 0;
        http::Request request;
        request.url = std::string("https://") + SPEED_HOST + "/__down?bytes=" + std::to_string(SAMPLE_SIZE);
        request.proxy = "http://127.0.0.1:" + std::to_string(core.probe);
        request.headers = {
            {"Host", SPEED_HOST}, {"Accept-Encoding", "identity"}, {"Connection", "close"}, {"Accept", ""}};
        http::Response response = http::Client().open(request);
        for (std::string piece; response.status() == 200 && !(piece = response.read(32768)).empty();)
            received += piece.size();
    }
    if (received != SAMPLE_SIZE) return 0;
    return realtime_ms() - start;
}

Node catalogue_node(int i) {
    return Node{std::string(64, 'a' + i % 6), "节点 " + std::to_string(i), "node.kestrune.test:443", LINK};
}

void BM_SpeedTestCatalogue(benchmark::State& state) {
    Rig& r = rig();
    const int nodes = static_cast<int>(state.range(0));
    std::vector<double> per_node, references;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < nodes; ++i) {
            references.push_back(bare_speed_test_ms(r));
            if (references.back() == 0) state.SkipWithError("the reference download failed");
        }
        state.ResumeTiming();
        CancelFlag stop;
        const double start = realtime_ms();
        for (int i = 0; i < nodes; ++i)
            if (!speed_test(r.core, catalogue_node(i), stop).speed) state.SkipWithError("a node was not measured");
        per_node.push_back((realtime_ms() - start) / nodes);
    }
    state.counters["per_node_ms"] = median(per_node);
    state.counters["reference_per_node_ms"] = median(references);
    state.counters["ratio"] = median(per_node) / median(references);
}
BENCHMARK(BM_SpeedTestCatalogue)->Arg(8)->Iterations(8)->Unit(benchmark::kMillisecond);

// A process alone: started, handed an empty request, ended with its (error) line.
void BM_ProcessStart(benchmark::State& state, const char* program) {
    rig();
    for (auto _ : state) {
        platform::ProcessOptions launch;
        launch.argv = {(build_tree() / program).string(), "--guard"};
        launch.stdin_pipe = true;
        launch.stdout_pipe = true;
        auto guard = platform::Process::start(launch);
        guard->write_input("\n");
        std::string line;
        guard->read_line(line);
        guard->wait();
    }
}
BENCHMARK_CAPTURE(BM_ProcessStart, guard_executable, "src/Kestrune-Guard")
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProcessStart, client_as_guard, "src/kestrune")->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProcessStart, minimal_curl_program, "bench/bench_minimal_curl_program")
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

// The lease work alone, in this process: the helper session, apply, then the restore.
void BM_LeaseWork(benchmark::State& state) {
    rig();
    const std::string folder = platform::data_dir();
    double open = 0, apply = 0, restore = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto scope = lease_for(folder);
        auto t1 = std::chrono::steady_clock::now();
        scope->lease().apply("127.0.0.1:4321");
        auto t2 = std::chrono::steady_clock::now();
        scope->lease().restore();
        auto t3 = std::chrono::steady_clock::now();
        open += std::chrono::duration<double, std::milli>(t1 - t0).count();
        apply += std::chrono::duration<double, std::milli>(t2 - t1).count();
        restore += std::chrono::duration<double, std::milli>(t3 - t2).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["open_ms"] = open / n;
    state.counters["apply_ms"] = apply / n;
    state.counters["restore_ms"] = restore / n;
}
BENCHMARK(BM_LeaseWork)->Iterations(20)->Unit(benchmark::kMillisecond);

// User and system time of a process, in clock ticks.
long cpu_ticks(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3 to 13
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

// Processor time of this whole process, in seconds.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_AccessThroughput(benchmark::State& state) {
    Rig& r = rig();
    ::setenv("KESTRUNE_CORE_FLOOD", std::to_string(state.range(0)).c_str(), 1);
    double rate = 0, cpu = 0, window_cpu = 0;
    for (auto _ : state) {
        auto log = std::make_shared<AccessLog>();
        Guard guard(r.core, LINK, Routing(), log, r.guard);
        if (!std::holds_alternative<guard_protocol::Ready>(guard.await_start())) state.SkipWithError("no ready line");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the start
        const auto t0 = std::chrono::steady_clock::now();
        const auto lines0 = log->appended();
        const long ticks0 = cpu_ticks(guard.process().pid());
        const double own0 = process_cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rate += static_cast<double>(log->appended() - lines0) / seconds;
        cpu +=
            100.0 * static_cast<double>(cpu_ticks(guard.process().pid()) - ticks0) / ::sysconf(_SC_CLK_TCK) / seconds;
        window_cpu += 100.0 * (process_cpu_seconds() - own0) / seconds;
        guard.close();
    }
    ::unsetenv("KESTRUNE_CORE_FLOOD");
    state.counters["lines_per_s"] = rate / static_cast<double>(state.iterations());
    const double n = static_cast<double>(state.iterations());
    state.counters["guard_cpu_pct"] = cpu / n;
    state.counters["window_cpu_pct"] = window_cpu / n;
    state.counters["total_cpu_pct"] = (cpu + window_cpu) / n;
}
BENCHMARK(BM_AccessThroughput)->Arg(20000)->Arg(40000)->Arg(100000)->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace
