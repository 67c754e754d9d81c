#include "core/nodes.hpp"

#include <unicode/uchar.h>

#include "core/errors.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"
#include "core/xray_config.hpp"
#include "platform/crypto.hpp"

namespace kestrune {

const char* const SPEED_HOST = KESTRUNE_SPEED_HOST;

std::ostream& operator<<(std::ostream& out, const Node& node) {
    return out << "Node{" << node.id << ", " << node.label << ", " << node.endpoint << "}";
}

namespace {

constexpr std::size_t MAX_LABEL = 64;

[[noreturn]] void invalid_config() { throw ClientError("invalid_proxy_config"); }

bool printable(std::uint32_t cp) {
    if (cp == 0x20) return true;
    switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:          // Cc
    case U_FORMAT_CHAR:           // Cf
    case U_SURROGATE:             // Cs
    case U_PRIVATE_USE_CHAR:      // Co
    case U_UNASSIGNED:            // Cn
    case U_SPACE_SEPARATOR:       // Zs
    case U_LINE_SEPARATOR:        // Zl
    case U_PARAGRAPH_SEPARATOR:   // Zp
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

}  // namespace kestrune
