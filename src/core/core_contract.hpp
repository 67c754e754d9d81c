// What the client relies on from the proxy core. The supervisor, the statistics query and the
// stand-in core all follow these constants, so a change here is a change of the contract.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::core_contract {

// Run: the whole configuration document is written to standard input as one JSON text without
// a line end, then the input is closed. Standard error is discarded; standard output carries
// the access log and is read only when the configuration has routing.
inline constexpr std::array<std::string_view, 3> RUN_ARGS = {"run", "-config", "stdin:"};

// Set to the core's own folder when mainland routing is on, so that the core finds the two
// asset files there.
inline constexpr std::string_view XRAY_LOCATION_ASSET = "XRAY_LOCATION_ASSET";
inline constexpr std::array<std::string_view, 2> ASSET_FILES = {"geoip.dat", "geosite.dat"};

// Statistics query: exits 0 and prints one JSON object whose "stat" member is an array of
// {"name": ..., "value": ...}; a value is a JSON number or a decimal string, absent when zero.
inline constexpr std::string_view STATS_PATTERN = "outbound>>>";
inline std::vector<std::string> STATS_ARGS(int port) {
    return {"api", "statsquery", "--server=127.0.0.1:" + std::to_string(port), "-pattern", std::string(STATS_PATTERN)};
}

// Counter names: STATS_PATTERN + route + ">>>traffic>>>" + direction.
inline constexpr std::string_view COUNTER_INFIX = ">>>traffic>>>";
inline constexpr std::array<std::string_view, 2> DIRECTIONS = {"uplink", "downlink"};

// Tags of the configuration document. Inbounds: the client's port and the egress probe's port.
inline constexpr std::string_view INBOUND_CLIENT = "client";
inline constexpr std::string_view INBOUND_PROBE = "probe";
// Outbounds: the three routes, then the probe's own copy of the proxy outbound.
inline constexpr std::string_view OUTBOUND_PROXY = "proxy";
inline constexpr std::string_view OUTBOUND_DIRECT = "direct";
inline constexpr std::string_view OUTBOUND_BLOCK = "block";
inline constexpr std::string_view OUTBOUND_PROBE = "probe";
inline constexpr std::string_view API_TAG = "stats-api";

// Access line, one per accepted connection on standard output, anywhere in the line:
//   "accepted {target} [{inbound} {arrow} {outbound}]"   with {arrow} one of the three below,
// optionally preceded at the start of the line by "YYYY/MM/DD hh:mm:ss[.f{1,6}]" and white space.
inline constexpr std::array<std::string_view, 3> ACCESS_ARROWS = {"->", ">>", "==>"};

// The core counts as ready once a TCP connection to the first inbound's port succeeds; every
// inbound is an HTTP proxy on 127.0.0.1 that accepts CONNECT to port 443.
inline constexpr std::string_view LOOPBACK = "127.0.0.1";

}  // namespace kestrune::core_contract
