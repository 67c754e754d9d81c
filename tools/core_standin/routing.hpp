// Routing of the stand-in core: rules of the configuration document, asset sets, host map.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

using Json = nlohmann::json;

// A document the stand-in refuses, as the real core would after reading it.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Network {
    std::array<std::uint8_t, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d
    int prefix = 128;
    bool contains(const std::array<std::uint8_t, 16>& address) const;
};

std::optional<std::array<std::uint8_t, 16>> parse_address(const std::string& text);
std::optional<Network> parse_network(const std::string& text);

struct Assets {
    std::map<std::string, std::vector<Network>> ip;        // geoip.dat
    std::map<std::string, std::vector<std::string>> site;  // geosite.dat
};

struct Rule {
    std::vector<std::string> inbound_tags;
    std::vector<std::string> domains;  // as written
    std::vector<std::string> ips;      // as written
    std::string outbound;
};

struct Target {
    std::string host;  // lower case, without brackets
    int port = 0;
};

struct Route {
    std::string outbound;
    bool by_rule = false;
};

class HostMap;

class Router {
public:
    // Reads the rules; loads the asset files they name from `asset_folder`.
    Router(const Json& config, const std::string& asset_folder);
    Route route(const std::string& inbound_tag, const Target& target, const HostMap& hosts) const;
    const std::string& default_outbound() const { return default_outbound_; }
    // The outbound's protocol ("freedom", "blackhole", "vless", ...), or empty for an unknown tag.
    std::string protocol(const std::string& tag) const;
    const std::vector<std::string>& outbound_tags() const { return outbound_tags_; }

private:
    bool domain_matches(const std::string& entry, const std::string& host) const;
    bool ip_matches(const std::string& entry, const std::array<std::uint8_t, 16>& address) const;
    bool matches(const Rule& rule, const std::string& inbound, const Target& target,
                 const std::vector<std::array<std::uint8_t, 16>>& addresses, bool ip_pass) const;

    std::vector<Rule> rules_;
    std::map<std::string, std::string> protocols_;
    std::vector<std::string> outbound_tags_;
    std::string default_outbound_;
    bool ip_if_non_match_ = false;
    Assets assets_;
};

// Where targets are really reached: the host map of KESTRUNE_CORE_HOSTS.
class HostMap {
public:
    explicit HostMap(const std::string& entries);
    // The loopback address to connect to, or nothing when the target may not be reached.
    std::optional<Target> resolve(const Target& target) const;

private:
    std::map<std::string, Target> entries_;
};

}  // namespace standin
