// The controller of the main window: turns the user's commands into connection actions on
// worker threads and shows their results, which come back through `events` and `tick`.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancel.hpp"
#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "core/routing.hpp"
#include "core/telemetry.hpp"
#include "platform/tray.hpp"
#include "ui/background.hpp"
#include "ui/dashboard.hpp"
#include "ui/dialog.hpp"
#include "ui/dialog_list.hpp"
#include "ui/dialog_scope.hpp"
#include "ui/events.hpp"
#include "ui/ports.hpp"
#include "ui/tk.hpp"
#include "ui/tray.hpp"
#include "ui/update_card.hpp"
#include "ui/update_panel.hpp"
#include "ui/window_state.hpp"

namespace kestrune::ui {

// The connection actions; each started one ends with exactly one terminal event.
enum class Action {
    connect,
    reconnect,  // disconnect, then connect: another node or routing
    disconnect,
    logout,
};

// The polls' bookkeeping of the plan usage and the traffic counters.
struct FigurePolls {
    long long usage_generation = 0;
    bool usage_pending = false;
    std::chrono::nanoseconds usage_next_query{0};
    bool traffic_pending = false;
    std::optional<Duration> traffic_last_query;  // absent until the owner's first sample
};

// How the window ended, for the process that ran it.
struct WindowOutcome {
    // Restored, with an installer the user asked for; `update_restart` starts the client after it.
    std::optional<StagedUpdate> update_to_install;
    bool update_restart = false;
    // Closed past the limit: a running action was left to run on.
    bool abandoned = false;
};

class WindowView;

class Window {
public:
    // `mac` picks the family's layout and behaviour; the platform's own by default. Without
    // `mac` the window has a tray icon, which `make_tray` makes.
    Window(Tk& root, const WindowPorts& ports, std::string version, bool mac,
           const platform::TrayFactory& make_tray = platform::create_tray_icon);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // The user's commands.
    void start(Action action);
    void toggle_connection();
    void confirm_signout();
    void hide_to_tray();
    void show_main_window();
    void close();
    // The "开机自动启动" check button's command.
    void toggle_login_item();
    // Started with --background: the main window stays hidden until asked for. Without a tray
    // icon that can show (Windows) it waits minimised instead, so it can never be lost.
    void start_hidden();
    // Opens the dialog, or raises the open one.
    void open_dialog(DialogKind kind);

    // Where other threads and the window mode post to the window.
    EventQueue& events() { return *events_; }
    // What the window shows and how it ended, for reading.
    WindowView view() const;

    // How long a close waits for a running action, and then for its own restore of the system
    // proxy: the guard's bounded close (15 s, then a kill and 5 s) and a recovery after it. Past
    // it the window closes anyway, with the warning that the restore is unconfirmed, and the
    // action is `abandoned` to run on.
    static constexpr std::chrono::seconds CLOSE_LIMIT{25};
    // The periodic tick; while the window is hidden or minimised, the slower one.
    static constexpr int TICK_MS = 150, HIDDEN_TICK_MS = 1000;
    // The latest moment of the first tick and the automatic connect, for a window never mapped.
    static constexpr int FIRST_RUN_LATEST_MS = 120;
    // `toggle_connection` ignores a press this soon after the button changed its meaning.
    static constexpr std::chrono::milliseconds TOGGLE_SETTLE{500};

private:
    friend class WindowView;
    // Takes the posted events and runs the periodic work; the timers call it.
    void tick();
    // The mode selector's handler.
    void select_mode();
    // The status line took `text`: a pairing text shows as the pairing panel, anything else
    // as the line itself, and the foot of the window keeps the room of the one not shown.
    void status_changed(const std::string& text);
    // The pairing panel's buttons.
    void copy_pairing_code();
    void open_pairing_page();
    // The window's commands as the dashboard's controls run them.
    DashboardCommands commands();
    // An action's steps, on its worker; the event that ends it.
    static Event run_action(ActionsPort& port, const std::shared_ptr<EventQueue>& queue, const CancelFlag& cancel,
                            Action action);
    void handle(Event& event);
    void show_state(bool connected, const std::string& text);
    // Keeps the minimum size at least the content's requested size, so no widget is cut.
    void fit_to_content();
    int min_width_ = 0, min_height_ = 0;
    // The height the status line's place needs at most (the pairing panel, or two lines of
    // status), measured once the window is laid out; 0 before.
    int status_room_ = 0;
    bool pairing_shown_ = false;
    // Maximised when it was hidden to the tray: shown again so.
    bool hidden_zoomed_ = false;
    WindowPosition placed_at_;  // where it was put or last stored
    bool zoomed();
    // Where the window starts: its stored position when that is on the screen, else centred on
    // the work area.
    void place_main_window();
    // Stores where the window is now, when it shows and has moved; a failure costs nothing
    // but the next start's place.
    void remember_position();
    // One handler per event; the variant's visit makes a missing one a compile error.
    void on(const TrayShowEvent&) { show_main_window(); }
    void on(const TrayExitEvent&) { close(); }
    void on(const TrayToggleEvent& event);
    void on(const TrayHintShownEvent&);
    void on(const TrafficEvent& event) { update_traffic(event.guard, event.sample_time, event.counters); }
    void on(const UsageEvent& event);
    void on(const ProgressEvent& event);
    template <UpdateEvent T>
    void on(const T& event) {
        if (update_panel_) update_panel_->handle(event);
    }
    void on(const GuardReportEvent&) {}  // the tick it wakes looks at the guard
    void on(const ConnectedEvent& event);
    void on(const DoneEvent& event);
    void on(const ErrorEvent& event);
    void on(const RestoredEvent& event);
    // The recovery after the guard has ended and the closing restore run on workers: the
    // system's helper may never answer, and the window must go on drawing and answering.
    void recover_lost_guard();
    void start_closing_restore();
    enum class ClosingRestore { not_started, running, confirmed, failed };
    ClosingRestore closing_restore_ = ClosingRestore::not_started;
    void finish_close(bool restored);
    void set_state(const std::string& widget, const char* state);
    void badge(std::string_view text, const char* style);
    // The connection button, whose text and state the tray's menu repeats; and when its text last
    // changed: the button means something else after each change, and a press that soon after it
    // (the second click of a double click) was aimed at what it meant before.
    void set_toggle(std::string_view text, bool enabled);
    std::optional<Duration> toggle_changed_;
    // What the button's command does, however soon after a change.
    void run_toggle();
    // What the tray shows now: the badge's state, the node, the connection button.
    platform::TrayLook tray_look() const;
    void update_tray();
    // The next periodic tick comes this long after the last tick, whatever started that one.
    void schedule_tick(int milliseconds);
    // The first tick, then the automatic connect; once.
    void first_run();

    // Usage and traffic display.
    void display_usage(const Json& answer, const std::string& status);
    void poll_usage();
    // Follows the connection's guard; takes a sample when one is due and `sample` allows.
    void poll_traffic(bool sample);
    // The rate starts over from two new samples, as for a new guard.
    void restart_rate();
    // Neither withdrawn (hidden to the tray or the Dock) nor minimised.
    bool main_window_shown();
    void update_traffic(std::uint64_t guard, double sample_time, const std::optional<TrafficCounters>& counters);
    // The dialog of `kind`, made over its own port.
    std::unique_ptr<Dialog> make_dialog(DialogKind kind);
    // The dialogs' requests.
    bool save_rules(const Routing& routing, const std::string& parent);
    void node_chosen(const std::string& id);

    Tk& root_;
    const WindowPorts ports_;
    const std::string version_;
    std::shared_ptr<EventQueue> events_;
    // The workers, whose stop flag cancels the running action.
    Background background_;
    WindowState state_;
    FigurePolls polls_;
    WindowOutcome outcome_;
    std::chrono::nanoseconds close_deadline_{0};
    // The window's commands and timers: none of them fires into a window that is gone.
    Scope scope_;
    Dashboard dashboard_;
    std::unique_ptr<Tray> tray_;
    std::unique_ptr<UpdatePanel> update_panel_;  // Windows only
    // By DIALOGS order; each made when first opened.
    std::array<std::unique_ptr<Dialog>, DIALOGS.size()> dialogs_;
    Tk::TimerId next_tick_ = 0;
    // What the badge and the connection button show, for the tray.
    std::string badge_text_, toggle_text_;
    bool toggle_enabled_ = true;
    bool hint_asked_ = false;    // the tray's one-time balloon was asked for in this run
    bool hidden_start_ = false;  // started hidden, and not yet shown or minimised for want of a tray
    // The first tick and the automatic connect are still to come: they run at idle after the
    // window's first map, or at the latest after FIRST_RUN_LATEST_MS.
    bool first_run_pending_ = true;
    Tk::TimerId first_run_timer_ = 0;
    bool ended_ = false;  // the closing sequence has run
    bool shown_ = true;   // the main window was shown at the last tick
    // A post runs a tick at once instead of waiting for the periodic one.
    std::unique_ptr<Wake> wake_;
};

// The window as it reads, and nothing to change it with: the window mode reads how it ended, the
// tests what it shows.
class WindowView {
public:
    explicit WindowView(const Window& window) : window_(window) {}

    const WindowState& state() const { return window_.state_; }
    // The main window was shown (neither hidden nor minimised) at the last tick.
    bool shown() const { return window_.shown_; }
    const Dashboard& dashboard() const { return window_.dashboard_; }
    const FigurePolls& polls() const { return window_.polls_; }
    const WindowOutcome& outcome() const { return window_.outcome_; }
    // The running action was asked to stop (a cancel, a close).
    bool cancelling() const { return window_.background_.stop_flag().is_set(); }
    // Null until built: the tray icon and the update card on Windows, a dialog until first opened.
    const Tray* tray() const { return window_.tray_.get(); }
    const UpdatePanel* update_panel() const { return window_.update_panel_.get(); }
    const Dialog* dialog(DialogKind kind) const { return window_.dialogs_[dialog_index(kind)].get(); }
    template <class D>
    const D* dialog(DialogKind kind) const {
        return dynamic_cast<const D*>(dialog(kind));
    }

private:
    const Window& window_;
};

inline WindowView Window::view() const { return WindowView(*this); }

}  // namespace kestrune::ui
