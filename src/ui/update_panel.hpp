// The update card of the Windows dashboard: the Tk side of UpdateCard, its buttons and the
// worker it starts.
#pragma once

#include <string>

#include "ui/events.hpp"
#include "ui/update_card.hpp"

namespace kestrune::ui {

class Window;

class UpdatePanel {
public:
    // Builds the card as the last card of the dashboard's `content` frame.
    UpdatePanel(Window& window, const std::string& content);

    // Updates are not offered: "检查更新" stays disabled for the window's life.
    void withdraw();
    void check_update();
    void install_update();
    void schedule_update();
    void show_ready_update();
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
    Window& window_;
    bool buttons_placed_ = false;
    bool meter_placed_ = false;
};

}  // namespace kestrune::ui
