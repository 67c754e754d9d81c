/*
 * Decides which outbound carries a connection and which address a host name stands for. The Router
 * constructor turns the config into an ordered rule list and loads the address and domain asset
 * files only when a rule refers to them. route() then returns the outbound of the first rule that
 * matches() accepts, with an optional second pass using the address that HostMap gives for the
 * name. Addresses of both families are kept as 16 bytes, so one comparison serves both. Lookups
 * are const and change nothing after construction, so connection threads can share the objects
 * without locks.
 */
#include "routing.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/address.hpp"

namespace standin {
namespace {

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A text shorter than the prefix compares as different, so no length check is needed.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Anything but an array gives an empty list, which matches() treats as no condition, and items
// that aren't strings are skipped.
std::vector<std::string> string_list(const Json& value) {
    std::vector<std::string> out;
    if (value.is_array())
        for (const auto& item : value)
            if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// Trailing white space is removed, including the carriage return of Windows line ends. Blank lines
// and those starting with "#" are skipped. A file that can't be opened throws, which stops the
// core from starting.
std::vector<std::string> asset_lines(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw ConfigError("failed to load asset file " + path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> parse_address(const std::string& text) {
    if (auto v4 = kestrune::platform::parse_ipv4(text)) {
        std::array<std::uint8_t, 16> out{};
        out[10] = out[11] = 0xff;
        std::copy(v4->begin(), v4->end(), out.begin() + 12);
        return out;
    }
    return kestrune::platform::parse_ipv6(text);
}

std::optional<Network> parse_network(const std::string& text) {
    auto slash = text.find('/');
    std::string address = text.substr(0, slash);
    auto bytes = parse_address(address);
    if (!bytes) return std::nullopt;
    bool v4 = address.find(':') == std::string::npos;
    // Without a slash the network is the single address.
    int prefix = v4 ? 32 : 128;
    if (slash != std::string::npos) {
        try {
            prefix = std::stoi(text.substr(slash + 1));
        } catch (...) {
            return std::nullopt;
        }
        if (prefix < 0 || prefix > (v4 ? 32 : 128)) return std::nullopt;
    }
    return Network{*bytes, v4 ? prefix + 96 : prefix};
}

// Compares the leading bits from the highest down. With prefix 104 the last one is bit 103, the
// lowest of byte 12. parse_network keeps the prefix at 128 or less, which keeps the index inside
// the array; a prefix of 0 matches everything.
bool Network::contains(const std::array<std::uint8_t, 16>& address) const {
    for (int bit = 0; bit < prefix; ++bit) {
        int mask = 0x80 >> (bit % 8);
        if ((bytes[bit / 8] & mask) != (address[bit / 8] & mask)) return false;
    }
    return true;
}

Router::Router(const Json& config, const std::string& asset_folder) {
    const Json& outbounds = config.value("outbounds", Json::array());
    for (const auto& out : outbounds) {
        std::string tag = out.value("tag", "");
        // The first outbound with a non-empty tag becomes the default for connections that no rule
        // claims.
        if (default_outbound_.empty()) default_outbound_ = tag;
        outbound_tags_.push_back(tag);
        protocols_[tag] = out.value("protocol", "");
    }
    const Json routing = config.value("routing", Json::object());
    ip_if_non_match_ = routing.value("domainStrategy", "AsIs") == "IPIfNonMatch";
    bool need_ip = false, need_site = false;
    for (const auto& item : routing.value("rules", Json::array())) {
        Rule rule;
        rule.inbound_tags = string_list(item.value("inboundTag", Json::array()));
        rule.domains = string_list(item.value("domain", Json::array()));
        rule.ips = string_list(item.value("ip", Json::array()));
        rule.outbound = item.value("outboundTag", "");
        // Once set, the flag stays set for the remaining rules, so one reference is enough to load
        // the file.
        for (const auto& d : rule.domains) need_site = need_site || starts_with(d, "geosite:");
        for (const auto& i : rule.ips) need_ip = need_ip || starts_with(i, "geoip:");
        rules_.push_back(std::move(rule));
    }
    std::string folder = asset_folder.empty() ? "." : asset_folder;
    if (need_ip) {
        for (const auto& line : asset_lines(folder + "/geoip.dat")) {
            std::istringstream fields(line);
            std::string tag, cidr;
            fields >> tag >> cidr;
            auto network = parse_network(cidr);
            // A malformed network is an error at startup, unlike one written directly in a rule,
            // which simply never matches.
            if (!network) throw ConfigError("bad geoip entry: " + line);
            // Tags are lowered here and again on lookup, so their case in the config and in the
            // file doesn't matter. One tag gathers the networks of all its lines.
            assets_.ip[lower(tag)].push_back(*network);
        }
    }
    if (need_site) {
        for (const auto& line : asset_lines(folder + "/geosite.dat")) {
            std::istringstream fields(line);
            std::string tag, domain;
            fields >> tag >> domain;
            assets_.site[lower(tag)].push_back(lower(domain));
        }
    }
}

// An unknown tag gives an empty protocol, not an exception.
std::string Router::protocol(const std::string& tag) const {
    auto it = protocols_.find(tag);
    return it == protocols_.end() ? std::string() : it->second;
}

// Tests one domain entry of a rule; its prefix selects the kind of comparison. The host must
// already be in lower case, as only the entry is lowered here.
bool Router::domain_matches(const std::string& entry, const std::string& host) const {
    // True for the name itself and for its subdomains. The dot check stops partial labels: for
    // "example.com", "a.example.com" matches, but "notexample.com" has "t" at index 2 where the
    // dot must be.
    auto suffix = [&](const std::string& name) {
        return host == name ||
               (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
                host[host.size() - name.size() - 1] == '.');
    };
    if (starts_with(entry, "domain:")) return suffix(lower(entry.substr(7)));
    if (starts_with(entry, "full:")) return host == lower(entry.substr(5));
    if (starts_with(entry, "keyword:")) return host.find(lower(entry.substr(8))) != std::string::npos;
    if (starts_with(entry, "geosite:")) {
        auto it = assets_.site.find(lower(entry.substr(8)));
        if (it == assets_.site.end()) return false;
        return std::any_of(it->second.begin(), it->second.end(), suffix);
    }
    // Such entries never match. Returning here keeps them from reaching the substring search
    // below.
    if (starts_with(entry, "regexp:")) return false;
    // An entry without a known prefix matches anywhere in the host, just like "keyword:".
    return host.find(lower(entry)) != std::string::npos;
}

bool Router::ip_matches(const std::string& entry, const std::array<std::uint8_t, 16>& address) const {
    if (starts_with(entry, "geoip:")) {
        auto it = assets_.ip.find(lower(entry.substr(6)));
        if (it == assets_.ip.end()) return false;
        return std::any_of(it->second.begin(), it->second.end(), [&](const Network& n) { return n.contains(address); });
    }
    auto network = parse_network(entry);
    return network && network->contains(address);
}

// Each condition that a rule states must hold, while one hit within a list is enough. A rule with
// no conditions matches every connection in the first pass.
bool Router::matches(const Rule& rule, const std::string& inbound, const Target& target,
                     const std::vector<std::array<std::uint8_t, 16>>& addresses, bool ip_pass) const {
    if (!rule.inbound_tags.empty() &&
        std::find(rule.inbound_tags.begin(), rule.inbound_tags.end(), inbound) == rule.inbound_tags.end())
        return false;
    if (!rule.domains.empty()) {
        bool is_literal = parse_address(target.host).has_value();
        // A target given as an address never satisfies a domain condition, even if its digits
        // contain the entry.
        if (is_literal || std::none_of(rule.domains.begin(), rule.domains.end(),
                                       [&](const std::string& d) { return domain_matches(d, target.host); }))
            return false;
    }
    if (!rule.ips.empty()) {
        // With no known address this stays false, so a rule with addresses can't match a host name
        // until the second pass supplies one.
        bool any = false;
        for (const auto& address : addresses)
            for (const auto& entry : rule.ips) any = any || ip_matches(entry, address);
        if (!any) return false;
    } else if (ip_pass) {
        return false;  // the second pass considers only rules with addresses
    }
    return true;
}

Route Router::route(const std::string& inbound_tag, const Target& target, const HostMap& hosts) const {
    std::vector<std::array<std::uint8_t, 16>> addresses;
    if (auto literal = parse_address(target.host)) addresses.push_back(*literal);
    auto picked = [&](const Rule& rule) {
        // A rule naming no outbound of the document falls back to the first one.
        return protocols_.count(rule.outbound) ? Route{rule.outbound, true} : Route{default_outbound_, false};
    };
    for (const auto& rule : rules_)
        if (matches(rule, inbound_tag, target, addresses, false)) return picked(rule);
    // A literal target skips this step, because the first pass has already compared its address
    // with the rules.
    if (ip_if_non_match_ && addresses.empty()) {
        // Resolution never leaves the stand-in: only the host map and localhost answer.
        if (auto mapped = hosts.resolve(target))
            if (auto address = parse_address(mapped->host)) addresses.push_back(*address);
        if (!addresses.empty())
            for (const auto& rule : rules_)
                if (matches(rule, inbound_tag, target, addresses, true)) return picked(rule);
    }
    return {default_outbound_, false};
}

HostMap::HostMap(const std::string& entries) {
    std::stringstream items(entries);
    std::string item;
    while (std::getline(items, item, ',')) {
        auto eq = item.find('=');
        if (eq == std::string::npos) continue;
        std::string name = lower(item.substr(0, eq));
        std::string address = item.substr(eq + 1);
        auto colon = address.rfind(':');
        if (colon == std::string::npos) continue;
        Target target{address.substr(0, colon), std::atoi(address.c_str() + colon + 1)};
        // Addresses are kept without brackets, the form that parse_address and the connecting code
        // take: "[::1]" becomes "::1".
        if (target.host.size() > 2 && target.host.front() == '[')
            target.host = target.host.substr(1, target.host.size() - 2);
        entries_[name] = target;
    }
}

// Looks for the most specific answer first: the name with its port, then the name alone, whose
// entry also replaces the port. Unmapped localhost and loopback addresses keep their own port. All
// other targets give an empty result, so nothing outside the map and the local machine is reached.
std::optional<Target> HostMap::resolve(const Target& target) const {
    auto exact = entries_.find(target.host + ":" + std::to_string(target.port));
    if (exact != entries_.end()) return exact->second;
    auto any_port = entries_.find(target.host);
    if (any_port != entries_.end()) return any_port->second;
    if (target.host == "localhost") return Target{"127.0.0.1", target.port};
    auto address = parse_address(target.host);
    if (!address) return std::nullopt;
    // Parsed once, on the first call that gets here, and then shared; initialising a static local
    // is thread-safe in C++.
    static const Network loopback4 = *parse_network("127.0.0.0/8");
    static const Network loopback6 = *parse_network("::1/128");
    if (loopback4.contains(*address) || loopback6.contains(*address)) return target;
    return std::nullopt;
}

}  // namespace standin
