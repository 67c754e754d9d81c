// The window's reader of guard lines: no crash, and its direct reading of access lines agrees
// with the general JSON reader on every line (the same record, the same refusals).
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/errors.hpp"
#include "core/guard_protocol.hpp"

using namespace kestrune;
namespace gp = kestrune::guard_protocol;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    std::optional<gp::Message> decoded;
    bool unreadable = false;
    try {
        decoded = gp::decode(line);
    } catch (const ValueError&) {
        unreadable = true;
    }
    Json general;
    try {
        general = parse_json(line);
    } catch (const ValueError&) {
        if (!unreadable) std::abort();
        return 0;
    }
    if (unreadable != !general.is_object()) std::abort();
    if (unreadable) return 0;
    // Whatever the reader took reads back the same from what the guard would write for it.
    if (decoded) {
        const std::string written = gp::encode(*decoded);
        auto again = gp::decode(std::string_view(written).substr(0, written.size() - 1));
        if (again != decoded) std::abort();
    }
    auto it = general.find("access");
    if (it == general.end()) {
        if (decoded && std::holds_alternative<gp::Access>(*decoded)) std::abort();
        return 0;
    }
    if (decoded) {
        const auto* access = std::get_if<gp::Access>(&*decoded);
        if (!access || *it != Json::array({access->record[0], access->record[1], access->record[2]})) std::abort();
    } else if (it->is_array() && it->size() == 3 && (*it)[0].is_string() && (*it)[1].is_string() &&
               (*it)[2].is_string()) {
        std::abort();  // a record of three texts must not be skipped
    }
    return 0;
}
