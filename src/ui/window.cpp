#include "ui/window.hpp"

#include <algorithm>
#include <thread>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "core/updater.hpp"
#include "ui/dashboard.hpp"
#include "ui/traffic_dialog.hpp"

namespace kestrune::ui {

namespace {

constexpr const char* ACTION_FALLBACK = "操作失败，请重试。";
constexpr const char* GUARD_FALLBACK = "代理已断开。";

bool is_connecting(const std::string& action) { return action == "connect" || action == "switch"; }

// The text a connection action's failure shows. Every failure gets one, so each started action
// ends with exactly one terminal event.
std::string action_failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ClientError& error) {
        return message_for(error.code(), ACTION_FALLBACK);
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
        return message_for(error.code(), GUARD_FALLBACK);
    } catch (...) {
        return general_fallback();
    }
}

}  // namespace

Window::Window(Tk& root_, ConnectionPort& connection_, std::string version_, bool mac_)
    : root(root_),
      connection(connection_),
      events(std::make_shared<EventQueue>()),
      cancel(std::make_shared<CancelFlag>()),
      update_stop(std::make_shared<CancelFlag>()),
      version(std::move(version_)),
      mac(mac_),
      scale(Scale::of(root_)),
      scope_(root_) {
    root.call({"wm", "title", ".", "Kestrune · " + version});
    root.call({"wm", "geometry", ".", mac ? scale.geometry(650, 420) : scale.geometry(650, 535)});
    root.call({"wm", "minsize", ".", scale(620), scale(mac ? 420 : 535)});
    root.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", callback([this] { hide_to_tray(); })});

    build_dashboard(*this);

    // Fonts and scaling differ per machine: the sizes above are where the window starts, and it
    // grows to what its content asks for.
    root.call({"update", "idletasks"});
    fit_to_content();

    if (mac) {
        scope_.command("::tk::mac::ReopenApplication", [this](const Tk::Words&) { show_main_window(); });
        scope_.command("::tk::mac::Quit", [this](const Tk::Words&) { close(); });
    }
    wake_ = std::make_unique<Wake>(root, [this] { tick(); });
    events->on_post([wake = wake_.get()] { wake->request(); });
    if (!mac) tray = std::make_unique<Tray>(events, version);

    schedule_tick(100);
    scope_.later(120, [this] { start("connect"); });
    if (update_panel) {
        if (connection.api_origin() == OFFICIAL_ORIGIN && is_release_version(version))
            scope_.later(600, [this] { update_panel->check_update(); });
        else update_panel->withdraw();
    }
}

Window::~Window() {
    traffic_dialog.reset();
    events->on_post(nullptr);  // workers may outlive the window and still post
    wake_.reset();
    // No speed-test core outlives the client: each picker's worker is waited for.
    rules_window.reset();
    node_window.reset();
    for (auto& worker : picker_workers_) worker.join();
    scope_.release();
    if (!root.root_exists()) return;
    // The widgets outlive the controller only on a failed start; they must not call into it.
    try {
        root.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", ""});
        std::vector<Arg> words{"destroy"};
        for (auto& child : items(root.call({"winfo", "children", "."}))) words.emplace_back(std::move(child));
        root.call(words);
    } catch (const TclError&) {
    }
}

std::string Window::callback(std::function<void()> fn) { return scope_.callback(std::move(fn)); }

void Window::schedule_tick(int milliseconds) {
    scope_.cancel(next_tick_);
    next_tick_ = scope_.later(milliseconds, [this] { tick(); });
}

void Window::fit_to_content() {
    const int width = std::max(scale(620), std::stoi(root.call_text({"winfo", "reqwidth", "."})));
    const int height = std::max(scale(mac ? 420 : 535), std::stoi(root.call_text({"winfo", "reqheight", "."})));
    if (width == min_width_ && height == min_height_) return;
    min_width_ = width;
    min_height_ = height;
    root.call({"wm", "minsize", ".", width, height});
}

void Window::set_state(const std::string& widget, const char* state) {
    if (!widget.empty()) root.call({widget, "configure", "-state", state});
}

void Window::badge(const char* text, const char* style) {
    root.call({connection_badge, "configure", "-text", text, "-style", style});
}

void Window::start(const std::string& action) {
    if (busy || closing) return;
    const bool connecting = is_connecting(action);
    if (connecting) root.set_var(routing_hint, "");
    if (connecting || action == "logout") {
        ++usage_generation;
        usage_next_query = std::chrono::nanoseconds(0);
        display_usage(nullptr, connecting ? "正在查询…" : "正在退出…");
    }
    busy = true;
    cancel->clear();
    badge(connecting ? "正在连接" : "处理中", "IdleBadge.TLabel");
    root.call(
        {toggle, "configure", "-text", connecting ? "取消" : "请稍候…", "-state", connecting ? "normal" : "disabled"});
    set_state(signout, "disabled");
    set_state(mode_selector, "disabled");
    // Detached: a worker never keeps the process alive. It uses only what it captures; the
    // connection outlives it because the window closes only once no action runs.
    std::thread([queue = events, flag = cancel, &port = static_cast<ActionsPort&>(connection), action] {
        worker(port, queue, flag, action);
    }).detach();
}

void Window::worker(ActionsPort& port, const std::shared_ptr<EventQueue>& queue,
                    const std::shared_ptr<CancelFlag>& flag, const std::string& action) {
    try {
        if (is_connecting(action)) {
            if (action == "switch") port.disconnect();
            const std::string address =
                port.connect(*flag, [queue](const std::string& text) { queue->post(ProgressEvent{text}); });
            queue->post(ConnectedEvent{address});
        } else if (action == "logout") {
            port.logout();
            queue->post(DoneEvent{"已退出登录。"});
        } else {
            port.disconnect();
            queue->post(DoneEvent{"已断开。"});
        }
    } catch (...) {
        queue->post(ErrorEvent{action_failure_text(std::current_exception())});
    }
}

void Window::toggle_connection() {
    if (busy) {
        cancel->set();
        root.set_var(status, "正在取消…");
        set_state(toggle, "disabled");
        return;
    }
    start(connected ? "disconnect" : "connect");
}

void Window::confirm_signout() {
    const std::string answer = root.message_box(
        {"-parent", ".", "-type", "yesno", "-default", "no", "-icon", "question", "-title", "退出 Kestrune 账号",
         "-message",
         "退出账号后，下次连接需要重新配对。\n如果只是隐藏客户端，可以点窗口关闭按钮。\n\n确定退出账号吗？"});
    // Return keeps the account: signing out is the answer a person must choose.
    if (answer == "yes") start("logout");
}

void Window::show_state(bool connected_, const std::string& text) {
    connected = connected_;
    if (connected) badge("已连接", "ActiveBadge.TLabel");
    else badge("未连接", "IdleBadge.TLabel");
    root.set_var(status, text);
    root.call({toggle, "configure", "-text", connected ? "断开" : "连接", "-state", "normal"});
    set_state(signout, "normal");
    set_state(mode_selector, "readonly");
}

void Window::handle(Event& event) {
    std::visit(
        [this]<class T>(const T& payload) {
            if constexpr (UpdateEvent<T>)
                if (closing) return;
            on(payload);
        },
        event);
}

void Window::on(const UsageEvent& usage) {
    usage_pending = false;
    if (usage.generation != usage_generation) return;
    usage_next_query = clock().now() + std::chrono::seconds(30);
    display_usage(usage.answer, usage.status);
}

void Window::on(const ProgressEvent& progress) {
    if (!cancel->is_set()) root.set_var(status, progress.text);
}

void Window::on(const ConnectedEvent& connected_event) {
    busy = false;
    const std::string label = connection.active_node_label().value_or("");
    show_state(true, "已连接 · " + label + " · 出口 " + connected_event.address);
}

void Window::on(const DoneEvent& done) {
    busy = false;
    show_state(false, done.text);
}

void Window::on(const ErrorEvent& error) {
    busy = false;
    show_state(false, error.text);
}

void Window::tick() {
    if (ended_) return;
    while (auto event = events->take()) handle(*event);
    // What the events changed (a status of several lines, the update card) is measured by now
    // or at the next tick.
    fit_to_content();

    if (closing && !busy) {
        bool restored = false;
        try {
            connection.disconnect();
            restored = true;
        } catch (...) {
            // Whatever the failure, the user must hear that the proxy may still point at us.
        }
        return finish_close(restored);
    }
    if (closing && clock().now() >= close_deadline) {
        abandoned = true;
        return finish_close(false);
    }

    if (!busy && connected) {
        try {
            connection.check_guard();
        } catch (...) {
            show_state(false, guard_failure_text(std::current_exception()));
        }
    }
    if (!closing) {
        poll_traffic();
        poll_usage();
    }
    schedule_tick(150);
}

void Window::finish_close(bool restored) {
    // The last tick: no other may run, not even one woken inside the warning box's own event
    // loop or by the result of an abandoned action.
    ended_ = true;
    scope_.cancel(next_tick_);
    if (restored) {
        if (update_panel) update_to_install = update_panel->card.requested();
    } else {
        root.message_box({"-parent", ".", "-type", "ok", "-icon", "warning", "-title", "Kestrune", "-message",
                          "系统代理恢复未确认。请重新启动客户端恢复，或检查系统代理设置。"});
    }
    root.call({"destroy", "."});
}

void Window::hide_to_tray() {
    if (closing) return;
    // Until the tray icon shows (or when it never can), minimise: the window is never lost.
    if (mac || (tray && tray->ready())) root.call({"wm", "withdraw", "."});
    else root.call({"wm", "iconify", "."});
}

void Window::show_main_window() {
    if (closing) return;
    root.call({"wm", "deiconify", "."});
    root.call({"raise", "."});
}

void Window::open_diagnostics() {
    if (!diagnostics_dialog) diagnostics_dialog = std::make_unique<DiagnosticsWindow>(*this);
    diagnostics_dialog->open_or_raise();
    diagnostic_window = diagnostics_dialog->path();
}

void Window::close() {
    if (closing) return;
    closing = true;
    close_deadline = clock().now() + CLOSE_LIMIT;
    badge("正在退出", "IdleBadge.TLabel");
    cancel->set();
    update_stop->set();
    if (node_window) node_window->cancel->set();
    root.set_var(status, "正在关闭并恢复系统代理…");
    set_state(toggle, "disabled");
    set_state(signout, "disabled");
    set_state(mode_selector, "disabled");
    set_state(exit_button, "disabled");
    set_state(minimize_button, "disabled");
}

}  // namespace kestrune::ui
