// Access lines: any bytes a process prints. A record has one of the routes, a timestamp of
// the fixed shape and a destination of the allowed characters.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/routing.hpp"
#include "core/telemetry.hpp"

using namespace kestrune;

namespace {

bool stamp_shape(std::string_view t) {
    static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd";
    // The shape has 19 characters. A length of 19 passes, 20 would be a dot with no digits after
    // it, and 21 to 26 leave room for a dot and one to six digits of fraction.
    if (t.size() < shape.size() || t.size() == shape.size() + 1 || t.size() > shape.size() + 7) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char want = i < shape.size() ? shape[i] : i == shape.size() ? '.' : 'd';
        if (want == 'd' ? !(t[i] >= '0' && t[i] <= '9') : t[i] != want) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto record = access_record(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!record) return 0;
    bool route = false;
    for (auto r : ROUTES) route = route || record->route == r;
    if (!route || !stamp_shape(record->timestamp)) std::abort();
    const std::string& d = record->destination;
    // The last colon is the port separator, since an IPv6 host has colons of its own: "[::1]:443"
    // gives position 5 and port text "443". The position is also the host's length, which is how
    // the 255 limit is applied to it.
    auto colon = d.rfind(':');
    if (colon == std::string::npos || colon + 1 == d.size() || colon > 255) std::abort();
    for (char c : d) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '_' || c == '-' ||
                  c == '[' || c == ']';
        if (!ok) std::abort();
    }
    // Nothing here catches what std::stoi throws, so a port that does not start with a number, or
    // one too large for an int, ends the run as a finding too.
    int port = std::stoi(d.substr(colon + 1));
    if (port < 1 || port > 65535) std::abort();
    return 0;
}
