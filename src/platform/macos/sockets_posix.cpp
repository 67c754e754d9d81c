/*
 * Opens TCP sockets for two uses: listening on loopback, and connecting to an address found by
 * name resolution. One socket class carries accepted and outgoing connections alike. Binding is
 * shared by the listener and the free-port query, and the timed connect by the loopback probe and
 * connect_stream(). For an outgoing connection, resolve_stream() stores each address as raw bytes,
 * which connect_stream() hands back to the system. Connect failures are thrown as SocketError with
 * a kind; binding, name resolution and data transfer report IoError.
 */
#include "platform/sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kestrune::platform {

namespace {

// Reads errno, so it has to be called straight after the failing system call.
[[noreturn]] void io_failure(const char* what) { throw IoError(std::string(what) + ": " + std::strerror(errno)); }

// Takes the error as an argument because a delayed connect reports its result through SO_ERROR,
// not errno.
[[noreturn]] void socket_failure(int error, const char* what) {
    const SocketFailure failure = error == ECONNREFUSED ? SocketFailure::refused
                                  : error == ETIMEDOUT  ? SocketFailure::timeout
                                                        : SocketFailure::other;
    throw SocketError(failure, std::string(what) + ": " + std::strerror(error));
}

// A connected socket, whichever interface its user sees it through.
class PosixSocket final : public LoopbackConnection, public StreamSocket {
public:
    // Takes ownership of the descriptor, which the destructor closes.
    explicit PosixSocket(int fd) : fd_(fd) {}
    ~PosixSocket() override { ::close(fd_); }

    void set_timeout(std::chrono::milliseconds timeout) override {
        timeval tv{};
        // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us. Zero in
        // both fields means no time limit to the system.
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    // Returns 0 when the peer has ended its side. An expired timeout is an error to recv and
    // leaves as an IoError.
    std::size_t receive(char* buffer, std::size_t n) override {
        for (;;) {
            ssize_t got = ::recv(fd_, buffer, n, 0);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) io_failure("receive");
        }
    }

    void send_all(std::string_view data) override {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE.
            // The call may take part of the data, so the loop goes on with the rest.
            ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) io_failure("send");
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

private:
    int fd_;
};

// Sole owner of a descriptor: it can be moved but not copied, and release() leaves -1 behind, so
// the emptied object closes nothing.
struct Fd {
    explicit Fd(int descriptor) : fd(descriptor) {}
    Fd(Fd&& other) noexcept : fd(other.release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
    int fd;
};

sockaddr_in loopback_address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A TCP socket bound to 127.0.0.1 on a port of the system's choice, and that port. No
// SO_REUSEADDR: the address stays ours alone.
std::pair<Fd, std::uint16_t> bind_loopback() {
    Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) io_failure("socket");
    sockaddr_in address = loopback_address(0);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) io_failure("bind");
    // The bind used port 0; getsockname replaces it in the address with the port the system
    // assigned.
    socklen_t length = sizeof address;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) io_failure("getsockname");
    return {std::move(s), ntohs(address.sin_port)};
}

class PosixListener final : public LoopbackListener {
public:
    PosixListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    ~PosixListener() override { close(); }

    std::uint16_t port() const override { return port_; }

    // Null stands for a closed listener, an expired timeout and a failed accept alike. The poll
    // supplies the time limit, which accept4 itself lacks.
    std::unique_ptr<LoopbackConnection> accept(std::chrono::milliseconds timeout) override {
        if (fd_ < 0) return nullptr;
        pollfd pfd{fd_, POLLIN, 0};
        int ready;
        do ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
        while (ready < 0 && errno == EINTR);
        if (ready <= 0) return nullptr;
        // The accepted descriptor does not take close-on-exec from the listener, so it is
        // requested again.
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::make_unique<PosixSocket>(fd);
    }

    // After this accept() returns null at once, and the destructor's own call does nothing.
    void close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    std::uint16_t port_;
};

// Connects the socket to `address` within `timeout`; a SocketError of the matching kind otherwise.
void connect_within(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout) {
    // Non-blocking mode serves the connect alone. The saved flags are put back on success, as the
    // socket's later calls expect to block up to their timeout; on a throw the caller's owner
    // closes the descriptor.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, address, length) != 0) {
        // EINPROGRESS means the attempt goes on in the background; other errors are final.
        if (errno != EINPROGRESS) socket_failure(errno, "connect");
        pollfd p{fd, POLLOUT, 0};
        // A fixed deadline keeps interruptions from extending the wait: a signal 200 ms into a 500
        // ms timeout leaves 300 ms.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Clamped at 0 because a negative value would make poll wait without limit.
            const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready > 0) break;
            if (ready == 0) throw SocketError(SocketFailure::timeout, "connect timed out");
            if (errno != EINTR) socket_failure(errno, "poll");
        }
        // Poll wakes for a failed attempt too; the pending socket error tells which it was.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) socket_failure(errno, "connect");
        if (error != 0) socket_failure(error, "connect");
    }
    ::fcntl(fd, F_SETFL, flags);
}

}  // namespace

std::unique_ptr<LoopbackListener> LoopbackListener::open() {
    auto [s, port] = bind_loopback();
    if (::listen(s.fd, 8) != 0) io_failure("listen");
    // release() hands the descriptor to the listener; otherwise s would close it on return.
    return std::make_unique<PosixListener>(s.release(), port);
}

// The temporary socket closes as this returns, so the caller gets a port number, not a
// reservation.
int bind_free_loopback_port() { return bind_loopback().second; }

bool connect_loopback(int port, std::chrono::milliseconds timeout) {
    Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return false;
    const sockaddr_in address = loopback_address(port);
    // Refusal, timeout and other connect errors all arrive as SocketError and mean no.
    try {
        connect_within(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address, timeout);
        return true;
    } catch (const SocketError&) {
        return false;
    }
}

// Asks for IPv4 and IPv6 and keeps the resolver's order. The stream hint avoids repeats of an
// address for other socket types. Each address is copied into a string because the list is freed
// before returning.
std::vector<StreamAddress> resolve_stream(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (status != 0) throw IoError(std::string("name resolution failed: ") + ::gai_strerror(status));
    std::vector<StreamAddress> addresses;
    for (addrinfo* a = found; a; a = a->ai_next) {
        StreamAddress address{a->ai_family,
                              a->ai_socktype,
                              a->ai_protocol,
                              std::string(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen),
                              {},
                              port};
        // NI_NUMERICHOST formats the address without a reverse lookup; if that fails, numeric
        // stays empty.
        char text[NI_MAXHOST] = {};
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            address.numeric = text;
        addresses.push_back(std::move(address));
    }
    ::freeaddrinfo(found);
    return addresses;
}

std::unique_ptr<StreamSocket> connect_stream(const StreamAddress& address, std::chrono::milliseconds timeout) {
    const int fd = ::socket(address.family, address.type | SOCK_CLOEXEC, address.protocol);
    if (fd < 0) socket_failure(errno, "socket");
    // Owned from here on, so a failed connect below also closes the descriptor.
    auto socket = std::make_unique<PosixSocket>(fd);
#ifdef SO_NOSIGPIPE
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    connect_within(fd, reinterpret_cast<const sockaddr*>(address.raw.data()),
                   static_cast<socklen_t>(address.raw.size()), timeout);
    return socket;
}

}  // namespace kestrune::platform
