// The catalogue reads the service's proxy configuration: outside input. The text is tried both
// as a whole configuration and as one link, so the link splitting and label clean-up get fuzzed
// directly too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "core/nodes.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto check = [](const Json& config) {
        try {
            for (const Node& node : catalogue(config)) {
                if (node.id.size() != 64 || node.label.empty() || !utf8::valid(node.label)) __builtin_trap();
                // A label taken from the fragment is cut to 64 characters; the endpoint that stands in
                // for an empty one is not.
                if (node.label != node.endpoint && utf8::decode(node.label).size() > 64) __builtin_trap();
            }
        } catch (const ClientError&) {
        }
    };
    try {
        check(parse_json(text));
    } catch (const ValueError&) {
    }
    check(Json{{"type", "vless-reality"}, {"uri", utf8::sanitize(text)}});
    return 0;
}
