// The traffic dialog: the plan's detail line and bar, the totals per route of the current
// connection, and the live access log. At most one is open; it refreshes itself every 650 ms.
#pragma once

#include <memory>
#include <string>

#include "ui/access_log_view.hpp"
#include "ui/dialog_scope.hpp"

namespace kestrune::ui {

class Window;

class TrafficDialog {
public:
    explicit TrafficDialog(Window& window);

    // Opens the dialog, or shows the open one above the others.
    void open_or_raise();
    bool is_open() const { return scope_.is_open(); }
    const std::string& path() const { return scope_.path(); }
    // One round of the refresh loop; the next follows while the dialog is open.
    void update();

    // While open: the summary label, its variable and the listing.
    std::string summary_label, summary;
    std::unique_ptr<AccessLogView> log;

private:
    void build();
    Window& window_;
    DialogScope scope_;
};

}  // namespace kestrune::ui
