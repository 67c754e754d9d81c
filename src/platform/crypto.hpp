// SHA-256 and cryptographically secure random bytes: OpenSSL on POSIX, CNG on Windows.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kestrune::platform {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Digest sha256(std::string_view data);
std::string hex(const Digest& digest);  // lower case

// Bytes from the system's secure source; an IoError when it fails.
std::string random_bytes(std::size_t count);

}  // namespace kestrune::platform
