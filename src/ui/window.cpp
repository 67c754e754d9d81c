#include "ui/window.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "core/updater.hpp"
#include "platform/browser.hpp"
#include "ui/background.hpp"
#include "ui/diagnostics_dialog.hpp"
#include "ui/node_dialog.hpp"
#include "ui/rules_dialog.hpp"
#include "ui/traffic_dialog.hpp"
#include "ui/tray_rules.hpp"
#include "ui/usage_display.hpp"
#include "ui/widgets.hpp"
#include "ui/window_texts.hpp"

namespace kestrune::ui {

namespace {

namespace texts = window_texts;

constexpr auto SAMPLE_INTERVAL = std::chrono::seconds(2);

// The stored routing's mode; empty when no routing could be read.
std::string routing_mode(const PreferencesPort& preferences) {
    const std::optional<Routing> routing = preferences.get(ROUTING_PREFERENCE);
    return routing ? routing->mode() : std::string();
}

bool is_connecting(Action action) { return action == Action::connect || action == Action::reconnect; }

// The text a connection action's failure shows. Every failure gets one, so each started action
// ends with exactly one terminal event.
std::string action_failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ClientError& error) {
        return message_for(error.code(), texts::ACTION_FALLBACK);
    } catch (const std::runtime_error& error) {
        return message_for(error.what(), general_fallback());
    } catch (...) {
        return general_fallback();
    }
}

std::string guard_failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ClientError& error) {
        return message_for(error.code(), texts::GUARD_FALLBACK);
    } catch (...) {
        return general_fallback();
    }
}

}  // namespace

Window::Window(Tk& root, const WindowPorts& ports, std::string version, bool mac,
               const platform::TrayFactory& make_tray)
    : root_(root),
      ports_(ports),
      version_(std::move(version)),
      events_(std::make_shared<EventQueue>()),
      background_(events_),
      scope_(root) {
    state_.mac = mac;
    state_.scale = Scale::of(root_);
    const Scale& scale = state_.scale;
    root_.call({"wm", "title", ".", "Kestrune · " + version_});
    root_.call({"wm", "geometry", ".", scale.geometry(650, mac ? 420 : 535)});
    root_.call({"wm", "minsize", ".", scale(620), scale(mac ? 420 : 535)});
    root_.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", scope_.callback([this] { hide_to_tray(); })});
    // Return presses the focused button, as in the dialogs.
    const std::string on_return = scope_.callback_words([this](const Tk::Words& words) {
        if (!words.empty() && root_.root_exists()) press_button(root_, words[0]);
    });
    for (const char* key : {"<Return>", "<KP_Enter>"}) root_.call({"bind", ".", key, list({on_return, "%W"})});

    dashboard_ = build_dashboard(scope_, commands(), version_, mac, routing_mode(ports_.preferences),
                                 ports_.desktop.starts_at_login(), scale);
    badge_text_ = texts::BADGE_IDLE;
    toggle_text_ = texts::CONNECT;
    state_.status = dashboard_.status;
    state_.transfer = dashboard_.transfer;
    state_.usage_detail = dashboard_.usage_detail;
    state_.usage_percent = dashboard_.usage_percent;
    if (!mac)
        update_panel_ = std::make_unique<UpdatePanel>(scope_, ports_.updates, state_, version_, events_,
                                                      dashboard_.content, [this] {
                                                          outcome_.update_restart = true;
                                                          close();
                                                      });

    // The keyboard starts on what most people come for.
    root_.call({"focus", dashboard_.toggle});
    // Fonts and scaling differ per machine: the sizes above are where the window starts, and it
    // grows to what its content asks for, with the room of the status line's tallest form.
    root_.call({"update", "idletasks"});
    {
        const std::string font = root_.call_text({"ttk::style", "lookup", "CardText.TLabel", "-font"});
        const int two_lines =
            2 * std::stoi(root_.call_text({"font", "metrics", font, "-linespace"})) + 2 * focus_ring(scale);
        status_room_ = std::max(two_lines, pairing_panel_height(root_, dashboard_, scale));
        status_changed(root_.get_var(state_.status));
        root_.call({"update", "idletasks"});
    }
    fit_to_content();
    place_main_window();

    if (mac) {
        scope_.command("::tk::mac::ReopenApplication", [this](const Tk::Words&) { show_main_window(); });
        scope_.command("::tk::mac::Quit", [this](const Tk::Words&) { close(); });
    }
    wake_ = std::make_unique<Wake>(root_, [this] { tick(); });
    events_->on_post([wake = wake_.get()] { wake->request(); });
    // A guard that ends reports it once the proxy is back; hidden, the next tick may be a second
    // away, and the window would say 已连接 meanwhile.
    ports_.actions.set_guard_watch([queue = events_] { queue->post(GuardReportEvent{}); });
    // Shown again, by us or by the window manager (a minimised window restored): the slow
    // ticks of a hidden window give way to the periodic one at once. The first map starts the
    // client's work, once what it shows is drawn.
    root_.call({"bind", ".", "<Map>",
                list({scope_.callback_words([this](const Tk::Words& words) {
                          if (words.empty() || words[0] != ".") return;
                          if (first_run_pending_) {
                              scope_.cancel(first_run_timer_);
                              first_run_timer_ = scope_.at_idle([this] { first_run(); });
                          } else if (wake_) {
                              wake_->request();
                          }
                      }),
                      "%W"})});
    if (!mac) tray_ = std::make_unique<Tray>(events_, tray_look(), make_tray);

    // No usage query before the automatic connect: its start raises the generation, so the
    // answer of one sent by the first tick would only be dropped.
    polls_.usage_next_query = std::chrono::nanoseconds::max();
    // A window that is not mapped (started hidden, or kept hidden by its window manager) still
    // connects.
    first_run_timer_ = scope_.later(FIRST_RUN_LATEST_MS, [this] { first_run(); });
    if (update_panel_) {
        if (ports_.actions.api_origin() == OFFICIAL_ORIGIN && is_release_version(version_))
            scope_.later(600, [this] { update_panel_->check_update(); });
        else update_panel_->withdraw();
    }
}

Window::~Window() {
    // However the event loop ended, the tray icon goes before the window process lets go of
    // anything else.
    if (tray_) tray_->stop();
    // Each closes itself first; no speed-test core outlives the client: the picker waits for its
    // workers.
    for (auto& dialog : dialogs_) dialog.reset();
    ports_.actions.set_guard_watch(nullptr);
    events_->on_post(nullptr);  // workers may outlive the window and still post
    wake_.reset();
    scope_.release();
    if (!root_.root_exists()) return;
    // The widgets outlive the controller only on a failed start; they must not call into it.
    try {
        root_.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", ""});
        std::vector<Arg> words{"destroy"};
        for (auto& child : items(root_.call({"winfo", "children", "."}))) words.emplace_back(std::move(child));
        root_.call(words);
    } catch (const TclError&) {
    }
}

void Window::first_run() {
    if (!std::exchange(first_run_pending_, false)) return;
    tick();
    start(Action::connect);
}

// Cancelling first keeps a single timer chain. If a tick at 0 ms plans the next for 150 and a post
// causes one at 60, the next comes at 210 and the one at 150 is dropped.
void Window::schedule_tick(int milliseconds) {
    scope_.cancel(next_tick_);
    next_tick_ = scope_.later(milliseconds, [this] { tick(); });
}

void Window::fit_to_content() {
    const Scale& scale = state_.scale;
    const int width = std::max(scale(620), std::stoi(root_.call_text({"winfo", "reqwidth", "."})));
    const int height = std::max(scale(state_.mac ? 420 : 535), std::stoi(root_.call_text({"winfo", "reqheight", "."})));
    if (width == min_width_ && height == min_height_) return;
    min_width_ = width;
    min_height_ = height;
    root_.call({"wm", "minsize", ".", width, height});
}

DashboardCommands Window::commands() {
    return {
        .toggle_connection = [this] { toggle_connection(); },
        .select_mode = [this] { select_mode(); },
        .open_dialog = [this](DialogKind kind) { open_dialog(kind); },
        .toggle_login_item = [this] { toggle_login_item(); },
        .close = [this] { close(); },
        .hide_to_tray = [this] { hide_to_tray(); },
        .confirm_signout = [this] { confirm_signout(); },
        .status_changed = [this](const std::string& text) { status_changed(text); },
        .copy_pairing_code = [this] { copy_pairing_code(); },
        .open_pairing_page = [this] { open_pairing_page(); },
    };
}

void Window::status_changed(const std::string& text) {
    if (dashboard_.status_frame.empty() || !root_.root_exists()) return;  // still being built
    const std::optional<window_texts::PairingText> pairing = window_texts::pairing_text(text);
    if (pairing && dashboard_.pairing.empty()) build_pairing_panel(scope_, commands(), dashboard_, state_.scale);
    if (pairing) {
        root_.set_var(dashboard_.pairing_code, pairing->code);
        root_.set_var(dashboard_.pairing_url, pairing->url);
        // Pairing means no account is signed in here: there is no plan to ask about.
        display_usage(nullptr, std::string(texts::USAGE_SIGNED_OUT));
    }
    if (pairing && !pairing_shown_) {
        root_.call({"pack", "forget", dashboard_.status_frame});
        pack(root_, dashboard_.pairing,
             {"-fill", "x", "-pady", state_.scale.pair(5, 9), "-before", dashboard_.route_row});
        root_.call({dashboard_.pairing_copy, "configure", "-text", texts::COPY});
    } else if (!pairing && pairing_shown_) {
        root_.call({"pack", "forget", dashboard_.pairing});
        pack(root_, dashboard_.status_frame,
             {"-fill", "x", "-pady", state_.scale.pair(5, 9), "-before", dashboard_.route_row});
    }
    pairing_shown_ = pairing.has_value();
    if (status_room_ == 0) return;
    // A panel just built has not been measured yet: its height as worked out.
    const int shown = pairing_shown_ ? pairing_panel_height(root_, dashboard_, state_.scale)
                                     : std::stoi(root_.call_text({"winfo", "reqheight", dashboard_.status_frame}));
    root_.call({dashboard_.reserve, "configure", "-height", std::max(1, status_room_ - shown + 1)});
}

void Window::copy_pairing_code() {
    const std::string code = root_.get_var(dashboard_.pairing_code);
    if (code.empty()) return;
    root_.call({"clipboard", "clear", "-displayof", "."});
    root_.call({"clipboard", "append", "-displayof", ".", "--", code});
    root_.call({dashboard_.pairing_copy, "configure", "-text", texts::COPIED});
    scope_.later(1500, [this] { root_.call({dashboard_.pairing_copy, "configure", "-text", texts::COPY}); });
}

void Window::open_pairing_page() {
    // The opener may take seconds to report; the window goes on meanwhile. The page was shown
    // as it was opened at first, so a failure needs no word.
    background_.run([url = root_.get_var(dashboard_.pairing_url)] {
        platform::open_browser(url);
        return std::optional<Event>();
    });
}

void Window::set_state(const std::string& widget, const char* state) {
    if (!widget.empty()) root_.call({widget, "configure", "-state", state});
}

void Window::badge(std::string_view text, const char* style) {
    badge_text_ = text;
    root_.call({dashboard_.connection_badge, "configure", "-text", text, "-style", style});
}

void Window::set_toggle(std::string_view text, bool enabled) {
    if (text != toggle_text_) toggle_changed_ = clock().now();
    toggle_text_ = text;
    toggle_enabled_ = enabled;
    root_.call({dashboard_.toggle, "configure", "-text", text, "-state", enabled ? "normal" : "disabled"});
}

platform::TrayLook Window::tray_look() const {
    TrayInput input{badge_text_, "", toggle_text_, toggle_enabled_};
    if (tray_state(badge_text_) == platform::TrayState::connected)
        input.node = ports_.actions.active_node_label().value_or("");
    return ui::tray_look(input);
}

void Window::update_tray() {
    if (tray_) tray_->show(tray_look());
}

void Window::start(Action action) {
    if (state_.busy || state_.closing) return;
    const bool connecting = is_connecting(action);
    if (connecting) root_.set_var(dashboard_.routing_hint, "");
    if (connecting || action == Action::logout) {
        ++polls_.usage_generation;
        polls_.usage_next_query = std::chrono::nanoseconds(0);
        display_usage(nullptr, std::string(connecting ? texts::USAGE_QUERYING : texts::USAGE_SIGNING_OUT));
    }
    state_.busy = true;
    background_.stop_flag().clear();
    badge(connecting ? texts::BADGE_CONNECTING : texts::BADGE_WORKING, "IdleBadge.TLabel");
    set_toggle(connecting ? texts::CANCEL : texts::WAIT, connecting);
    set_state(dashboard_.signout, "disabled");
    set_state(dashboard_.mode_selector, "disabled");
    // The connection outlives the worker because the window closes only once no action runs.
    background_.run([queue = events_, &port = ports_.actions, action](const CancelFlag& cancel) {
        return run_action(port, queue, cancel, action);
    });
}

Event Window::run_action(ActionsPort& port, const std::shared_ptr<EventQueue>& queue, const CancelFlag& cancel,
                         Action action) {
    try {
        switch (action) {
            case Action::reconnect:
                port.disconnect();
                [[fallthrough]];
            case Action::connect:
                return ConnectedEvent{
                    port.connect(cancel, [queue](const std::string& text) { queue->post(ProgressEvent{text}); })};
            case Action::logout:
                port.logout();
                return DoneEvent{std::string(texts::SIGNED_OUT)};
            case Action::disconnect:
                port.disconnect();
                return DoneEvent{std::string(texts::DISCONNECTED)};
        }
        throw std::logic_error("an action without its steps");
    } catch (...) {
        return ErrorEvent{action_failure_text(std::current_exception())};
    }
}

void Window::toggle_connection() {
    if (toggle_changed_ && clock().now() - *toggle_changed_ < TOGGLE_SETTLE) return;
    run_toggle();
}

void Window::run_toggle() {
    if (state_.busy) {
        background_.stop_flag().set();
        root_.set_var(state_.status, texts::CANCELLING);
        set_toggle(toggle_text_, false);
        return;
    }
    start(state_.connected ? Action::disconnect : Action::connect);
}

void Window::confirm_signout() {
    const std::string answer =
        root_.message_box({"-parent", ".", "-type", "yesno", "-default", "no", "-icon", "question", "-title",
                           texts::SIGNOUT_TITLE, "-message", texts::SIGNOUT_QUESTION});
    // Return keeps the account: signing out is the answer a person must choose.
    if (answer == "yes") start(Action::logout);
}

void Window::show_state(bool connected, const std::string& text) {
    state_.connected = connected;
    if (connected) badge(texts::BADGE_CONNECTED, "ActiveBadge.TLabel");
    else badge(texts::BADGE_IDLE, "IdleBadge.TLabel");
    root_.set_var(state_.status, text);
    set_toggle(connected ? texts::DISCONNECT : texts::CONNECT, true);
    set_state(dashboard_.signout, "normal");
    set_state(dashboard_.mode_selector, "readonly");
}

void Window::handle(Event& event) {
    std::visit(
        [this]<class T>(const T& payload) {
            if constexpr (UpdateEvent<T>)
                if (state_.closing) return;
            on(payload);
        },
        event);
}

void Window::on(const UsageEvent& usage) {
    polls_.usage_pending = false;
    if (usage.generation != polls_.usage_generation) return;
    polls_.usage_next_query = clock().now() + std::chrono::seconds(30);
    display_usage(usage.answer, usage.status);
}

void Window::on(const ProgressEvent& progress) {
    if (!background_.stop_flag().is_set()) root_.set_var(state_.status, progress.text);
}

void Window::on(const ConnectedEvent& connected_event) {
    state_.busy = false;
    const std::string label = ports_.actions.active_node_label().value_or("");
    std::string text = texts::connected(label, connected_event.address);
    // Connected all the same; the next start would need a new pairing unless the save succeeds.
    if (ports_.actions.session_unsaved())
        text += "\n" + message_for(code_key(Code::data_folder_unwritable), general_fallback());
    show_state(true, text);
}

void Window::on(const DoneEvent& done) {
    state_.busy = false;
    show_state(false, done.text);
}

void Window::on(const ErrorEvent& error) {
    state_.busy = false;
    show_state(false, error.text);
}

void Window::on(const TrayToggleEvent& event) {
    // The menu's choice stands only for the command it offered: an attempt that ended, or a
    // close that began, while the menu was open turns it into nothing.
    // Named by the menu, the command cannot be the other one the button came to mean meanwhile.
    if (state_.closing || !toggle_enabled_ || event.offered != toggle_text_) return;
    run_toggle();
}

void Window::on(const TrayHintShownEvent&) {
    try {
        ports_.preferences.set(TRAY_HINT_PREFERENCE, true);
    } catch (const std::exception&) {
        // Not remembered: the word comes once more at the next start, which is harmless.
    }
}

void Window::on(const RestoredEvent& restored) {
    closing_restore_ = restored.confirmed ? ClosingRestore::confirmed : ClosingRestore::failed;
}

void Window::recover_lost_guard() {
    state_.busy = true;
    badge(texts::BADGE_WORKING, "IdleBadge.TLabel");
    set_toggle(texts::WAIT, false);
    set_state(dashboard_.signout, "disabled");
    set_state(dashboard_.mode_selector, "disabled");
    root_.set_var(state_.status, texts::RECOVERING);
    // Ended by the same terminal event as an action.
    background_.run([&port = ports_.actions] {
        std::string text(texts::GUARD_FALLBACK);
        try {
            port.check_guard();
        } catch (...) {
            text = guard_failure_text(std::current_exception());
        }
        return ErrorEvent{text};
    });
}

void Window::start_closing_restore() {
    closing_restore_ = ClosingRestore::running;
    close_deadline_ = clock().now() + CLOSE_LIMIT;
    // Not stopped by the flag the close has set: the restore is what the close waits for.
    background_.run([&port = ports_.actions] {
        bool confirmed = false;
        try {
            port.disconnect();
            confirmed = true;
        } catch (...) {
            // Whatever the failure, the user must hear that the proxy may still point at us.
        }
        return RestoredEvent{confirmed};
    });
}

void Window::tick() {
    if (ended_) return;
    while (auto event = events_->take()) handle(*event);
    // What the events changed (a status of several lines, the update card) is measured by now
    // or at the next tick.
    fit_to_content();

    if (state_.closing && !state_.busy) {
        if (closing_restore_ == ClosingRestore::not_started) start_closing_restore();
        else if (closing_restore_ != ClosingRestore::running)
            return finish_close(closing_restore_ == ClosingRestore::confirmed);
    }
    if (state_.closing && clock().now() >= close_deadline_) {
        outcome_.abandoned = true;
        return finish_close(false);
    }

    if (!state_.busy && state_.connected && ports_.actions.guard_ended()) recover_lost_guard();
    if (!state_.closing) {
        // Hidden, nobody reads the figures: no counter query (a child process each) and no
        // usage request; the rate starts over when the window shows again.
        const bool shown = main_window_shown();
        if (shown && !shown_) restart_rate();
        shown_ = shown;
        poll_traffic(shown);
        if (shown) poll_usage();
    }
    if (hidden_start_ && tray_ && !tray_->ready() && tray_->failed()) {
        // No icon will bring the window back: it waits minimised, in the taskbar.
        hidden_start_ = false;
        root_.call({"wm", "iconify", "."});
    }
    update_tray();
    // Hidden, a tick only notices a guard that ended or a close: once a second is soon enough,
    // and the toolkit's event loop then costs next to nothing.
    schedule_tick(!state_.closing && !shown_ ? HIDDEN_TICK_MS : TICK_MS);
}

void Window::finish_close(bool restored) {
    // The last tick: no other may run, not even one woken inside the warning box's own event
    // loop or by the result of an abandoned action.
    ended_ = true;
    scope_.cancel(next_tick_);
    if (!zoomed()) remember_position();
    if (restored) {
        if (update_panel_) outcome_.update_to_install = update_panel_->card.requested();
    } else {
        root_.message_box({"-parent", ".", "-type", "ok", "-icon", "warning", "-title", "Kestrune", "-message",
                           texts::RESTORE_UNCONFIRMED});
    }
    root_.call({"destroy", "."});
}

void Window::place_main_window() {
    const ScreenArea area = work_area(root_);
    // Not shown yet, the window has no size of its own: the one it was given, or its minimum.
    const int width = std::max(state_.scale(650), min_width_);
    const int height = std::max(state_.scale(state_.mac ? 420 : 535), min_height_);
    const int screen_width = std::stoi(root_.call_text({"winfo", "screenwidth", "."}));
    const int screen_height = std::stoi(root_.call_text({"winfo", "screenheight", "."}));
    std::optional<WindowPosition> at = ports_.preferences.get(WINDOW_POSITION_PREFERENCE);
    // A stored place counts while a good part of the window, its title bar included, would be
    // on the screen: a display that went away leaves the window centred instead.
    const int part = state_.scale(100);
    if (at && (at->x > screen_width - part || at->x + width < part || at->y < 0 || at->y > screen_height - part))
        at.reset();
    if (!at) at = WindowPosition{std::max(0, (area.width - width) / 2), std::max(0, (area.height - height) / 2)};
    root_.call({"wm", "geometry", ".", "+" + std::to_string(at->x) + "+" + std::to_string(at->y)});
    placed_at_ = *at;
}

void Window::remember_position() {
    if (!root_.root_exists() || !main_window_shown()) return;
    const std::string geometry = root_.call_text({"wm", "geometry", "."});
    int width = 0, height = 0, x = 0, y = 0;
    if (std::sscanf(geometry.c_str(), "%dx%d+%d+%d", &width, &height, &x, &y) != 4) return;
    const WindowPosition now{x, y};
    if (now == placed_at_) return;
    try {
        ports_.preferences.set(WINDOW_POSITION_PREFERENCE, now);
        placed_at_ = now;
    } catch (const std::exception&) {
        // Not worth a word: the window opens centred next time.
    }
}

bool Window::zoomed() {
    // Windows and macOS say so in the state; X11 window managers in an attribute.
    if (root_.call_text({"wm", "state", "."}) == "zoomed") return true;
    return root_.call_text({"tk", "windowingsystem"}) == "x11" &&
           root_.call_text({"wm", "attributes", ".", "-zoomed"}) == "1";
}

void Window::hide_to_tray() {
    if (state_.closing) return;
    // Hidden, a window forgets that it was maximised; shown again, it is maximised anew.
    if (main_window_shown()) {
        hidden_zoomed_ = zoomed();
        if (!hidden_zoomed_) remember_position();
    }
    // Until the tray icon shows (or when it never can), minimise: the window is never lost.
    if (!state_.mac && !(tray_ && tray_->ready())) {
        root_.call({"wm", "iconify", "."});
        return;
    }
    root_.call({"wm", "withdraw", "."});
    // The first time the window goes while the system proxy stays ours, the tray says so.
    if (tray_ && state_.connected && !hint_asked_ && !ports_.preferences.get(TRAY_HINT_PREFERENCE).value_or(false)) {
        hint_asked_ = true;
        tray_->hint();
    }
}

void Window::start_hidden() {
    root_.call({"wm", "withdraw", "."});
    hidden_start_ = true;
}

void Window::toggle_login_item() {
    const bool wanted = root_.get_var(dashboard_.login_item_var) == "1";
    try {
        ports_.desktop.set_starts_at_login(wanted);
    } catch (const std::exception&) {
        root_.message_box({"-parent", ".", "-type", "ok", "-icon", "error", "-title", texts::LOGIN_ITEM_TITLE,
                           "-message", wanted ? texts::LOGIN_ITEM_ON_FAILED : texts::LOGIN_ITEM_OFF_FAILED});
    }
    // What the system now has, whatever was asked: a refused change leaves the button as it was.
    root_.set_var(dashboard_.login_item_var, ports_.desktop.starts_at_login() ? "1" : "0");
}

bool Window::main_window_shown() {
    const std::string state = root_.call_text({"wm", "state", "."});
    return state != "withdrawn" && state != "iconic" && state != "icon";
}

void Window::show_main_window() {
    if (state_.closing) return;
    hidden_start_ = false;
    root_.call({"wm", "deiconify", "."});
    if (std::exchange(hidden_zoomed_, false)) {
        if (root_.call_text({"tk", "windowingsystem"}) == "x11") root_.call({"wm", "attributes", ".", "-zoomed", 1});
        else root_.call({"wm", "state", ".", "zoomed"});
    }
    root_.call({"raise", "."});
    if (wake_) wake_->request();
}

void Window::close() {
    if (state_.closing) return;
    state_.closing = true;
    close_deadline_ = clock().now() + CLOSE_LIMIT;
    badge(texts::BADGE_CLOSING, "IdleBadge.TLabel");
    background_.stop_flag().set();
    if (update_panel_) update_panel_->stop();
    for (auto& dialog : dialogs_)
        if (dialog) dialog->stop();
    root_.set_var(state_.status, texts::CLOSING);
    set_toggle(toggle_text_, false);
    set_state(dashboard_.signout, "disabled");
    set_state(dashboard_.mode_selector, "disabled");
    set_state(dashboard_.exit_button, "disabled");
    set_state(dashboard_.minimize_button, "disabled");
    // The closing sequence runs in the next tick: now, not at the periodic one.
    if (wake_) wake_->request();
}

// Usage and traffic: the two polls that tick starts and the events their workers post back.

void Window::display_usage(const Json& answer, const std::string& status) {
    const UsageTexts texts = usage_texts(answer, status);
    root_.set_var(dashboard_.usage_remaining, texts.remaining);
    root_.set_var(dashboard_.usage_detail, texts.detail);
    root_.set_var(dashboard_.usage_percent, texts.percent);
}

void Window::poll_usage() {
    if (state_.busy || polls_.usage_pending || clock().now() < polls_.usage_next_query) return;
    polls_.usage_pending = true;
    // The job owns what it uses: it outlives nothing it touches.
    background_.run([job = ports_.usage.usage_query(), generation = polls_.usage_generation] {
        Json answer = nullptr;
        std::string status(texts::USAGE_UNAVAILABLE);
        try {
            if (auto result = job()) answer = std::move(*result);
            else status = texts::USAGE_SIGNED_OUT;
        } catch (...) {
            // Service, network and malformed-answer failures alike: the figures are unavailable.
        }
        return UsageEvent{generation, std::move(answer), std::move(status)};
    });
}

void Window::restart_rate() {
    state_.traffic_sample.reset();
    polls_.traffic_last_query.reset();
    if (state_.traffic_owner) root_.set_var(dashboard_.transfer, texts::RATE_READING);
}

void Window::poll_traffic(bool sample) {
    const std::optional<GuardInfo> guard = ports_.usage.current_guard();
    const std::optional<std::uint64_t> id = guard ? std::optional(guard->id) : std::nullopt;
    if (id != state_.traffic_owner) {
        state_.traffic_owner = id;
        state_.traffic_sample.reset();
        polls_.traffic_last_query.reset();
        root_.set_var(dashboard_.transfer, guard ? texts::RATE_READING : texts::RATE_IDLE);
    }
    if (!sample || !guard || !guard->stats_port || polls_.traffic_pending) return;
    const Duration now = clock().now();
    if (polls_.traffic_last_query && now - *polls_.traffic_last_query < SAMPLE_INTERVAL) return;
    polls_.traffic_pending = true;
    polls_.traffic_last_query = now;
    background_.run([job = ports_.usage.traffic_query(), id = guard->id, port = *guard->stats_port] {
        std::optional<TrafficCounters> counters;
        try {
            counters = job(port);
        } catch (...) {
            // A failed query is a missing sample, as its own failures are.
        }
        return TrafficEvent{id, clock().seconds(), std::move(counters)};
    });
}

void Window::update_traffic(std::uint64_t guard, double time, const std::optional<TrafficCounters>& counters) {
    polls_.traffic_pending = false;
    const std::optional<GuardInfo> current = ports_.usage.current_guard();
    if (guard != state_.traffic_owner || !current || guard != current->id) return;
    if (!counters) {
        state_.traffic_sample.reset();
        root_.set_var(dashboard_.transfer, texts::RATE_UNAVAILABLE);
        return;
    }
    const std::optional<TrafficSample> previous = std::exchange(state_.traffic_sample, TrafficSample{time, *counters});
    if (!previous) {
        root_.set_var(dashboard_.transfer, texts::RATE_READING);
        return;
    }
    root_.set_var(dashboard_.transfer, rate_text(previous->second, *counters, time - previous->first));
}

// The dialogs: each made once, over its own port, and reopened after a close.

std::unique_ptr<Dialog> Window::make_dialog(DialogKind kind) {
    switch (kind) {
        case DialogKind::traffic:
            return std::make_unique<TrafficDialog>(root_, ports_.usage, state_);
        case DialogKind::diagnostics:
            return std::make_unique<DiagnosticsDialog>(root_, ports_.diagnostics, state_);
        case DialogKind::nodes:
            return std::make_unique<NodeDialog>(root_, ports_.nodes, state_,
                                                [this](const std::string& id) { node_chosen(id); });
        case DialogKind::rules:
            return std::make_unique<RulesDialog>(
                root_, ports_.preferences, state_.scale, state_.mac,
                [this](const Routing& routing, const std::string& dialog) { return save_rules(routing, dialog); });
    }
    throw std::logic_error("a dialog without its maker");
}

void Window::open_dialog(DialogKind kind) {
    std::unique_ptr<Dialog>& dialog = dialogs_.at(dialog_index(kind));
    if (!dialog) dialog = make_dialog(kind);
    dialog->open_or_raise();
}

void Window::node_chosen(const std::string& id) {
    const std::optional<std::string> active = ports_.nodes.active_node_id();
    if (!active || *active != id) start(active ? Action::reconnect : Action::connect);
}

// The save shared by the rules dialog and the mode selector.
bool Window::save_rules(const Routing& routing, const std::string& parent) {
    try {
        ports_.preferences.set(ROUTING_PREFERENCE, routing);
    } catch (const std::exception&) {
        root_.message_box({"-parent", parent, "-type", "ok", "-icon", "error", "-title", texts::ROUTING_TITLE,
                           "-message", texts::ROUTING_SAVE_FAILED});
        return false;
    }
    root_.set_var(dashboard_.routing_hint,
                  state_.connected || state_.busy ? texts::SAVED_RECONNECT : texts::SAVED_NEXT);
    return true;
}

void Window::select_mode() {
    const std::optional<Routing> current = ports_.preferences.get(ROUTING_PREFERENCE);
    const Routing previous = current.value_or(Routing());
    const Arg previous_label(mode_label(previous.mode()));
    const std::string_view key = mode_for_label(root_.get_var(dashboard_.mode));
    if (state_.busy || state_.closing || key.empty()) {
        root_.set_var(dashboard_.mode, previous_label);
        return;
    }
    const Routing candidate(std::string(key), previous.direct(), previous.block());
    // Without a readable routing there is nothing to compare with: even the shown mode is saved.
    if (current && candidate == *current) return;
    if (!save_rules(candidate, ".")) {
        root_.set_var(dashboard_.mode, previous_label);
        return;
    }
    if (state_.connected) {
        start(Action::reconnect);
        root_.set_var(state_.status, texts::SWITCHING_ROUTE);
    }
}

}  // namespace kestrune::ui
