// The notification-area icon facility. Windows has one; the macOS family has none (the Dock
// icon takes its place), and there create_tray_icon answers null.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrune::platform {

// Which of its three icons the tray shows; each is the brand mark drawn for that state and
// carried by the executable at the sizes the shell asks for.
enum class TrayState { connected, connecting, disconnected };

// A menu entry as the menu shows it; an empty text is a separator.
struct TrayEntry {
    std::string text;  // UTF-8
    bool enabled = true;
    bool is_default = false;  // what activating the icon itself runs
    bool operator==(const TrayEntry&) const = default;
};

// Everything the icon shows: its image, its tooltip and its menu.
struct TrayLook {
    TrayState state = TrayState::disconnected;
    std::string tooltip;  // UTF-8; the shell keeps at most 127 UTF-16 units of it
    std::vector<TrayEntry> menu;
    bool operator==(const TrayLook&) const = default;
};

// Runs on the icon's thread when the user chooses the entry at `index` (the default entry's,
// for an activation of the icon); `text` is what that entry said when the menu was shown.
using TrayChoice = std::function<void(std::size_t index, const std::string& text)>;

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // Runs the icon's message loop on the calling thread until stop(); `setup` runs once the
    // loop is ready to show the icon.
    virtual void run(const std::function<void()>& setup) = 0;
    // Makes the icon visible; called from `setup`, on the icon's thread. False when the shell
    // refused it.
    virtual bool show() = 0;
    // What the icon shows from now on. Any thread; the icon's thread hands it to the shell, so
    // the caller never waits on the shell.
    virtual void update(const TrayLook& look) = 0;
    // A notification balloon from the icon, shown once the icon is visible; `shown` runs on the
    // icon's thread once the shell has taken it. Any thread.
    virtual void balloon(const std::string& title, const std::string& text, std::function<void()> shown) = 0;
    // Ends the loop from any thread, which removes the icon. Harmless before run or twice.
    virtual void stop() = 0;
};

// Null when the system has no notification area or the icon cannot be made.
std::unique_ptr<TrayIcon> create_tray_icon(const std::string& name, const TrayLook& look, TrayChoice choice);

using TrayFactory =
    std::function<std::unique_ptr<TrayIcon>(const std::string& name, const TrayLook& look, TrayChoice choice)>;

}  // namespace kestrune::platform
