#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/launcher.hpp"
#include "app/run_gui.hpp"
#include "base/errors.hpp"
#include "base/utf8.hpp"
#include "core/connection.hpp"
#include "core/diagnostics.hpp"
#include "core/guard_handle.hpp"
#include "core/routing.hpp"
#include "core/selftest.hpp"
#include "core/telemetry.hpp"
#include "core/updater.hpp"
#include "platform/family.hpp"
#include "platform/platform.hpp"
#include "platform/quit_signals.hpp"
#include "ui/window.hpp"

namespace kestrune {

namespace ui {

namespace {

class RealConnection : public ConnectionPort {
public:
    RealConnection(const std::string& origin, const std::string& xray, const std::string& folder,
                   const std::string& guard_command)
        : connection_(std::make_shared<Connection>(origin, xray, folder, guard_command)) {}

    // ActionsPort
    std::string connect(const CancelFlag& cancel, const Progress& progress) override {
        return connection_->connect(cancel, progress);
    }
    void disconnect() override { connection_->disconnect(); }
    void logout() override { connection_->logout(); }
    void check_guard() override { connection_->check_guard(); }
    std::optional<std::string> active_node_label() const override {
        if (auto node = connection_->active_node()) return node->label;
        return std::nullopt;
    }
    std::string api_origin() const override { return connection_->origin(); }

    // RoutingPort
    std::optional<std::string> routing_mode() const override {
        if (auto routing = connection_->routing()) return routing->mode();
        return std::nullopt;
    }
    std::optional<Routing> routing() const override { return connection_->routing(); }
    void save_routing(const Routing& routing) override { connection_->save_routing(routing); }

    // NodesPort
    std::shared_ptr<const std::vector<Node>> nodes() const override { return connection_->nodes(); }
    std::string preferred_node() const override { return connection_->preferred_node(); }
    std::optional<std::string> active_node_id() const override {
        if (auto node = connection_->active_node()) return node->id;
        return std::nullopt;
    }
    bool select_node(const std::string& id) override { return connection_->select_node(id); }
    SpeedResult speed_test(const Node& node, CancelFlag& stop) override {
        return kestrune::speed_test(connection_->xray(), node, stop);
    }

    // DiagnosticsPort
    std::string diagnostic_report(const std::string& client_state, const CheckResults& checks) const override {
        return connection_->diagnostics().report(client_state, checks);
    }
    // The self-test and the update worker hold the connection themselves: their window may
    // close, and this adapter go, before they reach their next stop point.
    void check_connection(CancelFlag& stop, const CheckSink& sink) override {
        const auto keep = connection_;
        kestrune::check_connection(*keep, stop, sink);
    }

    // UpdatesPort
    std::optional<Release> check_release(const std::string& installed) override {
        const auto keep = connection_;
        return kestrune::check_release(keep->api(), installed);
    }
    std::optional<std::string> download_release(const Release& release, const CancelFlag& stop,
                                                const DownloadProgress& progress) override {
        const auto keep = connection_;
        return kestrune::download_release(keep->api(), release, keep->folder(), stop, progress);
    }

    // UsagePort
    std::function<std::optional<Json>()> usage_query() override {
        return [connection = connection_] { return connection->account_usage(); };
    }
    std::function<std::optional<TrafficCounters>(int)> traffic_query() override {
        return [xray = connection_->xray()](int port) { return traffic_stats(xray, port); };
    }
    std::optional<GuardInfo> current_guard() const override {
        const std::shared_ptr<Guard> guard = connection_->guard();
        if (!guard) return std::nullopt;
        return GuardInfo{guard->id(), guard->stats_port()};
    }
    AccessLog& access_log() override { return connection_->access_log(); }

private:
    // Shared with the workers (usage query, self-test, update check) that may still run when
    // the window has gone.
    std::shared_ptr<Connection> connection_;
};

// A quit signal is acted on in the event loop, as the application's quit command; the timer
// stops once the window's closing sequence has begun. A hidden window looks as seldom as it
// ticks, so that hidden it costs next to nothing.
void watch_quit_signals(Tk& root, Window& window, const std::shared_ptr<bool>& alive) {
    root.after(window.shown() ? Window::TICK_MS : Window::HIDDEN_TICK_MS, [&root, &window, alive] {
        if (!*alive || window.state().closing) return;
        if (platform::QuitSignals::requested()) return window.close();
        watch_quit_signals(root, window, alive);
    });
}

std::string startup_failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error& error) {
        return message_for(error.what(), general_fallback());
    } catch (...) {
        return general_fallback();
    }
}

}  // namespace

std::unique_ptr<ConnectionPort> open_connection(const std::string& origin, const std::string& xray,
                                                const std::string& folder) {
    return open_connection_with_guard(origin, xray, folder, Guard::default_command());
}

std::unique_ptr<ConnectionPort> open_connection_with_guard(const std::string& origin, const std::string& xray,
                                                           const std::string& folder,
                                                           const std::string& guard_command) {
    return std::make_unique<RealConnection>(origin, xray, folder, guard_command);
}

void show_alert(const std::string& text) {
    // The window's interpreter has lost its root by now: the box needs a toolkit of its own.
    try {
        Tk tk;
        tk.call({"wm", "withdraw", "."});
        tk.message_box({"-type", "ok", "-icon", "error", "-title", "Kestrune", "-message", text});
    } catch (const TclError&) {
        platform::write_stderr_line(text);
    }
}

int run_window(Tk& root, const std::string& origin, const std::string& xray, const ConnectionFactory& make,
               const WindowSeams& seams) {
    // Nothing shows before the dashboard is built.
    root.call({"wm", "withdraw", "."});
    std::optional<StagedUpdate> update;
    // Caught before the instance lock is taken, so that no signal can end the process while
    // it holds the lock or the system proxy.
    const platform::QuitSignals quit_signals;
    bool window_restart = false;
    bool abandoned = false;
    try {
        const std::string folder = platform::data_dir();
        const auto app_lock = platform::local_lock(utf8::path_text(utf8::to_path(folder) / "app.lock"));
        [[maybe_unused]] const auto installer = platform::installer_mutex();
        std::unique_ptr<ConnectionPort> connection = make(origin, xray, folder);
        Window window(root, *connection, seams.version ? *seams.version : client_version(), seams.mac);
        struct TrayStop {
            Window& window;
            // However the loop ends, the icon goes before the locks do.
            ~TrayStop() {
                if (window.tray()) window.tray()->stop();
            }
        } tray_stop{window};
        // The watch must not outlive the window, whichever way the block is left.
        const auto watching = std::make_shared<bool>(true);
        struct WatchEnd {
            std::shared_ptr<bool> alive;
            ~WatchEnd() { *alive = false; }
        } watch_end{watching};
        watch_quit_signals(root, window, watching);
        root.call({"wm", "deiconify", "."});
        root.main_loop();
        update = window.outcome().update_to_install;
        window_restart = window.outcome().update_restart;
        // An action that outran the close still uses the connection: it must never see it
        // destroyed, nor the process's static objects; the process ends below without them.
        if (window.outcome().abandoned) {
            abandoned = true;
            (void)connection.release();
        }
    } catch (...) {
        const std::string text = startup_failure_text(std::current_exception());
        try {
            root.message_box({"-type", "ok", "-icon", "error", "-title", "Kestrune", "-message", text});
            if (root.root_exists()) root.call({"destroy", "."});
        } catch (const TclError&) {
            platform::write_stderr_line(text);
        }
        return 1;
    }
    // The guard sees its input end with this process and restores or exits on its own. An
    // abandoned close restored nothing, so it has no update to hand over.
    if (abandoned) std::_Exit(0);
    // The locks are gone: the installer may now replace this client's files.
    if (update) {
        try {
            seams.hand_off(update->installer, update->release, window_restart);
        } catch (const std::exception&) {
            seams.alert("无法启动更新安装，请重新打开客户端后重试。");
            return 1;
        }
    }
    return 0;
}

}  // namespace ui

int run_gui(const std::string& origin, const std::string& xray_path) {
    std::unique_ptr<ui::Tk> root;
    try {
        root = std::make_unique<ui::Tk>();
    } catch (const ui::TclError& error) {
        // No display, or no toolkit scripts: there is nowhere to show a dialog.
        platform::write_stderr_line(general_fallback());
        platform::write_stderr_line(error.what());
        return 1;
    }
    return ui::run_window(*root, origin, xray_path, ui::open_connection);
}

}  // namespace kestrune
