// The notification-area icon of the window mode (Windows): its menu only posts into the
// window's event queue, from the icon's own thread; the window tells it what to show.
#pragma once

#include <memory>
#include <string>

#include "base/cancel.hpp"
#include "platform/tray.hpp"
#include "ui/events.hpp"

namespace kestrune::ui {

class Tray {
public:
    // Starts the icon's thread with `look` and returns at once. Without a notification area the
    // icon never becomes ready, and it has failed.
    Tray(std::shared_ptr<EventQueue> events, const platform::TrayLook& look,
         const platform::TrayFactory& make = platform::create_tray_icon);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Set once the icon is visible; read by the UI thread.
    bool ready() const { return ready_->is_set(); }
    // The icon will never be visible: there is no notification area, or the shell refused it.
    bool failed() const { return failed_->is_set(); }
    // UI thread: what the icon shows from now on; only a change reaches the shell.
    void show(const platform::TrayLook& look);
    const platform::TrayLook& look() const { return look_; }
    // UI thread: the one-time balloon; TrayHintShownEvent follows once the shell has it.
    void hint();
    // Ends the icon's loop, which removes the icon. UI thread.
    void stop();

private:
    std::shared_ptr<EventQueue> events_;
    std::shared_ptr<CancelFlag> ready_, failed_;
    std::shared_ptr<platform::TrayIcon> icon_;
    platform::TrayLook look_;
};

}  // namespace kestrune::ui
