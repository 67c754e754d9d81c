/*
 * Hashes a whole buffer with SHA-256 in one call and writes digests as 64 hex digits, high half of
 * each byte first.
 */
#include "platform/crypto.hpp"

namespace kestrune::platform {

Digest sha256(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.finish();
}

std::string hex(const Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (auto b : digest) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

}  // namespace kestrune::platform
