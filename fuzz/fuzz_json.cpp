// The JSON reader and the client's text form: what is read is written as one ASCII line that
// reads back to the same value. It runs on a thread with a macOS worker's stack, so a value
// nested deep enough to overflow it in a copy, a comparison or the writer is a finding.
#include <cstdlib>
#include <string_view>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "small_stack.hpp"

using namespace kestrune;

namespace {

void check(std::string_view input) {
    Json value;
    try {
        value = parse_json(input);
    } catch (const ValueError&) {
        return;
    }
    const Json copy = value;
    std::string text = dump_json(copy);
    for (unsigned char c : text)
        if (c >= 0x80 || c == '\n' || c == '\r') std::abort();
    if (parse_json(text) != value) std::abort();
    (void)json_integer(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    kestrune::testing::on_small_stack([&] { check(std::string_view(reinterpret_cast<const char*>(data), size)); });
    return 0;
}
