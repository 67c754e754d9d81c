// The update card of the Windows dashboard: the Tk side of UpdateCard, its buttons and the
// worker it starts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/cancel.hpp"
#include "ui/background.hpp"
#include "ui/dialog_scope.hpp"
#include "ui/events.hpp"
#include "ui/ports.hpp"
#include "ui/update_card.hpp"
#include "ui/window_state.hpp"

namespace kestrune::ui {

class UpdatePanel {
public:
    // The window's side of "立即安装": it closes, and the installer runs once the proxy is restored.
    using Install = std::function<void()>;

    // Builds the card as the last card of the dashboard's `content` frame; its commands belong
    // to the window's `scope`, and its worker posts to `events`.
    UpdatePanel(Scope& scope, UpdatesPort& port, const WindowState& window, const std::string& version,
                std::shared_ptr<EventQueue> events, const std::string& content, Install install);

    // Updates are not offered: "检查更新" stays disabled for the window's life.
    void withdraw();
    void check_update();
    void install_update();
    void schedule_update();
    // Ends a running check or download at its next stop point; the window is closing.
    void stop() { background_.stop_flag().set(); }
    bool stopped() const { return background_.stop_flag().is_set(); }
    // The four update events of the window's queue.
    void handle(const UpdateProgressEvent& event);
    void handle(const UpdateStatusEvent& event);
    void handle(const UpdateCurrentEvent& event);
    void handle(const UpdateReadyEvent& event);

    UpdateCard card;
    // Widget paths and the names of their toolkit variables.
    std::string update_status, update_percent;
    std::string update_check, update_install, update_schedule, update_meter, update_bar;

private:
    void render();
    Tk& tk_;
    UpdatesPort& port_;
    const WindowState& window_;
    const std::string version_;
    const std::shared_ptr<EventQueue> events_;
    Background background_;
    Install install_;
    bool buttons_placed_ = false;
    bool meter_placed_ = false;
    std::string meter_room_;  // stands where the meter goes while it is hidden
};

}  // namespace kestrune::ui
