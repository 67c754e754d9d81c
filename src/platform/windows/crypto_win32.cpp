// SHA-256 and secure random bytes from the system's CNG provider.
#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <cstdio>
#include <string>

#include "base/errors.hpp"
#include "platform/crypto.hpp"

namespace kestrune::platform {
namespace {

// Warnings and errors have the top bit set and so are negative; success and informational codes
// pass.
bool ok(NTSTATUS status) { return status >= 0; }

// Puts the status in eight hex digits, as in "BCryptHashData failed: 0xC000000D"; those ten
// characters and the terminator fit in the 16 bytes.
std::string failure(const char* what, NTSTATUS status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    return std::string(what) + " failed: " + code;
}

// One provider for the process; opening it is the costly step.
BCRYPT_ALG_HANDLE sha256_provider() {
    // Initialized once even when threads race here. If the lambda throws, the static stays unset
    // and the next call tries again. The handle is kept until the process ends.
    static BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        NTSTATUS status = BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        if (!ok(status)) throw IoError(failure("BCryptOpenAlgorithmProvider", status));
        return h;
    }();
    return provider;
}

}  // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Also runs when the Sha256 constructor throws; the null check covers a hash that was not
    // created.
    ~State() {
        if (hash) BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    NTSTATUS status = BCryptCreateHash(sha256_provider(), &state_->hash, nullptr, 0, nullptr, 0, 0);
    if (!ok(status)) throw IoError(failure("BCryptCreateHash", status));
}
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    auto bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    while (size > 0) {
        // ULONG has 32 bits, size_t 64 in a 64-bit build: 5368709120 bytes go in as 4294967295 and
        // then 1073741825.
        ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
        NTSTATUS status = BCryptHashData(state_->hash, bytes, chunk, 0);
        if (!ok(status)) throw IoError(failure("BCryptHashData", status));
        bytes += chunk;
        size -= chunk;
    }
}

// Ends the hash: it was created without the reusable flag, so a later update or finish throws an
// IoError.
Digest Sha256::finish() {
    Digest out{};
    NTSTATUS status = BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
    if (!ok(status)) throw IoError(failure("BCryptFinishHash", status));
    return out;
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    auto bytes = reinterpret_cast<PUCHAR>(out.data());
    while (count > 0) {
        ULONG chunk = count > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(count);
        // The preferred-generator flag requires a null provider handle. A failure throws, so the
        // zeros `out` was filled with are not returned as random bytes.
        NTSTATUS status = BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!ok(status)) throw IoError(failure("BCryptGenRandom", status));
        bytes += chunk;
        count -= chunk;
    }
    return out;
}

}  // namespace kestrune::platform
