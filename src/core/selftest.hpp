// The connectivity self-test: the way to the service (name, port, TLS, health answer) over a
// direct connection, the account's proxy configuration, and the way out through a core. Each
// result is handed over as soon as it is known; the first check that does not pass is the last.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "core/diagnostics.hpp"
#include "platform/sockets.hpp"

namespace kestrune {

class Connection;

// What a check found. Only `passed` passes; each has its text in the self-test's table.
enum class CheckOutcome {
    passed,
    name_unresolved,  // dns
    name_timeout,
    port_timeout,  // tcp
    port_refused,
    port_failed,
    certificate_refused,  // tls
    handshake_timeout,
    handshake_failed,
    plain_http_skipped,
    http_status,  // http
    answer_timeout,
    answer_unexpected,
    pairing_needed,  // config
    no_saved_session,
    session_unauthorized,
    configuration_refused,
    configuration_failed,
    connection_changed,  // egress
    running_without_egress,
    started_without_egress,
    core_refused,
    core_failed,
};

struct CheckResult {
    Check check = Check::dns;
    CheckOutcome outcome = CheckOutcome::passed;
    std::optional<std::int64_t> duration;  // milliseconds, where the result has one
    // The port of a tcp result; the HTTP status of http_status and of configuration_refused (0
    // when the refusal came without one).
    int number = 0;
    std::string code;  // the failure code of configuration_refused and core_refused
    // The result as the report and the diagnostics window show it.
    std::string text() const;
    bool operator==(const CheckResult&) const = default;
};

using CheckSink = std::function<void(const CheckResult&)>;

// Adds a result to the map the report takes.
void record_check(CheckResults& results, const CheckResult& result);

// Seams for tests: the blocking resolver and the connector behind resolve and connect_addresses.
using Resolver = std::function<std::vector<platform::StreamAddress>(const std::string& host, int port)>;
using Connector = std::function<std::unique_ptr<platform::StreamSocket>(const platform::StreamAddress& address,
                                                                        std::chrono::milliseconds timeout)>;

// Stream-socket addresses of a host, in the resolver's order, waiting at most PROBE_TIMEOUT.
// A SocketError of kind timeout when the resolver is late (its result is then dropped); an
// IoError when resolution fails or the name cannot be written as IDNA.
std::vector<platform::StreamAddress> resolve(const std::string& host, int port, const Resolver& resolver = {});

struct Connected {
    std::unique_ptr<platform::StreamSocket> socket;
    platform::StreamAddress address;  // the address that answered
};

// Tries the addresses in order within one PROBE_TIMEOUT budget, each an equal share of what is
// left. The last failure when none answers (a SocketError of kind timeout once the budget is
// spent; a generic one for an empty list).
Connected connect_addresses(const std::vector<platform::StreamAddress>& addresses, const Connector& connector = {});

// The dns, tcp, tls and http checks of a service origin; true only when it answered healthy.
bool check_api(const std::string& origin, const CheckSink& sink);

// All six checks for the connection's origin, stored session and chosen node. Stores nothing.
// `stop` ends the sequence between checks and stops an isolated core; the egress check sets it
// itself once the core has proved egress.
void check_connection(Connection& connection, CancelFlag& stop, const CheckSink& sink);

}  // namespace kestrune
