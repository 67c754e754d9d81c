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

// The port is tried at once and then often, so a core that listens quickly costs no wait; the core
// has at least READINESS_LEAST to open it, and a machine so slow that the attempts themselves time
// out ends by READINESS_MOST.
constexpr auto READINESS_INTERVAL = 10ms;
constexpr auto READINESS_CONNECT = 200ms;
constexpr auto READINESS_LEAST = 4s;
constexpr auto READINESS_MOST = 12s;
constexpr std::size_t PROBE_BODY_CAP = 128;
constexpr auto WATCH_TICK = 250ms;
constexpr auto SETTINGS_INTERVAL = 1s;
constexpr auto PROBE_INTERVAL = 30s;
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
    bool silenced = false;
};

void read_access(const std::shared_ptr<ReaderState>& state, const CancelFlag* stop, const ReportFn* report) {
    std::string line;
    while (state->core->read_line(line)) {
        auto record = access_record(line);
        if (!record) continue;
        std::lock_guard lock(state->mutex);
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

bool wait_for_exit(platform::Process& process, Duration limit) {
    const Duration deadline = clock().now() + limit;
    for (;;) {
        if (process.poll()) return true;
        if (clock().now() >= deadline) return false;
        process.wait_for(1ms);
    }
}

int open_port(const std::vector<int>& excluded) {
    for (;;) {
        int port = platform::bind_free_loopback_port();
        if (std::find(excluded.begin(), excluded.end(), port) == excluded.end()) return port;
    }
}

std::optional<std::string> probe(int port) {
    try {
        http::Request request;
        request.url = "https://" + PROBE_HOST + "/";
        request.proxy = "http://127.0.0.1:" + std::to_string(port);
        request.timeout = PROBE_TIMEOUT;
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

void run(const RunOptions& options) {
    const CancelFlag& stop = options.stop;
    const ReportFn& report = options.report;
    platform::Lease* lease = options.lease;
    const ProgressFn& progress = options.progress;
    const Routing* routing = options.routing;

    std::error_code ec;
    if (!fs::is_regular_file(utf8::to_path(options.xray), ec)) fail("xray_missing");

    std::vector<std::pair<std::string, std::string>> env;
    if (routing && routing->mode() == "whitelist") {
        fs::path folder = fs::canonical(utf8::to_path(options.xray), ec).parent_path();
        for (auto name : core_contract::ASSET_FILES)
            if (ec || !fs::is_regular_file(folder / name, ec)) fail("routing_assets_missing");
        env.emplace_back(std::string(core_contract::XRAY_LOCATION_ASSET), utf8::path_text(folder));
    }

    const int port = open_port();
    int probe_port = port;
    std::optional<int> stats_port;
    if (routing) {
        probe_port = open_port({port});
        stats_port = open_port({port, probe_port});
    }
    const Json config =
        routing ? xray_config(options.link, port, *routing, *stats_port, probe_port) : xray_config(options.link, port);
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);

    platform::ProcessOptions launch;
    launch.argv = {options.xray};
    for (auto arg : core_contract::RUN_ARGS) launch.argv.emplace_back(arg);
    launch.stdin_pipe = true;
    launch.stdout_pipe = routing != nullptr;
    launch.extra_env = env;
    launch.flags = platform::PROCESS_FLAGS;
    RunningCore running(launch, routing != nullptr, lease, options.record);
    platform::Process& core = running.process();

    // Steps inside the containment scope; a return is the stop flag or `once`.
    auto supervise = [&] {
        if (routing) running.start_reader(stop, report);
        core.write_input(dump_json(config));
        core.close_input();

        if (stop.is_set()) return;
        // The least is counted in time spent waiting between attempts, as a slow attempt does not
        // give the core time it could use.
        const Duration most = clock().now() + READINESS_MOST;
        Duration waited{0};
        // The probe goes to the probe inbound next, and a core opens its inbounds one by one:
        // the client port alone does not say that the probe port accepts yet.
        bool client_open = false;
        for (;;) {
            if (core.poll()) fail("xray_start_failed");
            client_open = client_open || platform::connect_loopback(port, READINESS_CONNECT);
            if (client_open && (probe_port == port || platform::connect_loopback(probe_port, READINESS_CONNECT))) break;
            if (waited >= READINESS_LEAST || clock().now() >= most) fail("xray_start_failed");
            const Duration before = clock().now();
            if (clock().wait(stop, READINESS_INTERVAL)) return;
            waited += clock().now() - before;
        }

        if (progress) progress(std::string(guard_protocol::STAGE_PROBE));
        auto exit_ip = probe(probe_port);
        if (!exit_ip) fail("probe_failed");
        if (stop.is_set()) return;

        if (lease) {
            if (progress) progress(std::string(guard_protocol::STAGE_SYSTEM_PROXY));
            lease->apply(endpoint);
        }
        report(guard_protocol::Ready{*exit_ip, port, probe_port, stats_port});
        if (options.once) return;

        Duration next_probe = clock().now() + PROBE_INTERVAL;
        Duration next_check = clock().now() + SETTINGS_INTERVAL;
        int failures = 0;
        while (!clock().wait(stop, WATCH_TICK)) {
            if (core.poll()) fail("xray_stopped");
            if (lease && clock().now() >= next_check) {
                if (!lease->is_current(endpoint)) fail("system_proxy_changed");
                next_check = clock().now() + SETTINGS_INTERVAL;
            }
            if (clock().now() >= next_probe) {
                failures = probe(probe_port) ? 0 : failures + 1;
                if (failures >= 2) fail("probe_failed");
                next_probe = clock().now() + (failures ? PROBE_RETRY : PROBE_INTERVAL);
            }
        }
    };
    std::exception_ptr failure;
    try {
        // The clean-up begins once this scope has ended: on Windows the core is dead by then.
        [[maybe_unused]] auto job = platform::kill_job(core.pid());
        if (options.record) options.record->note(core.pid());
        supervise();
    } catch (...) {
        failure = std::current_exception();
    }
    running.end(failure);
}

}  // namespace kestrune
