// A one-purpose TCP listener on 127.0.0.1 (the browser authorization's redirect listener): the
// system picks the port, nobody else may share the address, and every wait is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kestrune::platform {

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

}  // namespace kestrune::platform
