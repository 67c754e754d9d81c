// Domain lists and the stored routing form: a value error with one of the messages, or names
// that are normalised (checking them again changes nothing) and a form that round-trips.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "core/routing.hpp"

using namespace kestrune;

namespace {

bool known_message(std::string_view text) {
    namespace m = routing_messages;
    return text == m::TOO_MANY || text == m::TOO_LONG || text == m::BAD_FORMAT || text == m::NOT_DOMAIN ||
           text == m::BAD_MODE;
}

void check_list(const Json& values) {
    try {
        auto names = domains(values);
        if (domains(Json(names)) != names) std::abort();
        for (const auto& name : names)
            if (name.empty() || name.size() > 253 || name.back() == '.') std::abort();
    } catch (const ValueError& e) {
        if (!known_message(e.what())) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // Raw text as the lines of one list, as the rules dialog hands them over: none is empty.
    const auto typed = domain_lines(text);
    for (const auto& line : typed)
        if (line.empty()) std::abort();
    check_list(Json(typed));

    Json stored;
    try {
        stored = parse_json(text);
    } catch (const ValueError&) {
        return 0;
    }
    check_list(stored);
    try {
        Routing r = Routing::from_data(stored);
        if (Routing::from_data(r.to_data()) != r) std::abort();
        (void)r.rules();
    } catch (const ValueError& e) {
        if (!known_message(e.what())) std::abort();
    }
    return 0;
}
