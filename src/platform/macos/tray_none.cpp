// The macOS family has no notification-area icon: the Dock icon and the application hooks of
// the window take its place.
#include "platform/tray.hpp"

namespace kestrune::platform {

std::unique_ptr<TrayIcon> create_tray_icon(const std::string&, const TrayLook&, TrayChoice) { return nullptr; }

}  // namespace kestrune::platform
