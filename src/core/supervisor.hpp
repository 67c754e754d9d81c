// Runs one core for one node link: free ports, readiness, the egress probe, the lease, the
// watch, and the clean-up in one fixed order on every way out.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "core/guard_protocol.hpp"
#include "platform/family.hpp"

namespace kestrune {

namespace platform {
class Lease;
class Process;
}  // namespace platform
class Routing;

// Host name of the egress echo service, fixed at build time.
extern const std::string PROBE_HOST;
// The limit of each network operation of a probe, and of each step of the self-test.
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{6000};

// Takes the ready report and, with a routing, access messages.
using ReportFn = std::function<void(const guard_protocol::Message&)>;
using ProgressFn = std::function<void(const std::string&)>;

// The core did not end within 5 s of being killed: neither coded nor an input/output failure.
class CoreNotEnded : public std::exception {
public:
    const char* what() const noexcept override { return "the core did not end after the kill"; }
};

// A free loopback port that is none of `excluded`.
int open_port(const std::vector<int>& excluded = {});

// The public address seen by the echo service through the proxy inbound at `port`, in
// canonical text; nothing when egress was not proved, or when `stop` was set meanwhile (which
// ends it at once). Never fails.
std::optional<std::string> probe(int port, const CancelFlag* stop = nullptr);

// Waits up to `limit` of the process's clock for the child to end; whether it has.
bool wait_for_exit(platform::Process& process, Duration limit);

// What one run is given. Only `xray`, `link`, `stop` and `report` are needed; the rest shapes
// the run: named at the call, as in `run({.xray = x, .link = l, .stop = s, .report = r, .once = true})`.
struct RunOptions {
    std::string xray;  // path of the core
    std::string link;  // the node link
    const CancelFlag& stop;
    ReportFn report;
    // Applied once egress is proved, watched while running and restored on every way out.
    platform::Lease* lease = nullptr;
    ProgressFn progress = {};
    // With a routing: three ports, the user's rules and access messages; without: one port.
    const Routing* routing = nullptr;
    // Return right after the ready report instead of watching.
    bool once = false;
    // Holds the running core until it has ended.
    platform::CoreRecord* record = nullptr;
};

// Owns one core from start to end. Returns when stopped or with `once` after the report;
// otherwise fails with a coded runtime error, an IoError, a lease's failure, or CoreNotEnded.
void run(const RunOptions& options);

}  // namespace kestrune
