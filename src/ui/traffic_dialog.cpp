/*
 * Builds the dialog's widgets once and then keeps them current in two ways. The progress bar is
 * tied straight to a window variable, and the plan line is rewrapped by a trace on another, so
 * neither waits for the timer. The totals and the access log are polled: `opened` calls `update`,
 * which refreshes both and then schedules its own next round. Both `update` and `wrap_detail_line`
 * check that the dialog is open before they touch a widget.
 */
#include "ui/traffic_dialog.hpp"

#include "ui/dialog_list.hpp"
#include "ui/usage_display.hpp"

namespace kestrune::ui {

namespace {

constexpr int REFRESH_MS = 650;

}  // namespace

TrafficDialog::TrafficDialog(Tk& tk, UsagePort& port, const WindowState& window)
    : Dialog(tk, window.scale, window.mac), port_(port), window_(window) {}

ToplevelForm TrafficDialog::form() const {
    return {.title = std::string(dialog_entry(DialogKind::traffic).title),
            .width = 820,
            .height = 520,
            .min_width = 640,
            .min_height = 380};
}

void TrafficDialog::build(const std::string& top) {
    const std::string content = make(tk, "ttk::frame", top, {"-padding", scale(16)});
    pack(tk, content, {"-fill", "both", "-expand", 1});
    // The plan line wraps at the dialog's width, as it is now, and never inside an amount.
    detail = scope.variable("");
    detail_label = make(tk, "ttk::label", content, {"-textvariable", detail, "-justify", "left"});
    pack(tk, detail_label, {"-anchor", "w", "-fill", "x"});
    const std::string rewrap = scope.callback([this] { wrap_detail_line(); });
    // Tcl drops a trace only when variable, operation and command all match, so the removal bound
    // to <Destroy> repeats these same three words.
    tk.call({"trace", "add", "variable", window_.usage_detail, "write", rewrap});
    tk.call({"bind", detail_label, "<Configure>", rewrap});
    // The trace is on the window's variable, which outlives the dialog.
    tk.call({"bind", detail_label, "<Destroy>",
             list({"trace", "remove", "variable", window_.usage_detail, "write", rewrap})});
    // The trace reports only later writes, so the text already in the variable needs this first
    // call.
    wrap_detail_line();
    pack(tk, make(tk, "ttk::progressbar", content, {"-variable", window_.usage_percent, "-maximum", 100}),
         {"-fill", "x", "-pady", scale.pair(5, 10)});
    summary = scope.variable(tk.get_var(window_.transfer));
    summary_label = make(tk, "ttk::label", content, {"-textvariable", summary, "-justify", "left"});
    pack(tk, summary_label, {"-anchor", "w"});

    log = std::make_unique<AccessLogView>(scope, content, port_.access_log(), window_.mac, scale);
    pack(tk, log->frame, {"-fill", "both", "-expand", 1, "-pady", scale.pair(12, 0)});
}

void TrafficDialog::wrap_detail_line() {
    if (!is_open()) return;
    // Before the first layout the label has no width yet: the dialog's own, less its margins.
    int width = std::stoi(tk.call_text({"winfo", "width", detail_label}));
    // The 2 * 16 is the content frame's padding on both sides: a form width of 820 leaves 788,
    // which is then scaled.
    if (width <= 1) width = scale(form().width - 2 * 16);
    const std::string font = tk.call_text({"ttk::style", "lookup", "TLabel", "-font"});
    const std::string text = wrap_detail(tk.get_var(window_.usage_detail), width, [&](const std::string& piece) {
        return std::stoi(tk.call_text({"font", "measure", font.empty() ? "TkDefaultFont" : font, piece}));
    });
    // A write can resize the label, and the resulting <Configure> calls this method again;
    // skipping equal text ends that cycle.
    if (tk.get_var(detail) != text) tk.set_var(detail, text);
}

// The pointer leads into the window's own sample, so use it at once and do not keep it. Null makes
// `update` fall back to the window's transfer text.
const TrafficSample* TrafficDialog::current_sample() const {
    if (!window_.traffic_sample || !window_.traffic_owner) return nullptr;
    const std::optional<GuardInfo> current = port_.current_guard();
    if (!current || current->id != *window_.traffic_owner) return nullptr;
    return &*window_.traffic_sample;
}

void TrafficDialog::update() {
    if (!is_open()) return;
    log->refresh();
    const TrafficSample* sample = current_sample();
    const std::string text = sample ? traffic_summary(sample->second) : tk.get_var(window_.transfer);
    // An unchanged text is not written: every write makes the label lay itself out again.
    if (tk.get_var(summary) != text) tk.set_var(summary, text);
    // Armed last, so rounds never overlap and the real period is the delay plus the time this
    // round took.
    scope.later(REFRESH_MS, [this] { update(); });
}

}  // namespace kestrune::ui
