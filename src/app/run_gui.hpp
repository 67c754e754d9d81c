// The window mode: locks, connection and main window around the toolkit's event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/ports.hpp"
#include "ui/tk.hpp"

namespace kestrune::ui {

using ConnectionFactory =
    std::function<std::unique_ptr<ConnectionPort>(const std::string& origin, const std::string& xray,
                                                  const std::string& folder)>;

// The window mode over a root that the caller made: takes app.lock and the installer mutex,
// builds the connection and the window, runs the event loop. Returns the exit status.
int run_window(Tk& root, const std::string& origin, const std::string& xray, const ConnectionFactory& make);

// The real connection behind the window's interface.
std::unique_ptr<ConnectionPort> open_connection(const std::string& origin, const std::string& xray,
                                                const std::string& folder);
// The same with its guards started by `guard_command`, for a window run outside the client.
std::unique_ptr<ConnectionPort> open_connection_with_guard(const std::string& origin, const std::string& xray,
                                                           const std::string& folder,
                                                           const std::string& guard_command);

}  // namespace kestrune::ui
