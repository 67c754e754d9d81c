#include "platform/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/errors.hpp"

namespace kestrune::platform {

namespace {

[[noreturn]] void io_failure(const char* what) { throw IoError(std::string(what) + ": " + std::strerror(errno)); }

class PosixConnection final : public LoopbackConnection {
public:
    explicit PosixConnection(int fd) : fd_(fd) {}
    ~PosixConnection() override { ::close(fd_); }

    void set_timeout(std::chrono::milliseconds timeout) override {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        // 1500 ms becomes 1 s and 500000 microseconds; 0 ms means no time limit. When a limit
        // expires the socket call fails with an error other than EINTR, so receive() and
        // send_all() throw.
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    std::size_t receive(char* buffer, std::size_t n) override {
        for (;;) {
            ssize_t got = ::recv(fd_, buffer, n, 0);
            // With a non-zero n, 0 means that the peer has closed its side.
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) io_failure("receive");
        }
    }

    void send_all(std::string_view data) override {
        while (!data.empty()) {
            // Without MSG_NOSIGNAL, sending to a peer that has gone could raise SIGPIPE and end
            // the process.
            ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) io_failure("send");
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

private:
    int fd_;
};

class PosixListener final : public LoopbackListener {
public:
    PosixListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    ~PosixListener() override { close(); }

    std::uint16_t port() const override { return port_; }

    std::unique_ptr<LoopbackConnection> accept(std::chrono::milliseconds timeout) override {
        if (fd_ < 0) return nullptr;
        pollfd pfd{fd_, POLLIN, 0};
        int ready;
        do ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
        while (ready < 0 && errno == EINTR);
        // A timeout gives null just as a closed listener does, so the caller cannot tell them
        // apart from the result.
        if (ready <= 0) return nullptr;
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::make_unique<PosixConnection>(fd);
    }

    void close() override {
        if (fd_ >= 0) ::close(fd_);
        // -1 turns the destructor's later close() into a no-op and makes accept() return null.
        fd_ = -1;
    }

private:
    int fd_;
    std::uint16_t port_;
};

}  // namespace

std::unique_ptr<LoopbackListener> LoopbackListener::open() {
    // No SO_REUSEADDR: the address stays ours alone.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) io_failure("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the system choose a free port; getsockname() below writes the chosen one back
    // into addr.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Kept across close(), which may overwrite the errno that io_failure() reads.
        int saved = errno;
        ::close(fd);
        errno = saved;
        io_failure("listen");
    }
    return std::make_unique<PosixListener>(fd, ntohs(addr.sin_port));
}

}  // namespace kestrune::platform
