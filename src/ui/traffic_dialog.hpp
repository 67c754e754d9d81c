// The traffic dialog: the plan's detail line and bar, the totals per route of the current
// connection, and the live access log. At most one is open; it refreshes itself every 650 ms.
#pragma once

#include <memory>
#include <string>

#include "ui/access_log_view.hpp"
#include "ui/tk.hpp"

namespace kestrune::ui {

class Window;

class TrafficDialog {
public:
    explicit TrafficDialog(Window& window);
    ~TrafficDialog();
    TrafficDialog(const TrafficDialog&) = delete;
    TrafficDialog& operator=(const TrafficDialog&) = delete;

    bool exists();
    void raise();
    // One round of the refresh loop; schedules the next while the dialog exists.
    void update();

    std::string toplevel, summary_label, summary;  // widget paths; summary is a variable name
    std::unique_ptr<AccessLogView> log;

private:
    Window& window_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::string on_destroy_;
};

}  // namespace kestrune::ui
