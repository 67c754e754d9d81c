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
#include "platform/children.hpp"
#include "platform/family.hpp"
#include "platform/platform.hpp"
#include "platform/quit_signals.hpp"
#include "platform/show_request.hpp"
#include "ui/window.hpp"

namespace kestrune {

namespace app {

using ui::StagedUpdate;
using ui::TclError;
using ui::Tk;
using ui::TrayExitEvent;
using ui::TrayShowEvent;
using ui::Window;
using ui::WindowOutcome;

namespace {

// How long a second start waits for the running window to take its request.
constexpr int SHOW_ANSWER_MS = 2000;

// A quit signal is acted on in the event loop, as the application's quit command, a second
// start's request like the tray's "显示主界面", and the installer's request to quit like the
// tray's "退出程序" (the system proxy is restored before the window goes). The timer stops once
// the window's closing sequence has begun; the channel closes then too, so that a start during
// the close gets the box. A hidden window looks as seldom as it ticks, so that hidden it costs
// next to nothing.
void watch_outside_requests(Tk& root, Window& window, const std::shared_ptr<bool>& alive,
                            std::unique_ptr<platform::ShowRequests>& show_requests) {
    root.after(window.view().shown() ? Window::TICK_MS : Window::HIDDEN_TICK_MS,
               [&root, &window, alive, &show_requests] {
                   if (!*alive) return;
                   if (window.view().state().closing) return show_requests.reset();
                   if (platform::QuitSignals::requested()) return window.close();
                   if (show_requests && show_requests->take_quit()) window.events().post(TrayExitEvent{});
                   else if (show_requests && show_requests->take()) window.events().post(TrayShowEvent{});
                   watch_outside_requests(root, window, alive, show_requests);
               });
}

// What a killed window process left behind: the isolated cores it recorded and its partial
// downloads. The instance lock is ours, so none of it is in use.
void clear_leftovers(const std::string& folder) {
    try {
        platform::CoreRecord::end_isolated_leftovers(folder);
    } catch (const std::exception&) {
        // A core that would not end: the connection's recovery tries again and says so.
    }
    remove_partial_downloads(folder);
}

// The channel is a convenience: a window without it still runs, and a second start then shows
// the box.
std::unique_ptr<platform::ShowRequests> open_show_requests(const std::string& folder) {
    try {
        return std::make_unique<platform::ShowRequests>(folder);
    } catch (const IoError&) {
        return nullptr;
    }
}

bool already_running(const std::runtime_error& error) { return has_code(error, Code::already_running); }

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

OpenConnection open_connection(const std::string& origin, const std::string& xray, const std::string& folder) {
    return open_connection_with_guard(origin, xray, folder, Guard::default_command());
}

OpenConnection open_connection_with_guard(const std::string& origin, const std::string& xray, const std::string& folder,
                                          const std::string& guard_command) {
    // Shared: the workers that outlive the window hold it too.
    const auto connection = std::make_shared<Connection>(origin, xray, folder, guard_command);
    Connection& c = *connection;
    return {connection, {c, c, c.catalogue(), c.preferences(), c, c, c.preferences()}};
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
    // Every isolated core and statistics query of this window ends with it, whichever worker
    // started it and however far that worker has got.
    platform::ChildrenScope children;
    bool window_restart = false;
    bool abandoned = false;
    try {
        const std::string folder = platform::data_dir();
        std::optional<platform::LocalLock> app_lock;
        try {
            app_lock.emplace(utf8::path_text(utf8::to_path(folder) / "app.lock"));
        } catch (const std::runtime_error& held) {
            // The user started the client again: the running window shows itself instead.
            if (!already_running(held) || !platform::request_show(folder, SHOW_ANSWER_MS)) throw;
            root.call({"destroy", "."});
            return 0;
        }
        [[maybe_unused]] const auto installer = platform::installer_mutex();
        clear_leftovers(folder);
        OpenConnection connection = make(origin, xray, folder);
        Window window(root, connection.ports, seams.version ? *seams.version : client_version(), seams.mac);
        // Destroyed after the window's watch (below), which reads it.
        std::unique_ptr<platform::ShowRequests> show_requests = open_show_requests(folder);
        // The watch must not outlive the window, whichever way the block is left.
        const auto watching = std::make_shared<bool>(true);
        struct WatchEnd {
            std::shared_ptr<bool> alive;
            ~WatchEnd() { *alive = false; }
        } watch_end{watching};
        watch_outside_requests(root, window, watching, show_requests);
        if (seams.background) window.start_hidden();
        else root.call({"wm", "deiconify", "."});
        root.main_loop();
        // Before the window waits for its speed-test workers, which would wait on their cores.
        children.end();
        const WindowOutcome& outcome = window.view().outcome();
        update = outcome.update_to_install;
        window_restart = outcome.update_restart;
        // An action that outran the close still uses the connection: it must never see it
        // destroyed, nor the process's static objects; the process ends below without them.
        if (outcome.abandoned) {
            abandoned = true;
            (void)new std::shared_ptr<void>(std::move(connection.owner));  // never freed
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

}  // namespace app

int run_gui(const std::string& origin, const std::string& xray_path, bool background) {
    // Before the first window, which takes the identity of its process.
    platform::adopt_app_identity();
    std::unique_ptr<ui::Tk> root;
    try {
        root = std::make_unique<ui::Tk>();
    } catch (const ui::TclError& error) {
        // No display, or no toolkit scripts: there is nowhere to show a dialog.
        platform::write_stderr_line(general_fallback());
        platform::write_stderr_line(error.what());
        return 1;
    }
    app::WindowSeams seams;
    seams.background = background;
    return app::run_window(*root, origin, xray_path, app::open_connection, seams);
}

}  // namespace kestrune
