// Node links (VLESS with REALITY) and the core's configuration document built from them. This
// is the single parser of node links: the catalogue and the self-test read the normalised
// members, the supervisor runs the document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "core/routing.hpp"

namespace kestrune {

// The members of an accepted link, normalised.
struct NodeLink {
    std::string host;  // lower case (an IPv6 zone keeps its case), brackets removed
    int port = 0;      // 1 to 65535
    std::string uuid;  // canonical: lower case, 8-4-4-4-12
    std::string type;  // "raw" or "tcp", as written
    std::string sni;
    std::string pbk;
    std::string flow;  // default empty
    std::string fp = "chrome";
    std::string sid;                      // default empty
    std::string spx;                      // default empty
    std::optional<std::string> fragment;  // as written, not decoded

    // "{host}:{port}", with the host in square brackets when it holds a ":".
    std::string endpoint() const;
};

// Checks a link and returns its members. A refused link, whatever the reason, is the runtime
// error invalid_proxy_config; there is no other failure.
NodeLink parse_link(std::string_view link);

// The document without routing: one HTTP inbound on `port`, the proxy outbound.
Json xray_config(std::string_view link, int port);
// The document with routing: client and probe inbounds, the proxy, direct, block and probe
// outbounds, the routing rules (probe rule first), the statistics API on `stats_port`.
Json xray_config(std::string_view link, int port, const Routing& routing, int stats_port, int probe_port);
// Either of the two, by whether a routing is given.
Json xray_config(std::string_view link, int port, const std::optional<Routing>& routing, int stats_port,
                 int probe_port);

}  // namespace kestrune
