// The account's node catalogue, and the measurement of one node through a core of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/json_text.hpp"

namespace kestrune {

// One usable node. Compared by value.
struct Node {
    std::string id;        // 64 lower-case hex digits, stable for the same server parameters
    std::string label;     // 1 to 64 characters, or the endpoint when the fragment leaves nothing
    std::string endpoint;  // "host:port", an IPv6 host in brackets
    std::string uri;       // the link exactly as received; a secret, never printed
    bool operator==(const Node&) const = default;
};

// Leaves the link out, so a node can be printed in test failures and debug output.
std::ostream& operator<<(std::ostream& out, const Node& node);

// The download size of a speed test.
inline constexpr std::size_t SAMPLE_SIZE = 1048576;
// Host name of the speed-test service (a build-time setting).
extern const char* const SPEED_HOST;
// Catalogue limits.
inline constexpr std::size_t MAX_NODES = 32;
inline constexpr std::size_t MAX_LINK_LENGTH = 8192;

// The ordered, de-duplicated nodes of a proxy configuration; ClientError invalid_proxy_config
// when the configuration is malformed or yields no usable node.
std::vector<Node> catalogue(const Json& config);

struct SpeedResult {
    std::optional<std::int64_t> latency;  // whole milliseconds to the response header
    std::optional<double> speed;          // megabits per second over the whole sample
    bool operator==(const SpeedResult&) const = default;
};

// Measures one node through an isolated core at `xray` (run_isolated, under the guard at
// `guard_command` where the family needs one; empty: the default guard). Never fails: what could
// not be measured is absent. Blocks for the whole measurement; `stop` cancels it.
SpeedResult speed_test(const std::string& xray, const Node& node, CancelFlag& stop,
                       const std::string& guard_command = {});

}  // namespace kestrune
