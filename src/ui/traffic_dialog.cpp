/*
 * Builds the traffic dialog inside a DialogScope and keeps it current by polling. Opening creates
 * the widgets and then runs one refresh round, which updates the listing and the summary and books
 * the next round, so the loop feeds itself until the dialog closes. The close callback drops the
 * listing and clears the path held by the window, so both are usable only while the dialog is
 * open.
 */
#include "ui/traffic_dialog.hpp"

#include "ui/usage_display.hpp"
#include "ui/widgets.hpp"
#include "ui/window.hpp"

namespace kestrune::ui {

namespace {

constexpr int REFRESH_MS = 650;

}  // namespace

TrafficDialog::TrafficDialog(Window& window) : window_(window), scope_(window.root) {}

void TrafficDialog::open_or_raise() {
    // An open dialog already has its refresh loop; calling update here would start a second one
    // beside it.
    if (is_open()) {
        scope_.raise();
        return;
    }
    // Must precede update, which dereferences log.
    build();
    update();
}

void TrafficDialog::build() {
    Tk& tk = window_.root;
    const std::string top =
        scope_.open({.title = "流量与访问日志", .geometry = "820x520", .min_width = 640, .min_height = 380}, [this] {
            // Everything the view made went with the scope.
            log.reset();
            window_.traffic_window.clear();
        });
    window_.traffic_window = top;

    const std::string content = make(tk, "ttk::frame", top, {"-padding", 16});
    pack(tk, content, {"-fill", "both", "-expand", 1});
    pack(tk, make(tk, "ttk::label", content, {"-textvariable", window_.usage_detail, "-wraplength", 590}),
         {"-anchor", "w"});
    pack(tk, make(tk, "ttk::progressbar", content, {"-variable", window_.usage_percent, "-maximum", 100}),
         {"-fill", "x", "-pady", list({5, 10})});
    summary = scope_.variable(tk.get_var(window_.transfer));
    summary_label = make(tk, "ttk::label", content, {"-textvariable", summary, "-justify", "left"});
    pack(tk, summary_label, {"-anchor", "w"});

    log = std::make_unique<AccessLogView>(scope_, content, window_.connection.access_log(), window_.mac);
    pack(tk, log->frame, {"-fill", "both", "-expand", 1, "-pady", list({12, 0})});
}

void TrafficDialog::update() {
    // A round that finds the dialog closed books no successor, which ends the loop.
    if (!is_open()) return;
    log->refresh();
    Tk& tk = window_.root;
    const TrafficSample* sample = window_.current_traffic_sample();
    const std::string text = sample ? traffic_summary(sample->second) : tk.get_var(window_.transfer);
    // An unchanged text is not written: every write makes the label lay itself out again.
    if (tk.get_var(summary) != text) tk.set_var(summary, text);
    scope_.later(REFRESH_MS, [this] { update(); });
}

}  // namespace kestrune::ui
