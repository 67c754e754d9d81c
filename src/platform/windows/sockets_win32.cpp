#include "platform/sockets.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#include "platform/windows/win32_winsock.hpp"

#include <string>
#include <utility>

namespace kestrune::platform {

namespace {

// Reads the thread's last Winsock error itself, so it must run straight after the failed call,
// before another call can overwrite that code.
[[noreturn]] void io_failure(const char* what) {
    throw IoError(std::string(what) + ": Winsock error " + std::to_string(WSAGetLastError()));
}

// Takes the code as an argument because a failed connect may report it through SO_ERROR instead of
// WSAGetLastError. An unreachable network, for example, ends up as SocketFailure::other.
[[noreturn]] void socket_failure(int error, const char* what) {
    const SocketFailure failure = error == WSAECONNREFUSED ? SocketFailure::refused
                                  : error == WSAETIMEDOUT  ? SocketFailure::timeout
                                                           : SocketFailure::other;
    throw SocketError(failure, std::string(what) + " failed (error " + std::to_string(error) + ")");
}

// A connected socket, whichever interface its user sees it through.
class WinSocket final : public LoopbackConnection, public StreamSocket {
public:
    // Takes over the handle: the destructor closes it, so the caller must not.
    explicit WinSocket(SOCKET s) : s_(s) {}
    ~WinSocket() override { ::closesocket(s_); }

    void set_timeout(std::chrono::milliseconds timeout) override {
        // Winsock expects these two options as a DWORD of milliseconds, not a timeval; 0 means
        // wait without limit.
        const DWORD ms = static_cast<DWORD>(timeout.count());
        ::setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
        ::setsockopt(s_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    }

    std::size_t receive(char* buffer, std::size_t n) override {
        int got = ::recv(s_, buffer, static_cast<int>(n), 0);
        if (got == SOCKET_ERROR) io_failure("receive");
        // For a non-zero n, a result of 0 means that the peer closed its sending side in an
        // orderly way.
        return static_cast<std::size_t>(got);
    }

    void send_all(std::string_view data) override {
        // One send may accept only part of the data: if 6 of 10 bytes go out, the next round sends
        // the remaining 4. Empty data makes no call at all.
        while (!data.empty()) {
            int sent = ::send(s_, data.data(), static_cast<int>(data.size()), 0);
            if (sent == SOCKET_ERROR || sent == 0) io_failure("send");
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

private:
    SOCKET s_;
};

// Move-only owner of a raw socket, used while setup steps can still throw. Moving empties the
// source, so exactly one object closes the handle.
struct Owned {
    explicit Owned(SOCKET socket) : s(socket) {}
    Owned(Owned&& other) noexcept : s(other.release()) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (s != INVALID_SOCKET) ::closesocket(s);
    }
    SOCKET release() { return std::exchange(s, INVALID_SOCKET); }
    SOCKET s;
};

// WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes.
SOCKET new_socket(int family, int type, int protocol) {
    // Winsock must be running before a socket can be created. Failure comes back as
    // INVALID_SOCKET, which each caller checks and reports in its own way.
    start_winsock();
    return ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

sockaddr_in loopback_address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go in network byte order: port 80 is stored as the bytes 0x00 0x50.
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A TCP socket bound to 127.0.0.1 on a port of the system's choice, for exclusive use (no other
// socket may bind the same address, even with SO_REUSEADDR), and that port.
std::pair<Owned, std::uint16_t> bind_loopback() {
    Owned s{new_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    if (s.s == INVALID_SOCKET) io_failure("socket");
    // This option has to be set before bind to take effect.
    BOOL on = TRUE;
    ::setsockopt(s.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    // Port 0 makes bind pick a free port; getsockname below then overwrites the address with the
    // real one.
    sockaddr_in address = loopback_address(0);
    if (::bind(s.s, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR) io_failure("bind");
    int length = sizeof address;
    if (::getsockname(s.s, reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR) io_failure("getsockname");
    return {std::move(s), ntohs(address.sin_port)};
}

class WinListener final : public LoopbackListener {
public:
    WinListener(SOCKET s, std::uint16_t port) : s_(s), port_(port) {}
    ~WinListener() override { close(); }

    std::uint16_t port() const override { return port_; }

    // Returns null for a closed listener, an expired wait and a failed call alike, so the caller
    // cannot tell these apart.
    std::unique_ptr<LoopbackConnection> accept(std::chrono::milliseconds timeout) override {
        if (s_ == INVALID_SOCKET) return nullptr;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s_, &set);
        timeval tv{};
        // Splits the wait into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
        tv.tv_sec = static_cast<long>(timeout.count() / 1000);
        tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
        if (::select(0, &set, nullptr, nullptr, &tv) <= 0) return nullptr;
        SOCKET s = ::accept(s_, nullptr, nullptr);
        if (s == INVALID_SOCKET) return nullptr;
        // accept takes no inheritance flag, so the handle's inherit bit is cleared separately.
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        return std::make_unique<WinSocket>(s);
    }

    // Can be called repeatedly: the handle is reset to INVALID_SOCKET, so the destructor's own
    // call does nothing after an explicit close.
    void close() override {
        if (s_ != INVALID_SOCKET) ::closesocket(s_);
        s_ = INVALID_SOCKET;
    }

private:
    SOCKET s_;
    std::uint16_t port_;
};

// Connects the socket to `address` within `timeout`; a SocketError of the matching kind otherwise.
void connect_within(SOCKET s, const sockaddr* address, int length, std::chrono::milliseconds timeout) {
    // A blocking connect would wait for the system's own limit instead of `timeout`.
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    if (::connect(s, address, length) != 0) {
        const int error = ::WSAGetLastError();
        // WSAEWOULDBLOCK means that the connection attempt is under way; other codes are final.
        if (error != WSAEWOULDBLOCK) socket_failure(error, "connect");
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        // Winsock signals a failed connect in the exception set, not the write set, so both are
        // watched.
        FD_SET(s, &failed);
        timeval tv{};
        tv.tv_sec = static_cast<long>(timeout.count() / 1000);
        tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
        const int ready = ::select(0, nullptr, &writable, &failed, &tv);
        if (ready == 0) throw SocketError(SocketFailure::timeout, "connect timed out");
        if (ready < 0) socket_failure(::WSAGetLastError(), "select");
        if (FD_ISSET(s, &failed)) {
            int so_error = 0;
            int size = sizeof so_error;
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &size);
            // The pending error holds the real reason; if it reads 0, the failure is reported as
            // refused.
            socket_failure(so_error ? so_error : WSAECONNREFUSED, "connect");
        }
    }
    // Reached only on success. After a throw the socket stays non-blocking, and the callers here
    // close it.
    nonblocking = 0;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
}

}  // namespace

std::unique_ptr<LoopbackListener> LoopbackListener::open() {
    auto [s, port] = bind_loopback();
    if (::listen(s.s, 8) == SOCKET_ERROR) io_failure("listen");
    // release hands the handle to the listener; until then Owned closes it if listen fails.
    return std::make_unique<WinListener>(s.release(), port);
}

// The temporary pair closes its socket before the caller gets the number, so the port is not
// reserved.
int bind_free_loopback_port() { return bind_loopback().second; }

// A probe: the connection is closed again on return, and failure to create the socket or connect
// yields false.
bool connect_loopback(int port, std::chrono::milliseconds timeout) {
    Owned s{new_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    if (s.s == INVALID_SOCKET) return false;
    const sockaddr_in address = loopback_address(port);
    try {
        connect_within(s.s, reinterpret_cast<const sockaddr*>(&address), sizeof address, timeout);
        return true;
    } catch (const SocketError&) {
        return false;
    }
}

std::vector<StreamAddress> resolve_stream(const std::string& host, int port) {
    start_winsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (status != 0) throw IoError("name resolution failed (error " + std::to_string(status) + ")");
    std::vector<StreamAddress> addresses;
    for (addrinfo* a = found; a; a = a->ai_next) {
        // Copies the raw sockaddr bytes, because freeaddrinfo releases the list they come from.
        StreamAddress address{a->ai_family,
                              a->ai_socktype,
                              a->ai_protocol,
                              std::string(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen),
                              {},
                              port};
        // If the numeric form cannot be produced, the address is still returned with `numeric`
        // empty.
        char text[NI_MAXHOST] = {};
        if (::getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST) == 0)
            address.numeric = text;
        addresses.push_back(std::move(address));
    }
    ::freeaddrinfo(found);
    return addresses;
}

std::unique_ptr<StreamSocket> connect_stream(const StreamAddress& address, std::chrono::milliseconds timeout) {
    SOCKET s = new_socket(address.family, address.type, address.protocol);
    if (s == INVALID_SOCKET) socket_failure(::WSAGetLastError(), "socket");
    // Wrapped before connecting, so that an exception from connect_within closes the socket.
    auto socket = std::make_unique<WinSocket>(s);
    connect_within(s, reinterpret_cast<const sockaddr*>(address.raw.data()), static_cast<int>(address.raw.size()),
                   timeout);
    return socket;
}

}  // namespace kestrune::platform
