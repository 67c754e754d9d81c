#include "core/xray_config.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/core_contract.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"

namespace kestrune {
namespace {

namespace cc = core_contract;

[[noreturn]] void refuse() { throw std::runtime_error(std::string(INVALID_PROXY_CONFIG)); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Braces stripped from both ends, every "-" removed, exactly 32 hex digits left.
std::optional<std::string> canonical_uuid(std::string_view user) {
    while (!user.empty() && (user.front() == '{' || user.front() == '}')) user.remove_prefix(1);
    while (!user.empty() && (user.back() == '{' || user.back() == '}')) user.remove_suffix(1);
    std::string digits;
    for (char c : user) {
        if (c == '-') continue;
        int v = hex_digit(c);
        if (v < 0 || digits.size() == 32) return std::nullopt;
        digits += "0123456789abcdef"[v];
    }
    if (digits.size() != 32) return std::nullopt;
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
}

// ASCII digits only, leading zeros allowed, 0 to 65535.
std::optional<int> port_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<int>(value);
}

Json proxy_outbound(const NodeLink& n) {
    Json user{{"id", n.uuid}, {"encryption", "none"}, {"flow", n.flow}};
    Json server{{"address", n.host}, {"port", n.port}, {"users", Json::array({std::move(user)})}};
    Json reality{{"fingerprint", n.fp}, {"serverName", n.sni}, {"password", n.pbk}, {"shortId", n.sid},
                 {"spiderX", n.spx}};
    return Json{{"tag", cc::OUTBOUND_PROXY},
                {"protocol", "vless"},
                {"settings", {{"vnext", Json::array({std::move(server)})}}},
                {"streamSettings", {{"network", n.type}, {"security", "reality"}, {"realitySettings", std::move(reality)}}}};
}

Json inbound(int port) { return Json{{"listen", cc::LOOPBACK}, {"port", port}, {"protocol", "http"}}; }

NodeLink parse_checked(std::string_view link) {
    // Links arrive inside JSON, which is UTF-8; anything else cannot be a link we wrote out faithfully.
    if (!utf8::valid(link)) refuse();
    auto parts = split_url(link);
    if (!parts || parts->scheme != "vless") refuse();
    if (!parts->userinfo || parts->userinfo->find(':') != std::string::npos) refuse();
    auto uuid = canonical_uuid(*parts->userinfo);
    if (!uuid || parts->host.empty() || !parts->port) refuse();
    auto port = port_number(*parts->port);
    if (!port || *port == 0) refuse();

    auto options = parse_query_first(parts->query.value_or(""));
    auto option = [&](std::string_view name) { return query_value(options, name); };
    auto security = option("security"), type = option("type"), sni = option("sni"), pbk = option("pbk");
    if (security != "reality" || !(type == "raw" || type == "tcp") || !sni || !pbk) refuse();

    NodeLink n;
    n.host = std::move(parts->host);
    n.port = *port;
    n.uuid = std::move(*uuid);
    n.type = std::move(*type);
    n.sni = std::move(*sni);
    n.pbk = std::move(*pbk);
    n.flow = option("flow").value_or("");
    n.fp = option("fp").value_or("chrome");
    n.sid = option("sid").value_or("");
    n.spx = option("spx").value_or("");
    n.fragment = std::move(parts->fragment);
    return n;
}

}  // namespace

std::string NodeLink::endpoint() const {
    std::string port_text = std::to_string(port);
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port_text : host + ":" + port_text;
}

NodeLink parse_link(std::string_view link) {
    try {
        return parse_checked(link);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        refuse();  // whatever went wrong, a refused link has the one code
    }
}

Json xray_config(std::string_view link, int port) {
    NodeLink n = parse_link(link);
    return Json{{"log", {{"loglevel", "none"}}},
                {"inbounds", Json::array({inbound(port)})},
                {"outbounds", Json::array({proxy_outbound(n)})}};
}

Json xray_config(std::string_view link, int port, const Routing& routing, int stats_port, int probe_port) {
    NodeLink n = parse_link(link);
    Json client = inbound(port);
    client["tag"] = cc::INBOUND_CLIENT;
    Json probe = inbound(probe_port);
    probe["tag"] = cc::INBOUND_PROBE;

    Json proxy = proxy_outbound(n);
    Json probe_out = proxy;
    probe_out["tag"] = cc::OUTBOUND_PROBE;
    Json outbounds = Json::array({std::move(proxy), Json{{"protocol", "freedom"}, {"tag", cc::OUTBOUND_DIRECT}},
                                  Json{{"protocol", "blackhole"}, {"tag", cc::OUTBOUND_BLOCK}}, std::move(probe_out)});

    Json rules = Json::array({Json{{"type", "field"},
                                   {"inboundTag", Json::array({cc::INBOUND_PROBE})},
                                   {"outboundTag", cc::OUTBOUND_PROBE}}});
    for (auto& rule : routing.rules()) rules.push_back(std::move(rule));

    return Json{
        {"log", {{"access", ""}, {"error", "none"}}},
        {"inbounds", Json::array({std::move(client), std::move(probe)})},
        {"outbounds", std::move(outbounds)},
        {"routing",
         {{"domainStrategy", routing.mode() == "whitelist" ? "IPIfNonMatch" : "AsIs"}, {"rules", std::move(rules)}}},
        {"api",
         {{"tag", cc::API_TAG},
          {"listen", std::string(cc::LOOPBACK) + ":" + std::to_string(stats_port)},
          {"services", Json::array({"StatsService"})}}},
        {"stats", Json::object()},
        {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}},
    };
}

Json xray_config(std::string_view link, int port, const std::optional<Routing>& routing, int stats_port,
                 int probe_port) {
    return routing ? xray_config(link, port, *routing, stats_port, probe_port) : xray_config(link, port);
}

}  // namespace kestrune
