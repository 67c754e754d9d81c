// The client's TCP sockets: a one-purpose listener on 127.0.0.1 (the browser authorization's
// redirect listener, where the system picks the port, nobody else may share the address and every
// wait is bounded); free loopback ports and readiness checks for the core supervisor; and name
// resolution with bounded outgoing connects for the connectivity self-test, which must tell a
// time-out from a refusal from any other failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace kestrune::platform {

// Loopback listener.
class LoopbackConnection {
public:
    virtual ~LoopbackConnection() = default;
    // Bound for each later receive and send.
    virtual void set_timeout(std::chrono::milliseconds timeout) = 0;
    // Up to n bytes; 0 at the end of the stream. IoError on a failure or time-out.
    virtual std::size_t receive(char* buffer, std::size_t n) = 0;
    // IoError on a failure or time-out.
    virtual void send_all(std::string_view data) = 0;
};

class LoopbackListener {
public:
    // Bound to 127.0.0.1 on a port of the system's choice, without address reuse and, where the
    // platform offers it, for exclusive use. IoError when that fails.
    static std::unique_ptr<LoopbackListener> open();
    virtual ~LoopbackListener() = default;
    virtual std::uint16_t port() const = 0;
    // The next connection, waiting at most `timeout`; null when none came.
    virtual std::unique_ptr<LoopbackConnection> accept(std::chrono::milliseconds timeout) = 0;
    // Stops listening; later accepts return null.
    virtual void close() = 0;
};

// Loopback ports for the core supervisor.
// Binds a TCP socket to 127.0.0.1 port 0 (exclusively where the system offers it), reads the
// port the system assigned and closes the socket. IoError on failure.
int bind_free_loopback_port();

// Whether a TCP connection to 127.0.0.1:`port` succeeds within `timeout`; closed at once.
bool connect_loopback(int port, std::chrono::milliseconds timeout);

// Resolution and bounded connects.
enum class SocketFailure { timeout, refused, other };

class SocketError : public IoError {
public:
    SocketError(SocketFailure failure, std::string what) : IoError(std::move(what)), failure_(failure) {}
    SocketFailure failure() const noexcept { return failure_; }

private:
    SocketFailure failure_;
};

// One resolved stream-socket address.
struct StreamAddress {
    int family = 0;
    int type = 0;
    int protocol = 0;
    std::string raw;      // the system's address structure, as bytes
    std::string numeric;  // the address as numeric text, without brackets
    int port = 0;
};

// Resolves an ASCII host name (or address literal) for stream sockets of every family, in the
// resolver's order. Blocks without a bound of its own; an IoError when resolution fails.
std::vector<StreamAddress> resolve_stream(const std::string& host, int port);

class StreamSocket {
public:
    virtual ~StreamSocket() = default;
    // Bound for each later send and receive.
    virtual void set_timeout(std::chrono::milliseconds timeout) = 0;
};

// Connects within `timeout`; a SocketError of the matching kind otherwise. Not inherited by
// child processes.
std::unique_ptr<StreamSocket> connect_stream(const StreamAddress& address, std::chrono::milliseconds timeout);

}  // namespace kestrune::platform
