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
// canonical text; nothing when egress was not proved. Never fails.
std::optional<std::string> probe(int port);

// Waits up to `limit` of the process's clock for the child to end; whether it has.
bool wait_for_exit(platform::Process& process, Duration limit);

// Owns one core from start to end. `lease`, `progress`, `routing` and `record` may be absent
// (null); `record` holds the running core until it has ended.
// Returns when stopped or with `once` after the report; otherwise fails with a coded runtime
// error, an IoError, a lease's failure, or CoreNotEnded.
void run(const std::string& xray, const std::string& link, const CancelFlag& stop, const ReportFn& report,
         platform::Lease* lease, const ProgressFn& progress, const Routing* routing, bool once = false,
         platform::CoreRecord* record = nullptr);

}  // namespace kestrune
