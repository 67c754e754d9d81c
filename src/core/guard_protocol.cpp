/*
 * Turns the messages on the guard's pipe into lines of JSON and back. A message goes through a
 * JSON object to text that ends in a line feed; an incoming line is parsed, and its members decide
 * which message it becomes. Access lines take a shortcut on both sides: their text is written
 * directly and read back without a JSON document, and a line in another form goes to the general
 * reader. The functions share no state, only the member names and the fixed pieces of the access
 * line, which writer and reader must keep equal.
 */
#include "core/guard_protocol.hpp"

#include "base/errors.hpp"

namespace kestrune::guard_protocol {
namespace {

constexpr const char* XRAY_MEMBER = "xray";
constexpr const char* LINK_MEMBER = "link";
constexpr const char* ROUTING_MEMBER = "routing";
constexpr const char* ISOLATED_MEMBER = "isolated";
constexpr const char* STAGE_MEMBER = "stage";
constexpr const char* READY_MEMBER = "ready";
constexpr const char* EXIT_IP_MEMBER = "exit_ip";
constexpr const char* PORT_MEMBER = "port";
constexpr const char* PROBE_PORT_MEMBER = "probe_port";
constexpr const char* STATS_PORT_MEMBER = "stats_port";
constexpr const char* ACCESS_MEMBER = "access";
constexpr const char* ERROR_MEMBER = "error";

// The access line exactly as the guard writes it; anything else takes the general reader.
constexpr std::string_view ACCESS_HEAD = R"({"access": [)";
constexpr std::string_view ACCESS_TAIL = "]}";
// The space counts: a line whose texts are separated by a bare comma is valid JSON but takes the
// general reader.
constexpr std::string_view ITEM_SEPARATOR = ", ";

// std::visit needs an overload for each alternative of Message, so a new message type without one
// does not compile.
Json to_json(const Message& message) {
    struct {
        Json operator()(const Entered& m) const { return Json{{STAGE_MEMBER, std::string(key_of(STAGES, m.stage))}}; }
        Json operator()(const Ready& m) const {
            return Json{{READY_MEMBER, true},
                        {EXIT_IP_MEMBER, m.exit_ip},
                        {PORT_MEMBER, m.port},
                        {PROBE_PORT_MEMBER, m.probe_port},
                        {STATS_PORT_MEMBER, m.stats_port ? Json(*m.stats_port) : Json(nullptr)}};
        }
        Json operator()(const Access& m) const {
            return Json{{ACCESS_MEMBER, Json::array({m.record[0], m.record[1], m.record[2]})}};
        }
        Json operator()(const Error& m) const { return Json{{ERROR_MEMBER, m.code}}; }
    } visit;
    return std::visit(visit, message);
}

// A byte that stands for itself inside a JSON string and needs no check of its own.
bool plain(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// One string of plain bytes at `pos`, which moves past it and what follows.
std::optional<std::string_view> plain_string(std::string_view line, std::size_t& pos, std::string_view follow) {
    // pos changes only on success. For the text "ab", "c" with pos 0 and a comma and space to
    // follow, the closing quote is at 3, the result is ab and pos becomes 3 + 1 + 2 = 6, the next
    // opening quote.
    if (pos >= line.size() || line[pos] != '"') return std::nullopt;
    std::size_t end = pos + 1;
    while (end < line.size() && plain(line[end])) ++end;
    // The scan also stops at a backslash, a control byte or a byte outside ASCII; such a string is
    // left to the JSON parser.
    if (end >= line.size() || line[end] != '"') return std::nullopt;
    if (line.substr(end + 1, follow.size()) != follow) return std::nullopt;
    const std::string_view text = line.substr(pos + 1, end - pos - 1);
    pos = end + 1 + follow.size();
    return text;
}

std::optional<Access> access_of(const Json& value) {
    if (!value.is_array() || value.size() != 3) return std::nullopt;
    Access access;
    for (std::size_t i = 0; i < 3; ++i) {
        if (!value[i].is_string()) return std::nullopt;
        access.record[i] = value[i].get<std::string>();
    }
    return access;
}

// A missing member, a value that is no integer and one outside 0 to 65535 all give nothing; the
// range is checked before the narrowing to int. 0 passes.
std::optional<int> port_of(const Json& status, const char* name) {
    auto it = status.find(name);
    if (it == status.end()) return std::nullopt;
    auto value = json_integer(*it);
    if (!value || *value < 0 || *value > 65535) return std::nullopt;
    return static_cast<int>(*value);
}

std::optional<std::string> text_of(const Json& request, const char* name) {
    auto it = request.find(name);
    if (it == request.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string encode(const Request& request) {
    Json line{{XRAY_MEMBER, request.xray}, {LINK_MEMBER, request.link}};
    if (request.isolated) line[ISOLATED_MEMBER] = true;
    else line[ROUTING_MEMBER] = request.routing;
    return dump_json(line) + "\n";
}

ReceivedRequest decode_request(std::string_view line) {
    // Checked before parsing: 65536 bytes pass, 65537 are refused unparsed.
    if (line.size() > REQUEST_LIMIT) fail(Code::invalid_routing);
    Json request = parse_json(line);
    if (!request.is_object()) throw ValueError("the request is not an object");
    ReceivedRequest received;
    try {
        auto routing = request.find(ROUTING_MEMBER);
        received.routing = Routing::from_data(routing != request.end() ? *routing : Json(nullptr));
    } catch (const ValueError&) {
        fail(Code::invalid_routing);
    }
    received.xray = text_of(request, XRAY_MEMBER);
    received.link = text_of(request, LINK_MEMBER);
    const auto isolated = request.find(ISOLATED_MEMBER);
    received.isolated = isolated != request.end() && *isolated == true;
    return received;
}

// The reference points into the optional, so it lives only as long as the request that holds it.
const std::string& required(const std::optional<std::string>& member, const char* name) {
    if (!member) throw KeyError(name);
    return *member;
}

void append_line(std::string& out, const Message& message) {
    if (const auto* access = std::get_if<Access>(&message)) {
        // The busiest line: written directly, in the form the general writer would give.
        out += ACCESS_HEAD;
        for (std::size_t i = 0; i < 3; ++i) {
            if (i) out += ITEM_SEPARATOR;
            put_json_string(out, access->record[i]);
        }
        out += ACCESS_TAIL;
    } else {
        out += dump_json(to_json(message));
    }
    out += '\n';
}

std::string encode(const Message& message) {
    std::string out;
    append_line(out, message);
    return out;
}

// The guard's own form of an access line, read without building a document or copying.
std::optional<AccessView> exact_access_line(std::string_view line) {
    if (line.substr(0, ACCESS_HEAD.size()) != ACCESS_HEAD) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // pos starts at 12, the first quote. With the one-letter texts a, b and c it moves to 17, 22
    // and 27, which is the length of the whole line.
    std::size_t pos = ACCESS_HEAD.size();
    // The parts point into the caller's line and are valid only while its buffer is.
    AccessView record;
    for (std::size_t i = 0; i < 3; ++i) {
        auto text = plain_string(line, pos, i < 2 ? ITEM_SEPARATOR : ACCESS_TAIL);
        if (!text) return std::nullopt;
        record[i] = *text;
    }
    if (pos != line.size()) return std::nullopt;
    return record;
}

std::optional<Message> decode(std::string_view line) {
    if (auto view = exact_access_line(line))
        return Access{{std::string((*view)[0]), std::string((*view)[1]), std::string((*view)[2])}};
    Json message = parse_json(line);
    if (!message.is_object()) throw ValueError("the line is not an object");
    if (auto it = message.find(ACCESS_MEMBER); it != message.end()) {
        if (auto access = access_of(*it)) return std::move(*access);
        // An access member settles the matter: with a bad record the other members are not tried.
        return std::nullopt;
    }
    if (auto key = json_text_member(message, STAGE_MEMBER)) {
        const std::optional<Stage> stage = named(STAGES, *key);
        // A stage of another name falls through, so a ready or error member in the same object
        // still counts.
        if (stage == Stage::probe || stage == Stage::system_proxy) return Entered{*stage};
    }
    if (auto ready = message.find(READY_MEMBER); ready != message.end() && *ready == true) {
        if (auto port = port_of(message, PORT_MEMBER)) {
            // A line with only ready and port 1080 gives an empty exit address, probe port 1080
            // and no statistics port.
            return Ready{json_text_member(message, EXIT_IP_MEMBER).value_or(""), *port,
                         port_of(message, PROBE_PORT_MEMBER).value_or(*port), port_of(message, STATS_PORT_MEMBER)};
        }
    }
    if (auto code = json_text_member(message, ERROR_MEMBER)) return Error{std::move(*code)};
    return std::nullopt;
}

}  // namespace kestrune::guard_protocol
