// Name resolution and outgoing TCP connections with a bounded wait, for the connectivity
// self-test, which must tell a time-out from a refusal from any other failure.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace kestrune::platform {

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
