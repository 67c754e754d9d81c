#include "core/xray_config.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/errors.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "core/core_contract.hpp"
#include "core/url.hpp"

namespace kestrune {
namespace {

namespace cc = core_contract;

[[noreturn]] void refuse() { fail(Code::invalid_proxy_config); }

// Braces stripped from both ends, every "-" removed, exactly 32 hex digits left.
std::optional<std::string> canonical_uuid(std::string_view user) {
    while (!user.empty() && (user.front() == '{' || user.front() == '}')) user.remove_prefix(1);
    while (!user.empty() && (user.back() == '{' || user.back() == '}')) user.remove_suffix(1);
    std::string digits;
    for (char c : user) {
        if (c == '-') continue;
        int v = hex_value(c);
        // A 33rd digit is refused before it is stored; too few digits are caught after the loop.
        if (v < 0 || digits.size() == 32) return std::nullopt;
        digits += "0123456789abcdef"[v];
    }
    if (digits.size() != 32) return std::nullopt;
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
           "-" + digits.substr(20);
}

// ASCII digits only, leading zeros allowed, 0 to 65535.
std::optional<int> port_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Tested after each digit, so the value never exceeds 655359 and cannot overflow, however
        // long the text is. "00443" gives 443.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<int>(value);
}

// Builders that append members in order, without the key look-ups and the temporary copies of
// initializer lists: the routed document is built for every connection and every speed test.
class Object {
public:
    // The member count only reserves room; a wrong number costs an allocation or some memory, not
    // correctness.
    explicit Object(std::size_t members) : value_(Json::value_t::object) {
        value_.get_ref<Json::object_t&>().reserve(members);
    }
    // Appends without looking for an existing key, so a caller must not add the same name twice.
    // It works on temporaries only, which lets a whole chain pass along one object.
    Object&& add(std::string_view key, Json value) && {
        value_.get_ref<Json::object_t&>().emplace_back(std::string(key), std::move(value));
        return std::move(*this);
    }
    // Moves the finished value out, so a chain can be handed directly to another add or to array.
    operator Json() && { return std::move(value_); }

private:
    Json value_;
};

// Items passed with std::move are moved in, others are copied. The array type is set explicitly,
// because a braced list of string-led pairs would be read as an object.
template <class... T>
Json array(T&&... items) {
    Json out(Json::value_t::array);
    auto& v = out.get_ref<Json::array_t&>();
    v.reserve(sizeof...(items));
    (v.emplace_back(std::forward<T>(items)), ...);
    return out;
}

// Built from the inside out, so each finished part can be moved into its parent. The link's pbk
// goes out under the key "password".
Json proxy_outbound(const NodeLink& n) {
    Json user = Object(3).add("id", n.uuid).add("encryption", "none").add("flow", n.flow);
    Json server = Object(3).add("address", n.host).add("port", n.port).add("users", array(std::move(user)));
    Json reality = Object(5)
                       .add("fingerprint", n.fp)
                       .add("serverName", n.sni)
                       .add("password", n.pbk)
                       .add("shortId", n.sid)
                       .add("spiderX", n.spx);
    return Object(4)
        .add("tag", cc::OUTBOUND_PROXY)
        .add("protocol", "vless")
        .add("settings", Object(1).add("vnext", array(std::move(server))))
        .add("streamSettings",
             Object(3).add("network", n.type).add("security", "reality").add("realitySettings", std::move(reality)));
}

Json inbound(int port, std::string_view tag = {}) {
    Json in = Object(4).add("listen", cc::LOOPBACK).add("port", port).add("protocol", "http");
    // The plain document has no rules that refer to an inbound, so its inbound carries no tag.
    if (!tag.empty()) in.get_ref<Json::object_t&>().emplace_back("tag", tag);
    return in;
}

NodeLink parse_checked(std::string_view link) {
    // Links arrive inside JSON, which is UTF-8; anything else cannot be a link we wrote out faithfully.
    if (!utf8::valid(link)) refuse();
    auto parts = split_url(link);
    if (!parts || parts->scheme != "vless") refuse();
    // The userinfo is used undecoded: a percent escape in the id is refused, because "%" is not a
    // hex digit.
    if (!parts->userinfo || parts->userinfo->find(':') != std::string::npos) refuse();
    auto uuid = canonical_uuid(*parts->userinfo);
    // There is no default port; a link without one is refused.
    if (!uuid || parts->host.empty() || !parts->port) refuse();
    auto port = port_number(*parts->port);
    // port_number accepts 0, which a node cannot listen on, so it is turned away here.
    if (!port || *port == 0) refuse();

    auto options = parse_query_first(parts->query.value_or(""));
    auto option = [&](std::string_view name) { return query_value(options, name); };
    auto security = option("security"), type = option("type"), sni = option("sni"), pbk = option("pbk");
    // A missing option is an empty optional and compares unequal to any text, so it is refused
    // too. Since the query parser drops empty values, "sni=" counts as missing.
    if (security != "reality" || !(type == "raw" || type == "tcp") || !sni || !pbk) refuse();

    NodeLink n;
    n.host = std::move(parts->host);
    n.port = *port;
    n.uuid = std::move(*uuid);
    n.type = std::move(*type);
    n.sni = std::move(*sni);
    n.pbk = std::move(*pbk);
    n.flow = option("flow").value_or("");
    // "fp=" with no value also ends up here as "chrome".
    n.fp = option("fp").value_or("chrome");
    n.sid = option("sid").value_or("");
    n.spx = option("spx").value_or("");
    n.fragment = std::move(parts->fragment);
    return n;
}

}  // namespace

std::string NodeLink::endpoint() const {
    std::string port_text = std::to_string(port);
    // A ":" can only come from a bracketed IPv6 host, because a plain host ends at its first
    // colon. "::1" with port 443 becomes "[::1]:443".
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port_text : host + ":" + port_text;
}

NodeLink parse_link(std::string_view link) {
    try {
        return parse_checked(link);
    } catch (const std::bad_alloc&) {
        // Must stand before the catch-all, or running out of memory would be reported as a bad
        // link.
        throw;
    } catch (...) {
        refuse();  // whatever went wrong, a refused link has the one code
    }
}

Json xray_config(std::string_view link, int port) {
    NodeLink n = parse_link(link);
    return Object(3)
        .add("log", Object(1).add("loglevel", "none"))
        .add("inbounds", array(inbound(port)))
        .add("outbounds", array(proxy_outbound(n)));
}

Json xray_config(std::string_view link, int port, const Routing& routing, int stats_port, int probe_port) {
    NodeLink n = parse_link(link);
    Json proxy = proxy_outbound(n);
    // Copied before proxy is moved into the document below; the two outbounds differ in their tag
    // alone.
    Json probe_out = proxy;
    probe_out["tag"] = cc::OUTBOUND_PROBE;  // still the first member

    Json user_rules = routing.rules();
    Json rules(Json::value_t::array);
    auto& list = rules.get_ref<Json::array_t&>();
    list.reserve(1 + user_rules.size());
    // Xray applies the first rule that matches, so with the probe rule in front no user rule can
    // divert probe traffic.
    list.emplace_back(Object(3)
                          .add("type", "field")
                          .add("inboundTag", array(cc::INBOUND_PROBE))
                          .add("outboundTag", cc::OUTBOUND_PROBE));
    for (auto& rule : user_rules.get_ref<Json::array_t&>()) list.emplace_back(std::move(rule));

    // Xray sends traffic that no rule matches to the first outbound, so the proxy has to lead the
    // list. The "stats" object and the two policy switches turn on the outbound counters that
    // StatsService reports.
    return Object(7)
        .add("log", Object(2).add("access", "").add("error", "none"))
        .add("inbounds", array(inbound(port, cc::INBOUND_CLIENT), inbound(probe_port, cc::INBOUND_PROBE)))
        .add("outbounds",
             array(std::move(proxy), Object(2).add("protocol", "freedom").add("tag", cc::OUTBOUND_DIRECT),
                   Object(2).add("protocol", "blackhole").add("tag", cc::OUTBOUND_BLOCK), std::move(probe_out)))
        .add("routing", Object(2)
                            .add("domainStrategy", routing.mode() == "whitelist" ? "IPIfNonMatch" : "AsIs")
                            .add("rules", std::move(rules)))
        .add("api", Object(3)
                        .add("tag", cc::API_TAG)
                        .add("listen", std::string(cc::LOOPBACK) + ":" + std::to_string(stats_port))
                        .add("services", array("StatsService")))
        .add("stats", Json::object())
        .add("policy",
             Object(1).add("system", Object(2).add("statsOutboundUplink", true).add("statsOutboundDownlink", true)));
}

Json xray_config(std::string_view link, int port, const std::optional<Routing>& routing, int stats_port,
                 int probe_port) {
    // Without a routing, stats_port and probe_port are ignored.
    return routing ? xray_config(link, port, *routing, stats_port, probe_port) : xray_config(link, port);
}

}  // namespace kestrune
