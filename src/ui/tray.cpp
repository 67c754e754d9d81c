#include "ui/tray.hpp"

#include <thread>

#include "ui/tray_rules.hpp"

namespace kestrune::ui {

Tray::Tray(std::shared_ptr<EventQueue> events, const platform::TrayLook& look, const platform::TrayFactory& make)
    : events_(std::move(events)),
      ready_(std::make_shared<CancelFlag>()),
      failed_(std::make_shared<CancelFlag>()),
      look_(look) {
    // The entries' places are fixed; the text tells the window which command the menu offered.
    icon_ = make("Kestrune", look, [events = events_](std::size_t index, const std::string& text) {
        if (index == TRAY_TOGGLE) events->post(TrayToggleEvent{text});
        else if (index == TRAY_SHOW) events->post(TrayShowEvent{});
        else if (index == TRAY_EXIT) events->post(TrayExitEvent{});
    });
    if (!icon_) {
        failed_->set();
        return;
    }
    // Detached: the icon's thread must never keep the process alive. It holds its own
    // references to what it uses.
    std::thread([icon = icon_, ready = ready_, failed = failed_] {
        icon->run([&] {
            // Only a visible icon may let the window hide: it is the one way back.
            if (icon->show()) ready->set();
            else failed->set();
        });
        if (!ready->is_set()) failed->set();
    }).detach();
}

Tray::~Tray() { stop(); }

void Tray::show(const platform::TrayLook& look) {
    if (look == look_) return;
    look_ = look;
    if (icon_) icon_->update(look);
}

void Tray::hint() {
    if (!icon_) return;
    icon_->balloon(std::string(TRAY_HINT_TITLE), std::string(TRAY_HINT),
                   [events = events_] { events->post(TrayHintShownEvent{}); });
}

void Tray::stop() {
    if (icon_) icon_->stop();
}

}  // namespace kestrune::ui
