#include "core/guard.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "core/guard_output.hpp"
#include "core/guard_protocol.hpp"
#include "core/http.hpp"
#include "core/routing.hpp"
#include "core/supervisor.hpp"
#include "platform/family.hpp"
#include "platform/platform.hpp"
#include "platform/sockets.hpp"
#include "platform/std_streams.hpp"
#include "platform/stored_file.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

std::string lock_path(const std::string& folder) { return utf8::path_text(utf8::to_path(folder) / "proxy.lock"); }

std::string fallback_code() {
    return std::string(code_key(platform::IS_MAC ? Code::mac_operation_failed : Code::windows_operation_failed));
}

struct RequestLine {
    std::string text;
    bool more = false;  // bytes followed the line: the window is not waiting for us
};

// One line of at most the request limit, read from the raw stream so that nothing beyond it
// is buffered away from the parent watcher.
RequestLine read_request_line() {
    RequestLine line;
    char buffer[8192];
    while (line.text.size() <= guard_protocol::REQUEST_LIMIT) {
        std::size_t room = std::min(sizeof buffer, guard_protocol::REQUEST_LIMIT + 1 - line.text.size());
        std::size_t n = platform::read_stdin(buffer, room);
        if (n == 0) break;
        std::string_view chunk(buffer, n);
        auto nl = chunk.find('\n');
        if (nl != std::string_view::npos) {
            line.text.append(chunk.substr(0, nl + 1));
            line.more = nl + 1 < chunk.size();
            break;
        }
        line.text.append(chunk);
    }
    return line;
}

// A helper request that waits longer than this once the window has gone is taken as one that
// will never be answered; ordinary requests take milliseconds.
constexpr auto STALLED_REQUEST = std::chrono::seconds(2);

// A loopback port that refuses for this long serves nobody: refusals come at once.
constexpr auto DEAD_PORT_WAIT = std::chrono::milliseconds(300);

// The lease scope as the parent watcher sees it: set while the scope lives; `finished` once the
// guard has left every scope.
struct WatchedScope {
    std::mutex mutex;
    platform::SystemLease* scope = nullptr;
    bool finished = false;
};

// Publishes a scope to the watcher for the life of this object, which must end before the scope.
struct ScopeWatch {
    ScopeWatch(std::shared_ptr<WatchedScope> watched, platform::SystemLease& scope) : watched(std::move(watched)) {
        std::lock_guard lock(this->watched->mutex);
        this->watched->scope = &scope;
    }
    ~ScopeWatch() {
        std::lock_guard lock(watched->mutex);  // waits out an ending session
        watched->scope = nullptr;
        watched->finished = true;
    }
    std::shared_ptr<WatchedScope> watched;
};

// After the end of the guard's input: nobody waits for the guard, so a helper request that
// stalls (an authorization prompt nobody will see) must not keep it from restoring or exiting.
void end_stalled_requests(const std::shared_ptr<WatchedScope>& watched) {
    for (;;) {
        {
            std::lock_guard lock(watched->mutex);
            if (watched->finished) return;
            if (watched->scope && watched->scope->end_stalled_request(STALLED_REQUEST)) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A core beside the connection's: no lock, no lease, only its record. Held after the ready
// report until the window closes the pipe (or dies), so that its death ends the core too.
void run_isolated_core(const guard_protocol::ReceivedRequest& request, const CancelFlag& stop, const ReportFn& report,
                       const std::string& folder) {
    auto record = platform::CoreRecord::isolated(folder);
    const ReportFn hold = [&](const guard_protocol::Message& message) {
        report(message);
        if (std::holds_alternative<guard_protocol::Ready>(message)) stop.wait();
    };
    run({.xray = guard_protocol::required(request.xray, "xray"),
         .link = guard_protocol::required(request.link, "link"),
         .stop = stop,
         .report = hold,
         .once = true,
         .record = &record});
}

}  // namespace

std::unique_ptr<platform::SystemLease> lease_for(const std::string& folder) {
    return platform::open_system_lease(folder);
}

Recovery restore_leftover(platform::Lease& lease, const std::string& folder, std::optional<int> core_port) {
    try {
        lease.restore();
        return {};
    } catch (const platform::UnreadableJournal&) {
        // Kept for whoever looks into it; the next recovery must not stop at it again.
    }
    const fs::path base = utf8::to_path(folder);
    platform::native_file_ops().rename_over(utf8::path_text(base / platform::RESTORE_JOURNAL),
                                            utf8::path_text(base / platform::UNREADABLE_JOURNAL));
    // A port that accepts may be a proxy of the user's own; only the lease's would be refused.
    const bool switched_off = lease.release_loopback(
        [&](int port) { return port == core_port || !platform::connect_loopback(port, DEAD_PORT_WAIT); });
    return {.journal_set_aside = true, .switched_off = switched_off};
}

Recovery recover_proxy(const std::string& folder) {
    auto lock = platform::local_lock(lock_path(folder));
    const std::optional<int> core_port = platform::CoreRecord(folder).end_leftover();
    platform::CoreRecord::end_isolated_leftovers(folder);
    auto scope = lease_for(folder);
    return restore_leftover(scope->lease(), folder, core_port);
}

std::optional<std::string> error_line_code(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CoreNotEnded&) {
        return std::nullopt;
    } catch (const KindFailure&) {
        return fallback_code();  // an input/output, value or key failure
    } catch (const nlohmann::json::exception&) {
        return fallback_code();  // malformed data met below our own checks
    } catch (const std::system_error&) {
        return fallback_code();  // an operating system failure without a code of ours
    } catch (const std::exception& error) {
        return error_code(error);
    } catch (...) {
        return std::nullopt;
    }
}

int guard_main() {
    platform::ignore_broken_pipe();
    // Shared with the parent watcher, which may outlive this function by a moment.
    auto stop_flag = std::make_shared<CancelFlag>();
    CancelFlag& stop = *stop_flag;
    auto watched = std::make_shared<WatchedScope>();
    GuardOutput output(platform::write_stdout_all, stop);
    ReportFn report = [&](const guard_protocol::Message& message) { output.report(message); };

    std::exception_ptr failure;
    try {
        RequestLine line = read_request_line();
        guard_protocol::ReceivedRequest request = guard_protocol::decode_request(line.text);

        if (line.more) stop.set();
        else
            std::thread([stop_flag, watched] {
                char byte;
                platform::read_stdin(&byte, 1);
                stop_flag->set();
                end_stalled_requests(watched);
            }).detach();

        // The egress probe's libraries are set up while the locks, the helper and the core start.
        std::thread preparing(http::prepare);
        struct Joined {
            std::thread& thread;
            ~Joined() { thread.join(); }
        } joined{preparing};

        const std::string folder = platform::data_dir();
        if (request.isolated) {
            run_isolated_core(request, stop, report, folder);
            return 0;
        }
        auto lock = platform::local_lock(lock_path(folder));
        [[maybe_unused]] auto mutex = platform::installer_mutex();
        auto scope = lease_for(folder);
        ScopeWatch watch(watched, *scope);
        platform::Lease& lease = scope->lease();
        platform::CoreRecord record(folder);
        restore_leftover(lease, folder, record.end_leftover());
        const std::string& xray = guard_protocol::required(request.xray, "xray");
        const std::string& link = guard_protocol::required(request.link, "link");
        ProgressFn progress = [&](const std::string& key) {
            if (const std::optional<Stage> stage = named(STAGES, key)) report(guard_protocol::Entered{*stage});
        };
        run({.xray = xray,
             .link = link,
             .stop = stop,
             .report = report,
             .lease = &lease,
             .progress = progress,
             .routing = &request.routing,
             .record = &record});
    } catch (...) {
        failure = std::current_exception();
    }
    // Every scope is left by now: a window that reads the error line finds the proxy back.
    if (!failure) return 0;
    if (auto code = error_line_code(failure)) report(guard_protocol::Error{*code});
    return 1;
}

}  // namespace kestrune
