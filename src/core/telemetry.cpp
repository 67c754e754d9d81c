#include "core/telemetry.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <thread>

#include "base/cancel.hpp"
#include "base/clock.hpp"
#include "base/errors.hpp"
#include "core/core_contract.hpp"
#include "core/routing.hpp"
#include "core/url.hpp"
#include "platform/children.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace kestrune {
namespace {

namespace cc = core_contract;

constexpr std::string_view ACCEPTED = "accepted ";
constexpr std::string_view CLIENT = " [client ";
constexpr auto STATS_LIMIT = std::chrono::seconds(4);
constexpr std::size_t MAX_HOST = 253;

// Plain ranges keep these tests independent of the locale, and a byte of 0x80 or above falls in no
// class whether char is signed or not.
bool is_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// After the target: " [client " arrow " " route "]". The route's name on success, else empty.
std::string_view route_after(std::string_view line, std::size_t at) {
    // `at` may equal the length of the line; the rest is then empty and the prefix test below
    // rejects it.
    std::string_view rest = line.substr(at);
    if (rest.substr(0, CLIENT.size()) != CLIENT) return {};
    rest.remove_prefix(CLIENT.size());
    bool arrow = false;
    for (auto a : cc::ACCESS_ARROWS)
        if (rest.substr(0, a.size()) == a && rest.substr(a.size(), 1) == " ") {
            rest.remove_prefix(a.size() + 1);
            arrow = true;
            break;
        }
    if (!arrow) return {};
    // The closing bracket is part of the test, so a route name that merely begins a longer one
    // does not match it.
    for (auto route : ROUTES)
        if (rest.substr(0, route.size()) == route && rest.substr(route.size(), 1) == "]") return route;
    return {};
}

// The "YYYY/MM/DD hh:mm:ss[.f{1,6}]" at the start of a line, followed by white space.
std::string_view leading_timestamp(std::string_view line) {
    static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd";
    // One character more than the shape is required, so line[end] exists below.
    if (line.size() <= shape.size()) return {};
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !is_digit(line[i]) : line[i] != shape[i]) return {};
    std::size_t end = shape.size();
    if (line[end] == '.') {
        std::size_t digits = 0;
        while (end + 1 + digits < line.size() && is_digit(line[end + 1 + digits])) ++digits;
        if (digits >= 1 && digits <= 6) end += 1 + digits;
        // with 7 or more digits, or none, neither the fraction nor the bare seconds are followed by white space
        else return {};
    }
    if (end >= line.size() || !is_space(line[end])) return {};
    return line.substr(0, end);
}

std::string local_timestamp() {
    auto now = std::chrono::system_clock::now();
    auto since = now.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    // The cast cuts toward zero: 0.25 s before the epoch gives second 0, which is moved to -1,
    // leaving 750000 microseconds instead of a negative fraction.
    if (since < seconds) seconds -= std::chrono::seconds(1);  // before the epoch, round toward the past
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - seconds).count();
    std::tm t = platform::local_time(static_cast<std::time_t>(seconds.count()));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d.%06lld", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<long long>(micros));
    return buffer;
}

// Empty text gives 0, which destination treats like a missing port. Signs and blanks are refused.
std::optional<int> port_number(std::string_view text) {
    int value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        // Testing after each digit keeps the value at 655359 or less, so a long run of digits
        // cannot overflow.
        if (value > 65535) return std::nullopt;
    }
    return value;
}

// Rewrites a target as lower-cased host and port, so "tcp:Example.com:8080" becomes
// "example.com:8080". Nothing is returned for non-ASCII bytes, a host with characters outside the
// accepted set, or a port above 65535.
std::optional<std::string> destination(std::string_view target) {
    for (char c : target)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (target.substr(0, 4) == "tcp:" || target.substr(0, 4) == "udp:") target.remove_prefix(4);

    std::string host;
    std::optional<std::string_view> port_text;
    // Declared outside the branch because port_text may point into it, and its scheme is needed
    // for the default port.
    std::optional<UrlParts> parts;
    // Most targets are a plain "host:port". Without any of the characters that give a URL its
    // structure, splitting it as "//" + target just cuts at the first ":", so do that directly.
    bool plain = std::all_of(target.begin(), target.end(), [](char c) {
        return c > 0x20 && c < 0x7F && c != '/' && c != '?' && c != '#' && c != '@' && c != '[' && c != ']';
    });
    if (plain) {
        auto colon = target.find(':');
        host.assign(target.substr(0, colon));
        for (char& c : host)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Only the first colon cuts, so "a:1:2" leaves "1:2" as the port, which port_number
        // refuses.
        if (colon != std::string_view::npos) port_text = target.substr(colon + 1);
    } else {
        bool as_url = target.find("://") != std::string_view::npos || target.substr(0, 2) == "//";
        // Without the leading "//" a bare host would not be read as the authority part of a URL.
        parts = split_url(as_url ? std::string(target) : "//" + std::string(target));
        if (!parts) return std::nullopt;
        host = std::move(parts->host);
        if (parts->port) port_text = *parts->port;
    }
    if (host.empty() || host.size() > MAX_HOST) return std::nullopt;
    for (char c : host)
        if (!(is_word(c) || c == '.' || c == ':' || c == '-')) return std::nullopt;
    int port = 0;
    if (port_text && !port_text->empty()) {
        auto p = port_number(*port_text);
        if (!p) return std::nullopt;
        port = *p;
    }
    // A missing, empty or zero port takes the default: "example.com" ends as "example.com:443",
    // while a target with the http scheme gets 80.
    if (port == 0) port = parts && parts->scheme == "http" ? 80 : 443;

    char digits[8];
    // to_chars writes no terminating zero, so the text is appended by its end pointer; a port
    // needs five of the eight places at most.
    auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    // A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart
    // from the one before the port.
    bool v6 = host.find(':') != std::string::npos;
    std::string out;
    out.reserve(host.size() + 9);
    if (v6) out += '[';
    out += host;
    if (v6) out += ']';
    out += ':';
    out.append(digits, end);
    return out;
}

// A counter value: a JSON number cut toward zero, or a text holding a decimal integer. A byte
// count below zero is no count at all: the output is malformed.
std::optional<std::int64_t> counter_value(const Json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
        const auto v = value.get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return v;
    }
    if (value.is_number_float()) {
        const double raw = value.get<double>();
        if (!(raw >= 0 && raw <= 9.2e18)) return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(raw));
    }
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // from_chars takes a "-" but not a "+"; one sign either way.
        std::string_view digits = text;
        if (digits.substr(0, 1) == "+" && digits.substr(1, 1) != "-") digits.remove_prefix(1);
        std::int64_t out = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        if (ec != std::errc() || end != digits.data() + digits.size() || out < 0) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::size_t route_index(std::string_view route) {
    for (std::size_t i = 0; i < ROUTES.size(); ++i)
        if (ROUTES[i] == route) return i;
    throw std::out_of_range("not a route");
}

std::string fixed(double value, int decimals) {
    // Large enough for the longest finite double in fixed form, 309 digits before the point, with
    // the few decimals asked for here.
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return std::string(buffer, result.ptr);
}

}  // namespace

Json AccessRecord::to_data() const { return Json::array({timestamp, route, destination}); }

std::optional<AccessRecord> access_record(std::string_view line) {
    // Goes through the occurrences one by one, since an earlier one may lack the client and route
    // part that a later one has.
    for (std::size_t pos = line.find(ACCEPTED); pos != std::string_view::npos; pos = line.find(ACCEPTED, pos + 1)) {
        // The mark must begin a word, so the tail of "unaccepted " does not count.
        if (pos > 0 && is_word(line[pos - 1])) continue;
        std::size_t start = pos + ACCEPTED.size(), end = start;
        while (end < line.size() && !is_space(line[end])) ++end;
        // A blank right after the mark means there is no target here.
        if (end == start) continue;
        std::string_view route = route_after(line, end);
        if (route.empty()) continue;

        // The first match decides; from here on an unusable line is simply dropped.
        auto where = destination(line.substr(start, end - start));
        if (!where) return std::nullopt;
        std::string_view stamp = leading_timestamp(line);
        // The views point into the caller's line, so the record takes copies that outlive it.
        return AccessRecord{stamp.empty() ? local_timestamp() : std::string(stamp), std::string(route),
                            std::move(*where)};
    }
    return std::nullopt;
}

const TrafficPair& TrafficCounters::at(std::string_view route) const { return routes[route_index(route)]; }
TrafficPair& TrafficCounters::at(std::string_view route) { return routes[route_index(route)]; }

// Any item of the wrong form voids the whole result, even one whose name would be ignored, so a
// caller never gets a half-read sample. An empty object is valid and gives zeros.
std::optional<TrafficCounters> parse_traffic_stats(std::string_view output) {
    Json doc;
    try {
        doc = parse_json(output);
    } catch (const ValueError&) {
        return std::nullopt;
    }
    if (!doc.is_object()) return std::nullopt;
    Json empty = Json::array();
    auto stat = doc.find("stat");
    const Json& items = stat == doc.end() ? empty : *stat;
    if (!items.is_array()) return std::nullopt;

    TrafficCounters counters;
    for (const auto& item : items) {
        if (!item.is_object()) return std::nullopt;
        auto name = item.find("name");
        if (name == item.end() || !name->is_string()) return std::nullopt;
        auto value = item.find("value");
        // An item without a value counts as 0, while one with an unreadable value fails the parse.
        std::int64_t number = 0;
        if (value != item.end()) {
            auto v = counter_value(*value);
            if (!v) return std::nullopt;
            number = *v;
        }
        // Only the six counters are kept; a later item with the same name replaces an earlier one.
        std::string_view text = name->get_ref<const std::string&>();
        // What must remain after this prefix is a route, the infix and a direction, each matched
        // exactly; other names are skipped, not refused.
        if (text.substr(0, cc::STATS_PATTERN.size()) != cc::STATS_PATTERN) continue;
        text.remove_prefix(cc::STATS_PATTERN.size());
        for (std::size_t r = 0; r < ROUTES.size(); ++r) {
            if (text.substr(0, ROUTES[r].size()) != ROUTES[r]) continue;
            std::string_view tail = text.substr(ROUTES[r].size());
            if (tail.substr(0, cc::COUNTER_INFIX.size()) != cc::COUNTER_INFIX) continue;
            tail.remove_prefix(cc::COUNTER_INFIX.size());
            if (tail == cc::DIRECTIONS[0]) counters.routes[r].uplink = number;
            else if (tail == cc::DIRECTIONS[1]) counters.routes[r].downlink = number;
        }
    }
    return counters;
}

std::optional<TrafficCounters> traffic_stats(const std::string& xray, int port) {
    platform::ProcessOptions launch;
    launch.argv.push_back(xray);
    for (auto& arg : cc::STATS_ARGS(port)) launch.argv.push_back(std::move(arg));
    launch.stdout_pipe = true;
    // A group of its own, so that a time-out ends anything the query left holding its output.
    launch.new_session = true;
    launch.flags = platform::PROCESS_FLAGS;

    // Owned: a window process that exits during the query still ends it.
    std::shared_ptr<platform::Process> process;
    try {
        process = platform::start_owned(launch);
    } catch (const IoError&) {
        return std::nullopt;
    }

    const Clock& time = clock();
    const Duration deadline = time.now() + STATS_LIMIT;
    CancelFlag output_ended;
    std::string output;
    std::thread reader([&] {
        output = process->read_all_output();
        output_ended.set();
    });

    std::optional<int> status;
    if (time.wait(output_ended, deadline - time.now()) || output_ended.is_set()) {
        // The output has ended; the exit follows at once unless the query hangs on.
        status = platform::wait_by_looking(*process, time, deadline - time.now());
    }
    if (!status) {
        process->kill_group();
        process->wait();
    }
    reader.join();
    process->close_output();
    if (status != 0) return std::nullopt;
    return parse_traffic_stats(output);
}

// Divides by 1024 until the value fits: 1572864 becomes 1536, then 1.5, and prints as "1.5 MiB".
// Plain bytes have no decimal.
std::string format_bytes(double value) {
    static constexpr std::array<std::string_view, 5> units = {"B", "KiB", "MiB", "GiB", "TiB"};
    for (std::size_t i = 0;; ++i) {
        // The last unit takes whatever is left, so 2048 TiB prints as "2048.0 TiB" and the index
        // stays in the table.
        if (value < 1024 || i + 1 == units.size()) {
            return fixed(value, i == 0 ? 0 : 1) + " " + std::string(units[i]);
        }
        value /= 1024;
    }
}

// Adds up the growth over all routes, then divides by the time: 1000 to 3000 bytes in 2 s gives
// 1000 per second.
std::pair<double, double> traffic_rate(const TrafficCounters& previous, const TrafficCounters& latest, double seconds) {
    // Two samples with no time between them give zero rates instead of a division by zero.
    if (seconds <= 0) return {0.0, 0.0};
    double up = 0, down = 0;
    for (std::size_t r = 0; r < ROUTES.size(); ++r) {
        const auto& a = previous.routes[r];
        const auto& b = latest.routes[r];
        if (b.uplink > a.uplink) up += static_cast<double>(b.uplink - a.uplink);
        if (b.downlink > a.downlink) down += static_cast<double>(b.downlink - a.downlink);
    }
    return {up / seconds, down / seconds};
}

}  // namespace kestrune
