/*
 * Asks the system for an unused loopback TCP port, or tests whether something accepts connections
 * on a given one. Both functions build their address with the same helper and keep the descriptor
 * in a scope guard, so returns and throws alike close it. Failures differ by purpose: the port
 * query throws IoError with the system's message, while the connection test turns them all into
 * false.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/errors.hpp"
#include "platform/ports.hpp"

namespace kestrune::platform {
namespace {

sockaddr_in loopback_address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

struct Socket {
    int fd;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

int bind_free_loopback_port() {
    Socket s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) throw IoError(std::string("socket: ") + std::strerror(errno));
    // Port 0 lets the system choose; getsockname below then overwrites the address with the port
    // it assigned.
    sockaddr_in address = loopback_address(0);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw IoError(std::string("bind: ") + std::strerror(errno));
    socklen_t length = sizeof address;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw IoError(std::string("getsockname: ") + std::strerror(errno));
    return ntohs(address.sin_port);
}

bool connect_loopback(int port, std::chrono::milliseconds timeout) {
    Socket s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) return false;
    sockaddr_in address = loopback_address(port);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{s.fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    // Poll also wakes when the connection was refused, so readiness alone proves nothing. SO_ERROR
    // holds the outcome, and 0 means connected.
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace kestrune::platform
