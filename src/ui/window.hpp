// The controller of the main window: turns the user's commands into connection actions on
// worker threads and shows their results, which come back through `events` and `tick`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "core/telemetry.hpp"
#include "ui/diagnostics_window.hpp"
#include "ui/dialog_scope.hpp"
#include "ui/events.hpp"
#include "ui/node_window.hpp"
#include "ui/ports.hpp"
#include "ui/rules_dialog.hpp"
#include "ui/scale.hpp"
#include "ui/theme.hpp"
#include "ui/tk.hpp"
#include "ui/tray.hpp"
#include "ui/update_card.hpp"
#include "ui/update_panel.hpp"

namespace kestrune::ui {

class TrafficDialog;

// A good counter sample: (monotonic completion time in seconds, counters).
using TrafficSample = std::pair<double, TrafficCounters>;

class Window {
public:
    // `mac` picks the family's layout and behaviour; the platform's own by default.
    Window(Tk& root, ConnectionPort& connection, std::string version, bool mac);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    void start(const std::string& action);
    void toggle_connection();
    void confirm_signout();
    void show_state(bool connected, const std::string& text);
    void tick();
    void hide_to_tray();
    void show_main_window();
    void close();
    // "一键诊断": opens the diagnostics window, or raises the open one.
    void open_diagnostics();

    // A Tcl command that calls into this window; it goes when the window does.
    std::string callback(std::function<void()> fn);

    // Routing: the mode selector's handler, the save shared with the rules dialog, the dialog.
    bool save_rules(const Routing& routing, const std::string& parent);
    void select_mode();
    void open_rules();
    // The node picker and the choice made in it.
    void open_nodes();
    bool choose_node(const std::string& id, const std::string& dialog);

    // Usage and traffic display.
    void display_usage(const Json& answer, const std::string& status);
    void poll_usage();
    void poll_traffic();
    void update_traffic(std::uint64_t guard, double sample_time, const std::optional<TrafficCounters>& counters);
    void open_traffic();
    // `traffic_sample` while `traffic_owner` is still the connection's guard, else null.
    const TrafficSample* current_traffic_sample() const;

    Tk& root;
    ConnectionPort& connection;
    std::shared_ptr<EventQueue> events;
    std::shared_ptr<CancelFlag> cancel;
    bool busy = false;
    bool closing = false;
    // How long a close waits for a running action: the guard's bounded close (15 s, then a kill
    // and 5 s) and a recovery after it. Past it the window closes anyway, with the warning that
    // the restore is unconfirmed, and the action is `abandoned` to run on.
    static constexpr std::chrono::seconds CLOSE_LIMIT{25};
    std::chrono::nanoseconds close_deadline{0};
    bool abandoned = false;
    bool connected = false;
    // The pending and the requested update live in the update card (`update_panel->card`).
    std::optional<StagedUpdate> update_to_install;
    bool update_restart = false;
    std::shared_ptr<CancelFlag> update_stop;
    std::string version;
    long long usage_generation = 0;
    bool usage_pending = false;
    std::chrono::nanoseconds usage_next_query{0};
    std::optional<std::uint64_t> traffic_owner;  // the guard whose counters are shown
    bool traffic_pending = false;
    std::optional<TrafficSample> traffic_sample;
    std::optional<Duration> traffic_last_query;  // absent until the owner's first sample
    std::unique_ptr<TrafficDialog> traffic_dialog;
    std::string update_check;  // widget path; empty on macOS

    std::string diagnostic_window, traffic_window;  // empty while none is open
    std::unique_ptr<NodeWindow> node_window;        // the last picker opened
    std::unique_ptr<RulesDialog> rules_window;
    std::unique_ptr<Tray> tray;
    std::unique_ptr<UpdatePanel> update_panel;  // Windows only
    std::unique_ptr<DiagnosticsWindow> diagnostics_dialog;

    // Set by build_dashboard: widget paths and the names of the toolkit variables.
    bool mac;
    // The display's factor against 96 dpi, read once: every size the window and its dialogs set.
    const Scale scale;
    std::string brand_image;
    SwitchImages log_switch_images;
    std::string connection_badge, toggle, signout, mode_selector, exit_button, minimize_button;
    std::string status, mode, routing_hint;
    std::string status_text;  // the selectable text widget that shows `status`
    std::string transfer, usage_remaining, usage_detail, usage_percent;

private:
    static void worker(ActionsPort& port, const std::shared_ptr<EventQueue>& queue,
                       const std::shared_ptr<CancelFlag>& flag, const std::string& action);
    void handle(Event& event);
    // Keeps the minimum size at least the content's requested size, so no widget is cut.
    void fit_to_content();
    int min_width_ = 0, min_height_ = 0;
    // One handler per event; the variant's visit makes a missing one a compile error.
    void on(const TrayShowEvent&) { show_main_window(); }
    void on(const TrayExitEvent&) { close(); }
    void on(const TrafficEvent& event) { update_traffic(event.guard, event.sample_time, event.counters); }
    void on(const UsageEvent& event);
    void on(const ProgressEvent& event);
    template <UpdateEvent T>
    void on(const T& event) {
        if (update_panel) update_panel->handle(event);
    }
    void on(const ConnectedEvent& event);
    void on(const DoneEvent& event);
    void on(const ErrorEvent& event);
    void finish_close(bool restored);
    void set_state(const std::string& widget, const char* state);
    std::vector<std::thread> picker_workers_;  // of pickers closed during a test
    void badge(const char* text, const char* style);
    // The next periodic tick comes this long after the last tick, whatever started that one.
    void schedule_tick(int milliseconds);
    // The window's commands and timers: none of them fires into a window that is gone.
    Scope scope_;
    Tk::TimerId next_tick_ = 0;
    bool ended_ = false;  // the closing sequence has run
    // A post runs a tick at once instead of waiting for the periodic one.
    std::unique_ptr<Wake> wake_;
};

}  // namespace kestrune::ui
