// The redirect listener's check of a callback request head, which any local program can send.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/browser_auth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view head(reinterpret_cast<const char*>(data), size);
    auto reply = kestrune::check_callback(head, 50123, "abcdefghijklmnopqrstuvwxyz0123456789_-ABCDE");
    if (reply.status != 200 && reply.code) __builtin_trap();
    if (reply.status == 200 && (!reply.code || reply.code->size() != 43)) __builtin_trap();
    return 0;
}
