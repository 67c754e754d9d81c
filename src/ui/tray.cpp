#include "ui/tray.hpp"

#include <thread>

#include "ui/brand.hpp"

namespace kestrune::ui {

Tray::Tray(std::shared_ptr<EventQueue> events, const std::string& version) : ready_(std::make_shared<CancelFlag>()) {
    std::vector<platform::TrayEntry> menu;
    menu.push_back({"显示主界面", [events] { events->post(TrayShowEvent{}); }, true});
    menu.push_back({"退出程序", [events] { events->post(TrayExitEvent{}); }, false});
    const Rgba mark = brand_icon();
    icon_ = platform::create_tray_icon("Kestrune", {mark.width, mark.height, mark.pixels}, "Kestrune " + version,
                                       std::move(menu));
    if (!icon_) return;
    // Detached: the icon's thread must never keep the process alive. It holds its own
    // references to what it uses.
    std::thread([icon = icon_, ready = ready_] {
        icon->run([&] {
            // Only a visible icon may let the window hide: it is the one way back.
            if (icon->show()) ready->set();
        });
    }).detach();
}

Tray::~Tray() { stop(); }

void Tray::stop() {
    if (icon_) icon_->stop();
}

}  // namespace kestrune::ui
