#include "core/supervisor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/utf8.hpp"
#include "core/core_contract.hpp"
#include "core/http.hpp"
#include "core/routing.hpp"
#include "core/telemetry.hpp"
#include "core/xray_config.hpp"
#include "platform/address.hpp"
#include "platform/children.hpp"
#include "platform/family.hpp"
#include "platform/lease.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"

namespace kestrune {

const std::string PROBE_HOST = KESTRUNE_ECHO_HOST;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The ports are tried at once and then after waits that double from READINESS_FIRST_WAIT up to
// READINESS_LONGEST_WAIT, so a core that listens within a few milliseconds is found within a
// millisecond or two of it. The core has at least READINESS_LEAST to open them, and a machine so
// slow that the attempts themselves time out ends by READINESS_MOST.
constexpr auto READINESS_FIRST_WAIT = 1ms;
constexpr auto READINESS_LONGEST_WAIT = 10ms;
constexpr auto READINESS_CONNECT = 200ms;
constexpr auto READINESS_LEAST = 4s;
constexpr auto READINESS_MOST = 12s;
constexpr std::size_t PROBE_BODY_CAP = 128;
constexpr auto WATCH_TICK = 250ms;
constexpr auto SETTINGS_INTERVAL = 1s;
constexpr auto PROBE_INTERVAL = 30s;
// Used after a first failed probe, so that the second one, which decides, follows sooner than
// PROBE_INTERVAL would allow.
constexpr auto PROBE_RETRY = 5s;
constexpr auto CORE_END_WAIT = 5s;
// The core writes each access line on its own; reading them a few at a time saves a wake-up each.
constexpr auto ACCESS_GATHER = 2ms;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// State the access reader shares with `run`. Once `run` has left, the reader touches nothing
// of its caller any more, even when it outlives the run (a core that would not end).
struct ReaderState {
    std::shared_ptr<platform::Process> core;
    std::mutex mutex;
    // Guarded by the mutex. Once it is true, the reader no longer follows its stop and report
    // pointers.
    bool silenced = false;
};

void read_access(const std::shared_ptr<ReaderState>& state, const CancelFlag* stop, const ReportFn* report) {
    std::string line;
    // Reads on even when reports are suppressed, because a full pipe would block the core in its
    // writes.
    while (state->core->read_line(line)) {
        auto record = access_record(line);
        if (!record) continue;
        std::lock_guard lock(state->mutex);
        // The order counts: stop may be dangling once silenced is set. The lock is held during the
        // report, so run cannot leave in the middle of one.
        if (state->silenced || stop->is_set()) continue;
        (*report)(guard_protocol::Access{
            {std::move(record->timestamp), std::move(record->route), std::move(record->destination)}});
    }
}

// One started core with what belongs to it, ended in the fixed order: the lease restored, the
// core's input closed, the core killed and waited for, its record removed, the access reader
// joined, the core's output closed.
class RunningCore {
public:
    RunningCore(const platform::ProcessOptions& launch, bool gather, platform::Lease* lease,
                platform::CoreRecord* record)
        : state_(std::make_shared<ReaderState>()), lease_(lease), record_(record) {
        // Owned: a window process that exits while this run waits or probes still ends the core.
        state_->core = platform::start_owned(launch);
        if (gather) state_->core->gather_output(ACCESS_GATHER);
    }
    // Only a way out that bypassed end() gets here: the same order, its failures dropped.
    ~RunningCore() {
        if (ended_) return;
        try {
            end(nullptr);
        } catch (...) {
        }
    }
    RunningCore(const RunningCore&) = delete;
    RunningCore& operator=(const RunningCore&) = delete;

    platform::Process& process() { return *state_->core; }

    void start_reader(const CancelFlag& stop, const ReportFn& report) {
        reader_ = std::thread(read_access, state_, &stop, &report);
    }

    // The clean-up, given the failure in flight (a failed restore replaces it); rethrows it,
    // or throws CoreNotEnded when the core outlived its kill.
    void end(std::exception_ptr failure) {
        ended_ = true;
        platform::Process& core = *state_->core;
        if (lease_) {
            try {
                lease_->restore();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        core.close_input();
        if (!core.poll()) core.kill();
        if (!wait_for_exit(core, CORE_END_WAIT)) {
            {
                std::lock_guard lock(state_->mutex);
                state_->silenced = true;
            }
            if (reader_.joinable()) reader_.detach();  // it owns a share of the core's state
            throw CoreNotEnded();
        }
        if (record_) record_->clear();
        if (reader_.joinable()) reader_.join();
        core.close_output();
        if (failure) std::rethrow_exception(failure);
    }

private:
    std::shared_ptr<ReaderState> state_;
    platform::Lease* lease_;
    platform::CoreRecord* record_;
    std::thread reader_;
    bool ended_ = false;
};

}  // namespace

// The process is polled before the deadline is tested, so one that has already ended gives true
// even with a limit of zero.
bool wait_for_exit(platform::Process& process, Duration limit) {
    const Duration deadline = clock().now() + limit;
    for (;;) {
        if (process.poll()) return true;
        if (clock().now() >= deadline) return false;
        process.wait_for(1ms);
    }
}

// The core has not bound the earlier choices yet, so the system may offer the same number again;
// the loop draws until it gets a new one.
int open_port(const std::vector<int>& excluded) {
    for (;;) {
        int port = platform::bind_free_loopback_port();
        if (std::find(excluded.begin(), excluded.end(), port) == excluded.end()) return port;
    }
}

std::optional<std::string> probe(int port, const CancelFlag* stop) {
    try {
        http::Request request;
        request.url = "https://" + PROBE_HOST + "/";
        request.proxy = "http://127.0.0.1:" + std::to_string(port);
        request.timeout = PROBE_TIMEOUT;
        request.stop = stop;
        // Only these three headers: curl's own Accept is switched off.
        request.headers = {
            {"Host", PROBE_HOST}, {"Accept-Encoding", "identity"}, {"Connection", "close"}, {"Accept", ""}};
        http::Response response = http::Client().open(request);
        if (response.status() != 200) return std::nullopt;
        std::string body = response.read_up_to(PROBE_BODY_CAP);
        response.close();
        if (body.size() > PROBE_BODY_CAP) body.resize(PROBE_BODY_CAP);
        auto first = std::find_if_not(body.begin(), body.end(), is_ascii_space);
        auto last = std::find_if_not(body.rbegin(), body.rend(), is_ascii_space).base();
        if (first >= last) return std::nullopt;
        std::string text(first, last);
        if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            return std::nullopt;
        return platform::canonical_address(text);
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

// The loopback ports of one run; without a routing the probe goes to the client port and there
// are no statistics.
struct CorePorts {
    int client = 0;
    int probe = 0;
    std::optional<int> stats;
};

// The core's extra environment: the asset folder for the mainland routing, whose files must be
// beside the resolved core; nothing otherwise, and no file is looked at.
std::vector<std::pair<std::string, std::string>> core_environment(const std::string& xray, const Routing* routing) {
    std::vector<std::pair<std::string, std::string>> env;
    if (!routing || routing->mode() != "whitelist") return env;
    std::error_code ec;
    fs::path folder = fs::canonical(utf8::to_path(xray), ec).parent_path();
    for (auto name : core_contract::ASSET_FILES)
        if (ec || !fs::is_regular_file(folder / name, ec)) fail(Code::routing_assets_missing);
    env.emplace_back(std::string(core_contract::XRAY_LOCATION_ASSET), utf8::path_text(folder));
    return env;
}

CorePorts choose_ports(bool routed) {
    CorePorts ports;
    ports.client = open_port();
    ports.probe = ports.client;
    if (routed) {
        ports.probe = open_port({ports.client});
        ports.stats = open_port({ports.client, ports.probe});
    }
    return ports;
}

platform::ProcessOptions core_launch(const std::string& xray, bool routed,
                                     std::vector<std::pair<std::string, std::string>> env) {
    platform::ProcessOptions launch;
    launch.argv = {xray};
    for (auto arg : core_contract::RUN_ARGS) launch.argv.emplace_back(arg);
    launch.stdin_pipe = true;
    launch.stdout_pipe = routed;
    launch.extra_env = std::move(env);
    launch.flags = platform::PROCESS_FLAGS;
    return launch;
}

// Until the client port and then the probe port accept: true when they do, false when the stop
// flag was set first. A core that exits, or ports that stay closed past the least and the most
// time, fail with xray_start_failed.
bool await_readiness(platform::Process& core, const CorePorts& ports, const CancelFlag& stop) {
    if (stop.is_set()) return false;
    // The least is counted in time spent waiting between attempts, as a slow attempt does not
    // give the core time it could use.
    const Duration most = clock().now() + READINESS_MOST;
    Duration waited{0};
    Duration pause = READINESS_FIRST_WAIT;
    // The probe goes to the probe inbound next, and a core opens its inbounds one by one: the
    // client port alone does not say that the probe port accepts yet.
    bool client_open = false;
    for (;;) {
        if (core.poll()) fail(Code::xray_start_failed);
        client_open = client_open || platform::connect_loopback(ports.client, READINESS_CONNECT);
        if (client_open && (ports.probe == ports.client || platform::connect_loopback(ports.probe, READINESS_CONNECT)))
            return true;
        if (waited >= READINESS_LEAST || clock().now() >= most) fail(Code::xray_start_failed);
        const Duration before = clock().now();
        if (clock().wait(stop, pause)) return false;
        waited += clock().now() - before;
        pause = std::min<Duration>(pause * 2, READINESS_LONGEST_WAIT);
    }
}

// Until the stop flag: the core alive, the system settings still ours, egress still proved.
void watch(platform::Process& core, int probe_port, platform::Lease* lease, const std::string& endpoint,
           const CancelFlag& stop) {
    Duration next_probe = clock().now() + PROBE_INTERVAL;
    Duration next_check = clock().now() + SETTINGS_INTERVAL;
    int failures = 0;
    while (!clock().wait(stop, WATCH_TICK)) {
        if (core.poll()) fail(Code::xray_stopped);
        if (lease && clock().now() >= next_check) {
            if (!lease->is_current(endpoint)) fail(Code::system_proxy_changed);
            next_check = clock().now() + SETTINGS_INTERVAL;
        }
        if (clock().now() >= next_probe) {
            failures = probe(probe_port, &stop) ? 0 : failures + 1;
            if (stop.is_set()) return;
            if (failures >= 2) fail(Code::probe_failed);
            next_probe = clock().now() + (failures ? PROBE_RETRY : PROBE_INTERVAL);
        }
    }
}

// The steps inside the containment scope, from the configuration to the end of the watch; a
// return is the stop flag or `once`.
void supervise(const RunOptions& options, RunningCore& running, const CorePorts& ports, const Json& config) {
    platform::Process& core = running.process();
    if (options.routing) running.start_reader(options.stop, options.report);
    core.write_input(dump_json(config));
    core.close_input();
    if (!await_readiness(core, ports, options.stop)) return;

    if (options.progress) options.progress(std::string(guard_protocol::STAGE_PROBE));
    // A window that dies while the echo service is slow must not wait out its 6 s.
    auto exit_ip = probe(ports.probe, &options.stop);
    if (options.stop.is_set()) return;
    if (!exit_ip) fail(Code::probe_failed);

    const std::string endpoint = "127.0.0.1:" + std::to_string(ports.client);
    if (options.lease) {
        if (options.progress) options.progress(std::string(guard_protocol::STAGE_SYSTEM_PROXY));
        options.lease->apply(endpoint);
    }
    options.report(guard_protocol::Ready{*exit_ip, ports.client, ports.probe, ports.stats});
    if (options.once) return;
    watch(core, ports.probe, options.lease, endpoint, options.stop);
}

}  // namespace

void run(const RunOptions& options) {
    std::error_code ec;
    if (!fs::is_regular_file(utf8::to_path(options.xray), ec)) fail(Code::xray_missing);
    auto env = core_environment(options.xray, options.routing);
    const CorePorts ports = choose_ports(options.routing != nullptr);
    const Json config = options.routing
                            ? xray_config(options.link, ports.client, *options.routing, *ports.stats, ports.probe)
                            : xray_config(options.link, ports.client);

    RunningCore running(core_launch(options.xray, options.routing != nullptr, std::move(env)),
                        options.routing != nullptr, options.lease, options.record);
    std::exception_ptr failure;
    try {
        // The clean-up begins once this scope has ended: on Windows the core is dead by then.
        [[maybe_unused]] auto job = platform::kill_job(running.process().pid());
        // With the port a lease points the system at: a recovery without a journal knows it as ours.
        if (options.record)
            options.record->note(running.process().pid(), options.lease ? std::optional(ports.client) : std::nullopt);
        supervise(options, running, ports, config);
    } catch (...) {
        failure = std::current_exception();
    }
    running.end(failure);
}

}  // namespace kestrune
