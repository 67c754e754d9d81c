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

struct CheckResult {
    std::string key;                       // a CHECKS key
    std::string text;                      // the result as the report shows it
    std::optional<std::int64_t> duration;  // milliseconds, where the result has one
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
