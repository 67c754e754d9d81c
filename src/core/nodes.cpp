#include "core/nodes.hpp"

#include <unicode/uchar.h>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/utf8.hpp"
#include "core/http.hpp"
#include "core/isolated_core.hpp"
#include "core/supervisor.hpp"
#include "core/url.hpp"
#include "core/xray_config.hpp"
#include "platform/crypto.hpp"

namespace kestrune {

const char* const SPEED_HOST = KESTRUNE_SPEED_HOST;

std::ostream& operator<<(std::ostream& out, const Node& node) {
    return out << "Node{" << node.id << ", " << node.label << ", " << node.endpoint << "}";
}

namespace {

constexpr std::size_t MAX_LABEL = 64;
constexpr std::size_t SPEED_PIECE = 32768;
constexpr std::chrono::milliseconds SPEED_OPERATION_TIMEOUT{5000};
constexpr Duration SPEED_READ_LIMIT = std::chrono::seconds(12);

[[noreturn]] void invalid_config() { throw ClientError(Code::invalid_proxy_config); }

bool printable(std::uint32_t cp) {
    if (cp == 0x20) return true;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:         // Cc
        case U_FORMAT_CHAR:          // Cf
        case U_SURROGATE:            // Cs
        case U_PRIVATE_USE_CHAR:     // Co
        case U_UNASSIGNED:           // Cn
        case U_SPACE_SEPARATOR:      // Zs
        case U_LINE_SEPARATOR:       // Zl
        case U_PARAGRAPH_SEPARATOR:  // Zp
            return false;
        default:
            return true;
    }
}

std::string label_for(const NodeLink& link, const std::string& endpoint) {
    if (!link.fragment) return endpoint;
    std::u32string text;
    for (std::uint32_t cp : utf8::decode(percent_decode(*link.fragment, false))) {
        if (printable(cp)) text += static_cast<char32_t>(cp);
    }
    // Only the ASCII space survives the printable filter among white space.
    const auto first = text.find_first_not_of(U' ');
    if (first == std::u32string::npos) return endpoint;
    text = text.substr(first, text.find_last_not_of(U' ') - first + 1);
    if (text.size() > MAX_LABEL) text.resize(MAX_LABEL);
    return utf8::encode(text);
}

}  // namespace

std::vector<Node> catalogue(const Json& config) {
    if (!config.is_object() || json_text_member(config, "type") != "vless-reality") invalid_config();
    Json links;
    if (auto nodes = config.find("nodes"); nodes != config.end() && !nodes->is_null()) {
        links = *nodes;
    } else {
        auto uri = config.find("uri");
        links = Json::array({uri != config.end() ? *uri : Json()});
    }
    if (!links.is_array()) invalid_config();

    std::vector<Node> nodes;
    const std::size_t considered = std::min(links.size(), MAX_NODES);
    for (std::size_t i = 0; i < considered; ++i) {
        const Json& entry = links[i];
        if (!entry.is_string()) continue;
        const std::string& uri = entry.get_ref<const std::string&>();
        // The limit counts characters; a link is UTF-8 text, so count code points.
        if (uri.size() > MAX_LINK_LENGTH && utf8::decode(uri).size() > MAX_LINK_LENGTH) continue;
        NodeLink link;
        try {
            link = parse_link(uri);
        } catch (const std::runtime_error&) {
            continue;
        }
        const std::string endpoint = link.endpoint();
        const std::string identity = endpoint + "|" + link.sni + "|" + link.pbk + "|" + link.sid;
        const std::string id = platform::hex(platform::sha256(identity));
        bool known = false;
        for (const Node& node : nodes) known = known || node.id == id;
        if (known) continue;
        nodes.push_back(Node{id, label_for(link, endpoint), endpoint, uri});
    }
    if (nodes.empty()) invalid_config();
    return nodes;
}

namespace {

// Downloads the sample through the core's proxy port; fills in what it could measure.
void measure(int port, CancelFlag& stop, SpeedResult& result) {
    http::Request request;
    // Appended piece by piece: GCC 12 warns falsely (-Warray-bounds) on this chain of operator+.
    request.url = "https://";
    request.url += SPEED_HOST;
    request.url += "/__down?bytes=" + std::to_string(SAMPLE_SIZE);
    request.proxy = "http://127.0.0.1:" + std::to_string(port);
    request.timeout = SPEED_OPERATION_TIMEOUT;
    request.stop = &stop;
    // Only these three headers: curl's own Accept is switched off.
    request.headers = {{"Host", SPEED_HOST}, {"Accept-Encoding", "identity"}, {"Connection", "close"}, {"Accept", ""}};

    // The latency includes the tunnel and the TLS handshake.
    const Duration start = clock().now();
    http::Response response = http::Client().open(request);
    if (response.status() != 200) return;
    const Duration header_time = clock().now();
    result.latency = round_milliseconds(header_time - start);

    std::size_t received = 0;
    while (!stop.is_set() && clock().now() - header_time < SPEED_READ_LIMIT && received < SAMPLE_SIZE) {
        const std::string piece = response.read(std::min(SPEED_PIECE, SAMPLE_SIZE - received));
        if (piece.empty()) break;
        received += piece.size();
    }
    const Duration end = clock().now();
    response.close();
    if (received != SAMPLE_SIZE) return;
    const double seconds = std::max(0.001, std::chrono::duration<double>(end - header_time).count());
    result.speed = static_cast<double>(received) * 8.0 / seconds / 1000000.0;
}

}  // namespace

SpeedResult speed_test(const std::string& xray, const Node& node, CancelFlag& stop, const std::string& guard_command) {
    SpeedResult result;
    const auto on_ready = [&](const guard_protocol::Ready& ready) {
        try {
            measure(ready.probe_port, stop, result);
        } catch (const std::exception&) {
            // A network, TLS or HTTP failure keeps what was measured before it.
        }
    };
    try {
        run_isolated(
            {.xray = xray, .link = node.uri, .stop = stop, .on_ready = on_ready, .guard_command = guard_command});
    } catch (...) {
        // A node whose core does not start or whose egress fails shows as absent values.
    }
    return result;
}

}  // namespace kestrune
