/*
 * Turns typed or stored text into a checked Routing, and that into rule objects. Typed text is cut
 * by domain_lines; domains then runs each entry through normalise (trim, to_ascii, lower case,
 * is_normalised) and drops duplicates. Routing::from_data checks the mode and uses domains for
 * both lists. A refusal carries the message of the first check that fails, so moving a check
 * changes what the user reads.
 */
#include "core/routing.hpp"

#include <algorithm>

#include "base/errors.hpp"
#include "base/idna.hpp"
#include "base/utf8.hpp"

namespace kestrune {
namespace {

[[noreturn]] void refuse(std::string_view message) { throw ValueError(std::string(message)); }

constexpr std::size_t MAX_ENTRY = 254;  // a 253-character name may still carry its trailing dot
constexpr std::size_t MAX_NAME = 253;
constexpr std::size_t MAX_LABEL = 63;

// Unicode White_Space.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Line boundaries: LF, CR (and CR LF), VT, FF, the information separators, NEL, LS and PS.
bool is_line_break(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_dot(char32_t c) { return c == U'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

bool label_length_ok(std::size_t n) { return n >= 1 && n <= MAX_LABEL; }

// IDNA 2003 ToASCII of one non-ASCII label: nameprep without unassigned code points, no STD3
// rules, the ACE prefix refused, Punycode.
bool label_to_ascii(const std::u32string& label, std::string& out) {
    const auto ascii = idna::label_to_ascii(label);
    if (!ascii || !label_length_ok(ascii->size())) return false;
    out += *ascii;
    return true;
}

// Step 3 of the list check; false on any conversion failure.
bool to_ascii(const std::u32string& text, std::string& out) {
    bool ascii = std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
    if (ascii) {
        out.assign(text.begin(), text.end());
        std::size_t start = 0;
        for (;;) {
            auto dot = out.find('.', start);
            // An empty last label passes here, and so does an empty text; is_normalised refuses
            // both later with NOT_DOMAIN. An empty label in the middle, as in "a..com", fails in
            // the loop and gives BAD_FORMAT.
            if (dot == std::string::npos) return out.size() - start <= MAX_LABEL;  // the last may be empty
            if (!label_length_ok(dot - start)) return false;
            start = dot + 1;
        }
    }
    // Starts with one label so that a text without dots still yields one. "Bücher。com" is split at
    // the ideographic full stop, only its first label goes through IDNA, and the result is
    // "xn--bcher-kva.com".
    std::vector<std::u32string> labels(1);
    for (char32_t c : text) {
        if (is_dot(c)) labels.emplace_back();
        else labels.back() += c;
    }
    // A final dot leaves an empty label behind. It is taken off before the length check, which
    // would refuse it, and the dot is put back at the end.
    bool trailing_dot = labels.back().empty();
    if (trailing_dot) labels.pop_back();
    out.clear();
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i) out += '.';
        const auto& label = labels[i];
        if (std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; })) {
            if (!label_length_ok(label.size())) return false;
            out.append(label.begin(), label.end());
        } else if (!label_to_ascii(label, out)) {
            return false;
        }
    }
    if (trailing_dot) out += '.';
    return true;
}

bool is_normalised(std::string_view name) {
    if (name.empty() || name.size() > MAX_NAME) return false;
    // At least one letter is required, which refuses a numeric IPv4 address although its labels
    // are well formed. A single label such as "localhost" passes.
    if (std::none_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return false;
    std::size_t start = 0;
    for (;;) {
        auto dot = name.find('.', start);
        auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!label_length_ok(label.size()) || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::string normalise(const Json& entry) {
    if (!entry.is_string()) refuse(routing_messages::TOO_LONG);
    std::u32string text = utf8::decode(entry.get_ref<const std::string&>());
    // Counted in code points and before trimming, so surrounding white space uses up the limit
    // too. An entry that is not a string gets the same message.
    if (text.size() > MAX_ENTRY) refuse(routing_messages::TOO_LONG);

    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    text = text.substr(begin, end - begin);
    // Takes off one dot only: "example.com." is accepted as "example.com", while "example.com.."
    // keeps an empty last label and is refused below.
    if (!text.empty() && text.back() == U'.') text.pop_back();

    std::string name;
    if (!to_ascii(text, name)) refuse(routing_messages::BAD_FORMAT);
    // ASCII labels come out of to_ascii with their case unchanged, and is_normalised admits lower
    // case only, so this has to run between the two.
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!is_normalised(name)) refuse(routing_messages::NOT_DOMAIN);
    return name;
}

Json domain_rule(const std::vector<std::string>& names, std::string_view outbound) {
    // Built in place: with 100 names per list this runs for every connection.
    Json list(Json::value_t::array);
    auto& entries = list.get_ref<Json::array_t&>();
    entries.reserve(names.size());
    for (const auto& name : names) {
        std::string entry;
        // 7 is the length of "domain:", the prefix with which the core matches a name and its
        // subdomains.
        entry.reserve(7 + name.size());
        entry.append("domain:").append(name);
        entries.emplace_back(std::move(entry));
    }
    // Members reserved up front: growing an ordered object copies its values (the keys are const),
    // and the list would be copied with it.
    Json rule(Json::value_t::object);
    rule.get_ref<Json::object_t&>().reserve(3);
    rule["type"] = "field";
    rule["domain"] = std::move(list);
    rule["outboundTag"] = outbound;
    return rule;
}

}  // namespace

bool is_mode(std::string_view key) {
    return std::any_of(MODES.begin(), MODES.end(), [&](const auto& m) { return m.first == key; });
}

std::string_view mode_label(std::string_view key) {
    for (const auto& [mode, label] : MODES)
        if (mode == key) return label;
    return MODES.front().second;
}

std::string_view mode_for_label(std::string_view label) {
    for (const auto& [mode, shown] : MODES)
        if (shown == label) return mode;
    // An empty key belongs to no mode, so is_mode refuses this result.
    return {};
}

std::vector<std::string> domain_lines(std::string_view text) {
    const std::u32string all = utf8::decode(text);
    std::vector<std::string> lines;
    auto keep = [&](std::size_t begin, std::size_t end) {
        while (begin < end && is_space(all[begin])) ++begin;
        while (end > begin && is_space(all[end - 1])) --end;
        if (begin < end) lines.push_back(utf8::encode(std::u32string_view(all).substr(begin, end - begin)));
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!is_line_break(all[i])) continue;
        keep(start, i);
        // CR LF is one boundary. The text " a.com\r\n\r\nb.com" gives "a.com" and "b.com", the
        // empty line between them being dropped by `keep`.
        if (all[i] == U'\r' && i + 1 < all.size() && all[i + 1] == U'\n') ++i;
        start = i + 1;
    }
    keep(start, all.size());
    return lines;
}

std::vector<std::string> domains(const Json& values) {
    // The count is taken before duplicates are dropped, so 101 copies of one name are refused.
    if (!values.is_array() || values.size() > MAX_DOMAINS) refuse(routing_messages::TOO_MANY);
    std::vector<std::string> result;
    for (const auto& entry : values) {
        std::string name = normalise(entry);
        // Compared after normalising, so "Example.com" and "example.com." count as the same name.
        // The linear search keeps the user's order and stays cheap with at most MAX_DOMAINS
        // entries.
        if (std::find(result.begin(), result.end(), name) == result.end()) result.push_back(std::move(name));
    }
    return result;
}

Routing Routing::from_data(const Json& data) {
    if (data.is_null()) return Routing();
    if (!data.is_object()) refuse(routing_messages::BAD_MODE);
    auto mode = data.find("mode");
    if (mode == data.end() || !mode->is_string() || !is_mode(mode->get_ref<const std::string&>()))
        refuse(routing_messages::BAD_MODE);
    auto list = [&](const char* member) {
        auto it = data.find(member);
        // A missing member is an empty list, but one that is present must be an array: a null
        // there is refused by `domains`.
        return it == data.end() ? std::vector<std::string>() : domains(*it);
    };
    auto direct = list("direct");
    auto block = list("block");
    return Routing(mode->get<std::string>(), std::move(direct), std::move(block));
}

Json Routing::to_data() const { return Json{{"mode", mode_}, {"direct", direct_}, {"block", block_}}; }

Json Routing::rules() const {
    Json rules = Json::array();
    // The core takes the first rule that matches, so the order decides: a name in both lists is
    // blocked, and the user's own lists win over the mainland rules. An empty list adds no rule,
    // so the global mode without lists gives an empty array.
    if (!block_.empty()) rules.push_back(domain_rule(block_, "block"));
    if (!direct_.empty()) rules.push_back(domain_rule(direct_, "direct"));
    if (mode_ == "whitelist") {
        rules.push_back(Json{{"type", "field"}, {"domain", Json::array({"geosite:cn"})}, {"outboundTag", "direct"}});
        rules.push_back(
            Json{{"type", "field"}, {"ip", Json::array({"geoip:cn", "geoip:private"})}, {"outboundTag", "direct"}});
    }
    return rules;
}

}  // namespace kestrune
