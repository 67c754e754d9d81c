// Live information from the running core: access records from its access log and the traffic
// counters of its statistics service, plus the two display formats the window uses for them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_text.hpp"

namespace kestrune {

// When, which route, which destination; nothing else of the core's line survives.
struct AccessRecord {
    std::string timestamp;    // "YYYY/MM/DD hh:mm:ss[.f]" as the core wrote it, else local time with 6 digits
    std::string route;        // one of ROUTES
    std::string destination;  // "host:port" or "[host]:port", host lower-cased

    // The pipe form: an array of the three texts.
    Json to_data() const;
    bool operator==(const AccessRecord&) const = default;
};

// One line of the core's output as raw bytes (a line end may still be attached). Nothing when
// the line is no access line of the client inbound or its destination is unusable. A line
// that does not match is rejected without allocating.
std::optional<AccessRecord> access_record(std::string_view line);

struct TrafficPair {
    std::int64_t uplink = 0;
    std::int64_t downlink = 0;
    bool operator==(const TrafficPair&) const = default;
};

// Cumulative byte counters since the core started, one pair per route in the order of ROUTES.
struct TrafficCounters {
    std::array<TrafficPair, 3> routes{};

    // The pair of a route name; std::out_of_range for a name that is not a route.
    const TrafficPair& at(std::string_view route) const;
    TrafficPair& at(std::string_view route);
    bool operator==(const TrafficCounters&) const = default;
};

// Parses the statistics query's standard output; nothing when it deviates in any way.
std::optional<TrafficCounters> parse_traffic_stats(std::string_view output);

// Runs the core's statistics query against `port` for at most 4 s (the process's clock) and
// parses it. Nothing on any failure: the core missing, a time-out (the query is killed and
// reaped), a non-zero exit, unexpected output. Blocks; run it on a worker thread.
std::optional<TrafficCounters> traffic_stats(const std::string& xray, int port);

// "0 B", "1.5 KiB", "117.7 MiB"...: binary units up to TiB, halves rounded to even.
std::string format_bytes(double value);

// Bytes per second (uplink, downlink) between two samples; a counter that went back counts 0.
std::pair<double, double> traffic_rate(const TrafficCounters& previous, const TrafficCounters& latest, double seconds);

}  // namespace kestrune
