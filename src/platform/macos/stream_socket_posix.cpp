/*
 * Resolves a host name to a list of addresses and connects to a chosen one within a time limit.
 * resolve_stream() keeps each address as raw bytes with its family, type and protocol, which is
 * what connect_stream() needs to create a matching socket. Failed resolution throws IoError;
 * socket and connect failures throw SocketError, whose kind separates refusal and timeout from the
 * rest.
 */
#include "platform/stream_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrune::platform {

namespace {

class PosixStreamSocket final : public StreamSocket {
public:
    explicit PosixStreamSocket(int fd) : fd_(fd) {}
    ~PosixStreamSocket() override { ::close(fd_); }
    void set_timeout(std::chrono::milliseconds timeout) override {
        timeval tv{};
        // 2500 ms splits into 2 s and 500000 us, keeping the microseconds below one second.
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

private:
    int fd_;
};

// The error is passed in, since it may come from SO_ERROR as well as from errno.
[[noreturn]] void raise_errno(int error, const char* what) {
    const SocketFailure failure = error == ECONNREFUSED ? SocketFailure::refused
                                  : error == ETIMEDOUT  ? SocketFailure::timeout
                                                        : SocketFailure::other;
    throw SocketError(failure, std::string(what) + ": " + std::strerror(error));
}

}  // namespace

std::vector<StreamAddress> resolve_stream(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (status != 0) throw IoError(std::string("name resolution failed: ") + ::gai_strerror(status));
    std::vector<StreamAddress> addresses;
    // The bytes are copied out of each entry, as freeaddrinfo below releases the list.
    for (addrinfo* a = found; a; a = a->ai_next) {
        StreamAddress address{a->ai_family, a->ai_socktype, a->ai_protocol,
                              std::string(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen), {}, port};
        char text[NI_MAXHOST] = {};
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            address.numeric = text;
        addresses.push_back(std::move(address));
    }
    ::freeaddrinfo(found);
    return addresses;
}

std::unique_ptr<StreamSocket> connect_stream(const StreamAddress& address, std::chrono::milliseconds timeout) {
    const int fd = ::socket(address.family, address.type, address.protocol);
    if (fd < 0) raise_errno(errno, "socket");
    // The object owns the descriptor before the first step that can throw, so each failure below
    // closes it.
    auto socket = std::make_unique<PosixStreamSocket>(fd);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    // Kept to restore blocking mode once connected; connect has to be non-blocking for poll to
    // limit its time.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(address.raw.data()),
                  static_cast<socklen_t>(address.raw.size())) != 0) {
        if (errno != EINPROGRESS) raise_errno(errno, "connect");
        pollfd p{fd, POLLOUT, 0};
        // Counted from one fixed moment, so a poll restarted after a signal gets only the time
        // left.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now());
            // A deadline already passed must give 0, a single check, because poll takes a negative
            // timeout as endless.
            const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready > 0) break;
            if (ready == 0) throw SocketError(SocketFailure::timeout, "connect timed out");
            if (errno != EINTR) raise_errno(errno, "poll");
        }
        // Readiness marks the end of the attempt, not its success; a value other than 0 here is
        // the reason it failed.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) raise_errno(errno, "connect");
        if (error != 0) raise_errno(error, "connect");
    }
    ::fcntl(fd, F_SETFL, flags);
    return socket;
}

}  // namespace kestrune::platform
