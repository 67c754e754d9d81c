// The window mode: locks, connection and main window around the toolkit's event loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/updater.hpp"
#include "platform/platform.hpp"
#include "ui/ports.hpp"
#include "ui/tk.hpp"

namespace kestrune::app {

using ui::Tk;
using ui::WindowPorts;

// Hands a staged update to the installer once the window process has let go of everything.
using HandOff = std::function<void(const std::string& installer, const Release& release, bool restart)>;
// Shows one error box titled "Kestrune" when the window's own root is already gone.
using Alert = std::function<void(const std::string& text)>;

void show_alert(const std::string& text);

// The window's connection as the window mode holds it: its ports, and what keeps them alive
// (the workers that outlive the window hold the connection too).
struct OpenConnection {
    std::shared_ptr<void> owner;
    WindowPorts ports;
};

using ConnectionFactory =
    std::function<OpenConnection(const std::string& origin, const std::string& xray, const std::string& folder)>;

// The window mode over a root that the caller made: takes app.lock and the installer mutex,
// builds the connection and the window, runs the event loop, then, with the locks released,
// hands a staged update over. Returns the exit status.
struct WindowSeams {
    HandOff hand_off = launch_update;
    Alert alert = show_alert;
    bool mac = platform::IS_MAC;         // the family's layout and behaviour
    std::optional<std::string> version;  // the installed version; client_version() when absent
    bool background = false;             // --background: the main window stays hidden at the start
};
int run_window(Tk& root, const std::string& origin, const std::string& xray, const ConnectionFactory& make,
               const WindowSeams& seams = {});

// The real connection, its ports set over its pieces.
OpenConnection open_connection(const std::string& origin, const std::string& xray, const std::string& folder);
// The same with its guards started by `guard_command`, for a window run outside the client.
OpenConnection open_connection_with_guard(const std::string& origin, const std::string& xray, const std::string& folder,
                                          const std::string& guard_command);

}  // namespace kestrune::app
