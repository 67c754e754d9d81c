/*
 * Finds a free TCP port on the loopback address and tests whether something accepts connections on
 * a given one. Both functions start Winsock first, open a socket that child processes do not
 * inherit, and leave closing it to Socket. Socket errors throw in the search, while the connection
 * test answers false.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows/win32_winsock.hpp"
#include <windows.h>

#include <mutex>
#include <string>

#include "base/errors.hpp"
#include "platform/ports.hpp"

namespace kestrune::platform {
namespace {

sockaddr_in loopback_address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

struct Socket {
    SOCKET s;
    ~Socket() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

}  // namespace

int bind_free_loopback_port() {
    start_winsock();
    Socket s{WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)};
    if (s.s == INVALID_SOCKET) throw IoError("socket failed: " + std::to_string(WSAGetLastError()));
    BOOL on = TRUE;
    // Exclusive use keeps another socket with SO_REUSEADDR from binding the same port.
    setsockopt(s.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    // Port 0 lets the system choose; getsockname then tells which port it took.
    sockaddr_in address = loopback_address(0);
    if (bind(s.s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw IoError("bind failed: " + std::to_string(WSAGetLastError()));
    int length = sizeof address;
    if (getsockname(s.s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw IoError("getsockname failed: " + std::to_string(WSAGetLastError()));
    return ntohs(address.sin_port);
}

bool connect_loopback(int port, std::chrono::milliseconds timeout) {
    start_winsock();
    Socket s{WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)};
    if (s.s == INVALID_SOCKET) return false;
    u_long nonblocking = 1;
    ioctlsocket(s.s, FIONBIO, &nonblocking);
    sockaddr_in address = loopback_address(port);
    if (connect(s.s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    // A non-blocking connect normally reports WSAEWOULDBLOCK and goes on in the background; other
    // errors are final.
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.s, &writable);
    // Winsock reports a failed connect through the except set.
    FD_SET(s.s, &failed);
    // 1500 ms becomes 1 second and 500000 microseconds.
    timeval limit{static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000 * 1000)};
    if (select(0, nullptr, &writable, &failed, &limit) <= 0) return false;
    return FD_ISSET(s.s, &writable) && !FD_ISSET(s.s, &failed);
}

}  // namespace kestrune::platform
