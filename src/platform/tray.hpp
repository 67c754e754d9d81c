// The notification-area icon facility. Windows has one; the macOS family has none (the Dock
// icon takes its place), and there create_tray_icon answers null.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrune::platform {

struct TrayEntry {
    std::string text;              // UTF-8
    std::function<void()> action;  // runs on the icon's thread
    bool is_default = false;       // what activating the icon itself runs
};

struct TrayImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // straight RGBA, rows top to bottom
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // Runs the icon's message loop on the calling thread until stop(); `setup` runs once the
    // loop is ready to show the icon.
    virtual void run(const std::function<void()>& setup) = 0;
    // Makes the icon visible; called from `setup`, on the icon's thread. False when the shell
    // refused it.
    virtual bool show() = 0;
    // Ends the loop from any thread, which removes the icon. Harmless before run or twice.
    virtual void stop() = 0;
};

// Null when the system has no notification area or the icon cannot be made.
std::unique_ptr<TrayIcon> create_tray_icon(const std::string& name, const TrayImage& image, const std::string& tooltip,
                                           std::vector<TrayEntry> menu);

}  // namespace kestrune::platform
