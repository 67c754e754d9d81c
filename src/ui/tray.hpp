// The notification-area icon of the window mode (Windows): its menu only posts into the
// window's event queue, from the icon's own thread.
#pragma once

#include <memory>
#include <string>

#include "base/cancel.hpp"
#include "platform/tray.hpp"
#include "ui/events.hpp"

namespace kestrune::ui {

class Tray {
public:
    // Starts the icon's thread and returns at once. Without a notification area the icon
    // never becomes ready.
    Tray(std::shared_ptr<EventQueue> events, const std::string& version);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Set once the icon is visible; read by the UI thread.
    bool ready() const { return ready_->is_set(); }
    // Ends the icon's loop, which removes the icon. UI thread.
    void stop();

private:
    std::shared_ptr<CancelFlag> ready_;
    std::shared_ptr<platform::TrayIcon> icon_;
};

}  // namespace kestrune::ui
