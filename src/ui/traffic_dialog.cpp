#include "ui/traffic_dialog.hpp"

#include <atomic>

#include "ui/usage_display.hpp"
#include "ui/window.hpp"

namespace kestrune::ui {

namespace {

constexpr int REFRESH_MS = 650;

std::string summary_variable() {
    static std::atomic<unsigned long> next{0};
    return "kestrune_traffic_summary" + std::to_string(++next);
}

}  // namespace

TrafficDialog::TrafficDialog(Window& window) : summary(summary_variable()), window_(window) {
    Tk& tk = window.root;
    toplevel = tk.child(".");
    tk.call({"toplevel", toplevel});
    tk.call({"wm", "title", toplevel, "流量与访问日志"});
    tk.call({"wm", "geometry", toplevel, "820x520"});
    tk.call({"wm", "minsize", toplevel, 640, 380});
    tk.call({"wm", "transient", toplevel, "."});

    const std::string content = tk.child(toplevel);
    tk.call({"ttk::frame", content, "-padding", 16});
    tk.call({"pack", content, "-fill", "both", "-expand", 1});

    const std::string detail = tk.child(content);
    tk.call({"ttk::label", detail, "-textvariable", window.usage_detail, "-wraplength", 590});
    tk.call({"pack", detail, "-anchor", "w"});
    const std::string bar = tk.child(content);
    tk.call({"ttk::progressbar", bar, "-variable", window.usage_percent, "-maximum", 100});
    tk.call({"pack", bar, "-fill", "x", "-pady", list({5, 10})});
    tk.set_var(summary, tk.get_var(window.transfer));
    summary_label = tk.child(content);
    tk.call({"ttk::label", summary_label, "-textvariable", summary, "-justify", "left"});
    tk.call({"pack", summary_label, "-anchor", "w"});

    log = std::make_unique<AccessLogView>(tk, content, window.connection.access_log(), window.mac);
    tk.call({"pack", log->frame, "-fill", "both", "-expand", 1, "-pady", list({12, 0})});

    // The toplevel's own Destroy (its children's reach this binding too). The dialog object
    // goes in a timer of its own, never inside the callback that is running.
    on_destroy_ = tk.callback_words([this, &window](const Tk::Words& words) {
        if (words.empty() || words[0] != toplevel) return;
        window.root.after(0, [alive = alive_, &window] {
            if (*alive) window.traffic_closed();
        });
    });
    tk.call({"bind", toplevel, "<Destroy>", on_destroy_ + " %W"});
}

TrafficDialog::~TrafficDialog() {
    *alive_ = false;
    Tk& tk = window_.root;
    log.reset();
    try {
        if (exists()) tk.call({"destroy", toplevel});
        tk.call({"unset", "-nocomplain", summary});
    } catch (const TclError&) {
    }
    tk.forget(on_destroy_);
}

bool TrafficDialog::exists() { return window_.root.call_text({"winfo", "exists", toplevel}) == "1"; }

void TrafficDialog::raise() {
    Tk& tk = window_.root;
    tk.call({"wm", "deiconify", toplevel});
    tk.call({"raise", toplevel});
}

void TrafficDialog::update() {
    if (!exists()) return;
    log->refresh();
    Tk& tk = window_.root;
    const auto* sample = window_.current_traffic_sample();
    const std::string text = sample ? traffic_summary(sample->second) : tk.get_var(window_.transfer);
    // An unchanged text is not written: every write makes the label lay itself out again.
    if (tk.get_var(summary) != text) tk.set_var(summary, text);
    tk.after(REFRESH_MS, [this, alive = alive_] {
        if (*alive) update();
    });
}

}  // namespace kestrune::ui
