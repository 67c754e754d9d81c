/*
 * Resolves host names to stream addresses and connects to one of them within a time limit.
 * resolve_stream copies each address out of the system's list, and connect_stream later passes
 * those raw bytes back to connect. Both start Winsock before using it. The connected handle is
 * owned by a WinStreamSocket, and connection failures surface as SocketError with a kind the
 * caller can act on.
 */
#include "platform/stream_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows/win32_winsock.hpp"

#include <mutex>

namespace kestrune::platform {

namespace {

class WinStreamSocket final : public StreamSocket {
public:
    // Becomes the owner of the handle; the destructor closes it.
    explicit WinStreamSocket(SOCKET s) : socket_(s) {}
    ~WinStreamSocket() override { ::closesocket(socket_); }
    void set_timeout(std::chrono::milliseconds timeout) override {
        // Both directions get the same limit in milliseconds, and 0 disables it.
        const DWORD ms = static_cast<DWORD>(timeout.count());
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
        ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    }

private:
    SOCKET socket_;
};

// Expects the code from the caller, since WSAGetLastError does not hold the result of a connect
// that failed after it went pending.
[[noreturn]] void raise_wsa(int error, const char* what) {
    const SocketFailure failure = error == WSAECONNREFUSED ? SocketFailure::refused
                                  : error == WSAETIMEDOUT  ? SocketFailure::timeout
                                                           : SocketFailure::other;
    throw SocketError(failure, std::string(what) + " failed (error " + std::to_string(error) + ")");
}

}  // namespace

std::vector<StreamAddress> resolve_stream(const std::string& host, int port) {
    start_winsock();
    addrinfo hints{};
    // AF_UNSPEC asks for IPv4 and IPv6 alike, and the results keep the order in which the system
    // lists them.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // getaddrinfo returns its error code directly, so the status goes into the message.
    if (status != 0) throw IoError("name resolution failed (error " + std::to_string(status) + ")");
    std::vector<StreamAddress> addresses;
    for (addrinfo* a = found; a; a = a->ai_next) {
        // The address is stored as a byte string of its own length, which lets one type hold both
        // sockaddr_in and sockaddr_in6.
        StreamAddress address{a->ai_family, a->ai_socktype, a->ai_protocol,
                              std::string(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen), {}, port};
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
    start_winsock();
    // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes.
    SOCKET s = ::WSASocketW(address.family, address.type, address.protocol, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) raise_wsa(::WSAGetLastError(), "socket");
    // From here on each throw below closes the socket through this owner.
    auto socket = std::make_unique<WinStreamSocket>(s);
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    if (::connect(s, reinterpret_cast<const sockaddr*>(address.raw.data()), static_cast<int>(address.raw.size())) != 0) {
        const int error = ::WSAGetLastError();
        // A non-blocking connect normally fails with WSAEWOULDBLOCK while it is in progress; only
        // then is waiting worthwhile.
        if (error != WSAEWOULDBLOCK) raise_wsa(error, "connect");
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        // Success shows up as writable and failure as an exception, so select needs both sets to
        // end early in either case.
        FD_SET(s, &failed);
        timeval tv{};
        // For example, 2250 ms gives 2 s and 250000 us.
        tv.tv_sec = static_cast<long>(timeout.count() / 1000);
        tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
        const int ready = ::select(0, nullptr, &writable, &failed, &tv);
        if (ready == 0) throw SocketError(SocketFailure::timeout, "connect timed out");
        if (ready < 0) raise_wsa(::WSAGetLastError(), "select");
        if (FD_ISSET(s, &failed)) {
            int so_error = 0;
            int length = sizeof so_error;
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &length);
            // SO_ERROR carries the outcome of the pending connect; a value of 0 is replaced by
            // WSAECONNREFUSED.
            raise_wsa(so_error ? so_error : WSAECONNREFUSED, "connect");
        }
    }
    // Back to blocking mode, which the receive and send timeouts need in order to have an effect.
    nonblocking = 0;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    return socket;
}

}  // namespace kestrune::platform
