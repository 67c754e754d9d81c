// The macOS restore over a damaged journal and whatever values the helper reports: it may refuse
// with a value failure, but never crashes and never touches a key the lease does not own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "platform/macos/mac_proxy.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // {"endpoint": ..., "current": {...}, "original": ...}
    Json input;
    try {
        input = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const ValueError&) {
        return 0;
    }
    if (!input.is_object() || !input.contains("current") || !input["current"].is_object()) return 0;
    const Json& current = input["current"];
    try {
        // As the lease reads its journal: an endpoint that is not text is the invalid endpoint.
        auto endpoint = input.find("endpoint");
        if (endpoint == input.end() || !endpoint->is_string()) throw ValueError("Invalid loopback proxy endpoint");
        const Json applied = platform::macos::proxy_values(endpoint->get<std::string>());
        auto original = input.find("original");
        Json updated =
            platform::macos::restored_values(current, applied, original == input.end() ? nullptr : &*original);
        for (auto it = current.begin(); it != current.end(); ++it) {
            if (applied.contains(it.key())) continue;
            if (!updated.contains(it.key()) || updated[it.key()] != it.value()) std::abort();
        }
    } catch (const ValueError&) {
    }
    return 0;
}
