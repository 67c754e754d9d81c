// Node links: refused with the one code, or accepted with normalised members and a document
// that survives the client's JSON text form.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/xray_config.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string link(reinterpret_cast<const char*>(data), size);
    NodeLink n;
    try {
        n = parse_link(link);
    } catch (const std::runtime_error& e) {
        // Only a runtime_error with this exact text counts as a refusal; an exception of another
        // kind leaves the function uncaught and is reported as a crash.
        if (std::string(e.what()) != "invalid_proxy_config") std::abort();
        return 0;
    }
    if (n.host.empty() || n.port < 1 || n.port > 65535 || n.sni.empty() || n.pbk.empty()) std::abort();
    if (n.type != "raw" && n.type != "tcp") std::abort();
    if (n.uuid.size() != 36) std::abort();
    // The canonical 8-4-4-4-12 form: dashes at 8, 13, 18 and 23, lower-case hex elsewhere. An
    // upper-case digit aborts, so parse_link may not pass one through.
    for (std::size_t i = 0; i < n.uuid.size(); ++i) {
        char c = n.uuid[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
    }
    // Outside the try block on purpose of the check: a link that parse_link accepted must not be
    // refused by xray_config.
    Json plain = xray_config(link, 1);
    Json routed = xray_config(link, 1, Routing("whitelist", {"a.com"}, {"b.com"}), 2, 3);
    if (parse_json(dump_json(plain)) != plain || parse_json(dump_json(routed)) != routed) std::abort();
    // Adding a routing and its two ports must leave the first outbound's settings as they are in
    // the plain document.
    if (routed["outbounds"][0]["settings"] != plain["outbounds"][0]["settings"]) std::abort();
    return 0;
}
