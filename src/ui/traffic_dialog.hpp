// The traffic dialog: the plan's detail line and bar, the totals per route of the current
// connection, and the live access log. At most one is open; it refreshes itself every 650 ms.
#pragma once

#include <memory>
#include <string>

#include "ui/access_log_view.hpp"
#include "ui/dialog.hpp"
#include "ui/ports.hpp"
#include "ui/window_state.hpp"

namespace kestrune::ui {

class TrafficDialog : public Dialog {
public:
    TrafficDialog(Tk& tk, UsagePort& port, const WindowState& window);
    // The toplevel goes before the view that its widgets call into.
    ~TrafficDialog() override { close(); }

    // One round of the refresh loop; the next follows while the dialog is open.
    void update();

    // While open: the plan line and its variable, the summary label, its variable and the
    // listing.
    std::string detail_label, detail, summary_label, summary;
    std::unique_ptr<AccessLogView> log;

private:
    ToplevelForm form() const override;
    void build(const std::string& top) override;
    void opened() override { update(); }
    // Typing after the dialog opens filters the log.
    std::string first_focus() const override { return log ? log->filter_box : std::string(); }
    // Everything the view made went with the scope.
    void closed() override { log.reset(); }
    // The plan's detail line broken for the label's width.
    void wrap_detail_line();
    // The window's sample while its guard is still the connection's, else null.
    const TrafficSample* current_sample() const;

    UsagePort& port_;
    const WindowState& window_;
};

}  // namespace kestrune::ui
