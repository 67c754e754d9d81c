/*
 * Tells whether a text is an IPv4 or IPv6 address by letting inet_pton parse it and discarding the
 * bytes.
 */
#include "platform/net.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace kestrune::platform {

bool is_ipv4_literal(const std::string& text) {
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1;
}

bool is_ipv6_literal(const std::string& text) {
    // An IPv6 address fills all 16 bytes.
    unsigned char buf[16];
    return inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace kestrune::platform
