// Loopback ports for the core supervisor: a free port, and whether a port accepts connections.
#pragma once

#include <chrono>

namespace kestrune::platform {

// Binds a TCP socket to 127.0.0.1 port 0 (exclusively where the system offers it), reads the
// port the system assigned and closes the socket. IoError on failure.
int bind_free_loopback_port();

// Whether a TCP connection to 127.0.0.1:`port` succeeds within `timeout`; closed at once.
bool connect_loopback(int port, std::chrono::milliseconds timeout);

}  // namespace kestrune::platform
