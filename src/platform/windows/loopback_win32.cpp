#include "platform/loopback.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows/win32_winsock.hpp"

#include <mutex>
#include <string>

#include "base/errors.hpp"

namespace kestrune::platform {

namespace {

[[noreturn]] void io_failure(const char* what) {
    throw IoError(std::string(what) + ": Winsock error " + std::to_string(WSAGetLastError()));
}

class WinConnection final : public LoopbackConnection {
public:
    explicit WinConnection(SOCKET s) : s_(s) {}
    ~WinConnection() override { closesocket(s_); }

    void set_timeout(std::chrono::milliseconds timeout) override {
        // Winsock takes these timeouts as a DWORD of milliseconds, and zero means no limit. A call
        // that runs out of time returns SOCKET_ERROR, which receive and send_all turn into an
        // IoError.
        DWORD ms = static_cast<DWORD>(timeout.count());
        setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
        setsockopt(s_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    }

    std::size_t receive(char* buffer, std::size_t n) override {
        int got = ::recv(s_, buffer, static_cast<int>(n), 0);
        if (got == SOCKET_ERROR) io_failure("receive");
        return static_cast<std::size_t>(got);
    }

    void send_all(std::string_view data) override {
        while (!data.empty()) {
            // send may take only part of the data, so the loop goes on with the rest.
            int sent = ::send(s_, data.data(), static_cast<int>(data.size()), 0);
            if (sent == SOCKET_ERROR || sent == 0) io_failure("send");
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

private:
    SOCKET s_;
};

class WinListener final : public LoopbackListener {
public:
    WinListener(SOCKET s, std::uint16_t port) : s_(s), port_(port) {}
    ~WinListener() override { close(); }

    std::uint16_t port() const override { return port_; }

    std::unique_ptr<LoopbackConnection> accept(std::chrono::milliseconds timeout) override {
        if (s_ == INVALID_SOCKET) return nullptr;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s_, &set);
        timeval tv{};
        // Split into whole seconds and microseconds: 1500 ms becomes 1 and 500000.
        tv.tv_sec = static_cast<long>(timeout.count() / 1000);
        tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
        // Winsock ignores the first argument. Zero is a time-out and a negative result a failure;
        // both give null.
        if (::select(0, &set, nullptr, nullptr, &tv) <= 0) return nullptr;
        SOCKET s = ::accept(s_, nullptr, nullptr);
        if (s == INVALID_SOCKET) return nullptr;
        // accept has no flag against inheritance, unlike WSASocketW in open(), so it is switched
        // off afterwards.
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        return std::make_unique<WinConnection>(s);
    }

    // May be called repeatedly, and the destructor calls it too; the INVALID_SOCKET mark prevents
    // a second closesocket and makes later accepts return null.
    void close() override {
        if (s_ != INVALID_SOCKET) closesocket(s_);
        s_ = INVALID_SOCKET;
    }

private:
    SOCKET s_;
    std::uint16_t port_;
};

}  // namespace

std::unique_ptr<LoopbackListener> LoopbackListener::open() {
    start_winsock();
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) io_failure("socket");
    // Exclusive use: no other socket may bind the same address, even with SO_REUSEADDR.
    BOOL on = TRUE;
    // Must be set before bind to have an effect.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    // Port 0 lets bind choose; getsockname then writes the chosen port back into `addr`, in
    // network byte order, hence the ntohs below.
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR ||
        ::listen(s, 8) == SOCKET_ERROR || ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == SOCKET_ERROR) {
        closesocket(s);
        io_failure("listen");
    }
    return std::make_unique<WinListener>(s, ntohs(addr.sin_port));
}

}  // namespace kestrune::platform
