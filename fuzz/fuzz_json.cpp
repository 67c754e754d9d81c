// The JSON reader and the client's text form: what is read is written as one ASCII line that
// reads back to the same value.
#include <cstdlib>
#include <string_view>

#include "base/errors.hpp"
#include "base/json_text.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    Json value;
    try {
        value = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const ValueError&) {
        return 0;
    }
    std::string text = dump_json(value);
    for (unsigned char c : text)
        if (c >= 0x80 || c == '\n' || c == '\r') std::abort();
    if (parse_json(text) != value) std::abort();
    (void)json_integer(value);
    return 0;
}
