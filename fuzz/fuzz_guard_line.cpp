// The window's reader of guard lines: no crash, and its direct reading of access lines agrees
// with the general JSON reader on every line (the same record, the same refusals).
#include <cstdlib>
#include <string_view>

#include "base/errors.hpp"
#include "core/guard_protocol.hpp"

using namespace kestrune;
namespace gp = kestrune::guard_protocol;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    gp::Line decoded = gp::decode_line(line);
    Json general;
    try {
        general = parse_json(line);
    } catch (const ValueError&) {
        if (!std::holds_alternative<gp::Unreadable>(decoded)) std::abort();
        return 0;
    }
    if (!general.is_object()) {
        if (!std::holds_alternative<gp::Unreadable>(decoded)) std::abort();
        return 0;
    }
    auto it = general.find("access");
    if (it == general.end()) {
        auto* status = std::get_if<gp::Status>(&decoded);
        if (!status || status->object != general) std::abort();
        return 0;
    }
    if (auto* access = std::get_if<gp::Access>(&decoded)) {
        if (*it != Json::array({access->record[0], access->record[1], access->record[2]})) std::abort();
        // What the guard would write for it reads back the same.
        const std::string written = gp::encode(*access);
        auto again = gp::decode_line(std::string_view(written).substr(0, written.size() - 1));
        if (!std::holds_alternative<gp::Access>(again) || std::get<gp::Access>(again) != *access) std::abort();
    } else if (!std::holds_alternative<gp::NoRecord>(decoded)) {
        std::abort();
    }
    return 0;
}
