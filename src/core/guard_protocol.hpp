// The pipe between the window process and its guard: the request line, the stage, ready,
// access and error lines, and the one pair of encoders and decoders that both ends use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_text.hpp"
#include "core/access_log.hpp"
#include "core/report_keys.hpp"
#include "core/routing.hpp"

namespace kestrune {

namespace guard_protocol {

// The request line, its line feed included, may be this long and no longer.
inline constexpr std::size_t REQUEST_LIMIT = 65536;

// The stages that the guard reports while it starts, as the supervisor's progress names them.
inline constexpr std::string_view STAGE_PROBE = key_of(STAGES, Stage::probe);
inline constexpr std::string_view STAGE_SYSTEM_PROXY = key_of(STAGES, Stage::system_proxy);

// Window to guard: the only line the window writes.
struct Request {
    std::string xray;  // path of the core
    std::string link;  // the node link
    Json routing;      // the stored form of a routing; null stands for the default
    // A core beside the connection's (a speed test, the self-test): no routing, no lock, no
    // lease; the guard holds it after the ready report until its input ends. Written as
    // "isolated": true in place of the routing.
    bool isolated = false;
    bool operator==(const Request&) const = default;
};

// The request as the guard reads it. A core path or link that is missing or not text is kept
// absent here and refused only once the guard holds its locks, so that a second guard still
// reports the running one first.
struct ReceivedRequest {
    Routing routing;
    std::optional<std::string> xray;
    std::optional<std::string> link;
    bool isolated = false;
};

// The guard has entered a stage: probe or system_proxy.
struct Entered {
    Stage stage;
    bool operator==(const Entered&) const = default;
};

struct Ready {
    std::string exit_ip;
    int port = 0;
    int probe_port = 0;
    std::optional<int> stats_port;  // written as null without a routing
    bool operator==(const Ready&) const = default;
};

struct Access {
    AccessEntry record;
    bool operator==(const Access&) const = default;
};

struct Error {
    std::string code;
    bool operator==(const Error&) const = default;
};

// Guard to window: one of these per line.
using Message = std::variant<Entered, Ready, Access, Error>;

// The request line, line feed included.
std::string encode(const Request& request);
// Refusals in the order the guard meets them: a line longer than REQUEST_LIMIT fails with
// invalid_routing; an empty line, text that is not JSON, or JSON that is not an object is a
// ValueError; a routing that `Routing::from_data` refuses fails with invalid_routing.
ReceivedRequest decode_request(std::string_view line);
// A member of the received request, or a KeyError naming it.
const std::string& required(const std::optional<std::string>& member, const char* name);

// One output line, line feed included.
std::string encode(const Message& message);
// The same, appended to `out`: the guard gathers several lines into one write.
void append_line(std::string& out, const Message& message);

// What the window makes of one output line (its line feed already removed; a carriage return
// before it is allowed), in the terms the guard wrote it. Nothing for an object that is no line
// the window knows, which the reader skips: an access member without a record of three texts, a
// stage of another name, a ready report that is not `true` or has no client port, an object of
// none of the four kinds. A ValueError for text that is not a JSON object: the reader stops there.
// Members are looked for in this order: access, stage, ready, error. Of a ready report only
// `ready` and `port` are needed: the probe port defaults to the client port, a missing exit
// address is empty, and a statistics port that is missing or out of range is absent.
std::optional<Message> decode(std::string_view line);
// The busiest line without a copy: the access record of a line in exactly the form the guard
// writes it, as parts of `line`; nothing for any other line, which `decode` then reads. Makes
// no allocation.
std::optional<AccessView> exact_access_line(std::string_view line);

}  // namespace guard_protocol
}  // namespace kestrune
