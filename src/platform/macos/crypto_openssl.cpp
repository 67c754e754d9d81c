#include <openssl/evp.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <algorithm>

#include "base/errors.hpp"
#include "platform/crypto.hpp"

namespace kestrune::platform {

struct Sha256::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // On a throw state_ is already built, so ~State frees ctx; freeing null does nothing.
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) throw IoError("sha256 init");
}
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(state_->ctx, data, size) != 1) throw IoError("sha256 update");
}

Digest Sha256::finish() {
    Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 || len != out.size()) throw IoError("sha256 final");
    return out;
}

// Straight from the kernel: OpenSSL's own generator would first set itself up, which costs the
// window more memory than everything else this file does.
std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    constexpr std::size_t MOST_AT_ONCE = 256;  // what getentropy gives in one call
    for (std::size_t done = 0; done < count; done += MOST_AT_ONCE)
        if (::getentropy(out.data() + done, std::min(MOST_AT_ONCE, count - done)) != 0)
            throw IoError("secure random source failed");
    return out;
}

}  // namespace kestrune::platform
