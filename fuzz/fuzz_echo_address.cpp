// The egress echo service's answer, as the probe reads it: an address in canonical text, or
// nothing. A canonical text must read back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (auto canonical = kestrune::platform::canonical_address(text)) {
        if (kestrune::platform::canonical_address(*canonical) != canonical) std::abort();
    }
    return 0;
}
