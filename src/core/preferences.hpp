// The stored preferences: the routing (routing.dat, read once at the start and replaced whole by
// a save), the tray's one-time word (tray.dat), the main window's place (window.dat), and
// starting with the system, which the system itself keeps (platform/login_item.hpp).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/ports.hpp"
#include "core/routing.hpp"
#include "platform/family.hpp"

namespace kestrune {

class Preferences : public virtual RoutingPort, public virtual DesktopPort {
public:
    // Reads routing.dat in `folder`; an unreadable one leaves no routing in force, so that
    // connecting fails with invalid_routing until the user saves one. Reads tray.dat; an
    // unreadable one counts as a word not yet shown.
    explicit Preferences(const std::string& folder);
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    std::optional<std::string> routing_mode() const override;
    std::optional<Routing> routing() const override;
    // A failed write propagates and leaves the routing in force unchanged.
    void save_routing(const Routing& routing) override;

    bool starts_at_login() const override;
    void set_starts_at_login(bool on) override;
    bool tray_hint_shown() const override;
    // A failed write propagates; the word then counts as not shown.
    void note_tray_hint_shown() override;
    // {"x": integer, "y": integer}; anything else reads as no position.
    std::optional<WindowPosition> window_position() const override;
    void save_window_position(const WindowPosition& position) override;

private:
    platform::ProtectedFile storage_;
    platform::ProtectedFile tray_storage_;
    platform::ProtectedFile placement_;
    mutable std::mutex mutex_;
    std::optional<Routing> routing_;
    bool tray_hint_shown_ = false;
    std::optional<WindowPosition> position_;
};

}  // namespace kestrune
