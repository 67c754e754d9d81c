/*
 * Drives a connection from the stored login to a running guard and takes it down again. connect
 * wraps connect_sequence with the diagnostics of the attempt; the sequence repairs leftover proxy
 * changes, obtains a valid session, chooses a node, then starts a Guard and waits for its result.
 * The current guard and the watch callback sit in State behind one mutex, which is held just long
 * enough to copy or swap them. disconnect is the common way down, used by a failed start,
 * check_guard and logout alike.
 */
#include "core/connection.hpp"

#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/errors.hpp"
#include "base/utf8.hpp"
#include "core/api.hpp"
#include "core/guard.hpp"
#include "core/guard_handle.hpp"
#include "core/guard_protocol.hpp"
#include "core/routing.hpp"
#include "core/selftest.hpp"
#include "core/telemetry.hpp"
#include "core/updater.hpp"
#include "platform/family.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// A record that expires within this many seconds is renewed before it is used.
constexpr std::int64_t RENEW_MARGIN_SECONDS = 60;

// The progress texts of a connection attempt.
namespace text {
constexpr std::string_view PAIRING = "正在生成配对码…";
constexpr std::string_view PAIRING_CODE = "配对码  ";
constexpr std::string_view PAIRING_PAGE = "\n请在以下页面输入配对码并授权\n";
constexpr std::string_view CONFIGURATION = "正在获取代理配置…";
constexpr std::string_view STARTING = "正在启动代理并验证连通性…";
}  // namespace text

// The core path as the guard gets it: absolute, links resolved; the file need not exist yet.
std::string resolved_path(const std::string& path) {
    // The error_code overloads do not throw for file system errors, so a path that cannot be
    // resolved falls back to the best form reached so far.
    std::error_code error;
    fs::path absolute = fs::absolute(utf8::to_path(path), error);
    if (error) return path;
    fs::path resolved = fs::weakly_canonical(absolute, error);
    return utf8::path_text(error ? absolute.lexically_normal() : resolved);
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// What the action controller owns besides its pieces.
struct Connection::State {
    // Takes the command once; it stays constant, which is why it can be read without the mutex.
    explicit State(std::string guard) : guard_command(std::move(guard)) {}

    BrowserOpener browser;  // empty: the platform's own
    const std::string guard_command;
    // Guards the fields below; never held across a file, network or process operation.
    mutable std::mutex mutex;
    std::function<void()> guard_watch;  // before the guard: its reader may call it until it ends
    std::shared_ptr<Guard> guard;
    // One log object serves all guards of this connection: it is handed to each new Guard and
    // cleared, not replaced, between attempts.
    std::shared_ptr<AccessLog> access_log = std::make_shared<AccessLog>();
};

// The members are built in the order the class declares them. The API client comes first, so a bad
// origin fails before any stored data is read, and its origin then keys the preferences.
// guard_command is moved into State last, after the catalogue has received it.
Connection::Connection(const std::string& origin, const std::string& xray, const std::string& folder,
                       std::string guard_command)
    : api_(std::make_unique<DesktopAPI>(origin)),
      xray_(resolved_path(xray)),
      folder_(folder),
      session_(*api_, folder, diagnostics_),
      preferences_(folder, api_->origin),
      catalogue_(preferences_, xray_, guard_command),
      state_(std::make_unique<State>(std::move(guard_command))) {}

// Defined here because the unique_ptr members need the complete DesktopAPI and State types to
// delete them.
Connection::~Connection() = default;

void Connection::set_browser(std::function<bool(const std::string& url)> opener) {
    state_->browser = std::move(opener);
}

DesktopAPI& Connection::api() const { return *api_; }
const std::string& Connection::xray() const { return xray_; }
const std::string& Connection::folder() const { return folder_; }
const std::string& Connection::guard_command() const { return state_->guard_command; }

// Returns a shared copy, so the handle stays valid for the caller even if disconnect drops the
// stored one meanwhile.
std::shared_ptr<Guard> Connection::guard() const {
    std::lock_guard lock(state_->mutex);
    return state_->guard;
}

AccessLog& Connection::access_log() { return *state_->access_log; }
Diagnostics& Connection::diagnostics() const { return diagnostics_; }

std::optional<std::string> Connection::active_node_label() const {
    if (auto node = catalogue_.active_node()) return node->label;
    return std::nullopt;
}

bool Connection::session_unsaved() const { return session_.unsaved(); }

std::string Connection::api_origin() const { return api_->origin; }

std::function<std::optional<Json>()> Connection::usage_query() {
    // The captured pointer keeps the connection alive for as long as the query exists.
    return [connection = shared_from_this()] { return connection->session().account_usage(); };
}

std::function<std::optional<TrafficCounters>(int)> Connection::traffic_query() {
    // Copies just the path, so this query does not hold the connection.
    return [xray = xray_](int port) { return traffic_stats(xray, port); };
}

std::optional<GuardInfo> Connection::current_guard() const {
    // Works on one copy, so the id and the port belong to the same guard even if another is
    // installed in between.
    const std::shared_ptr<Guard> guard = this->guard();
    if (!guard) return std::nullopt;
    return GuardInfo{guard->id(), guard->stats_port()};
}

std::string Connection::diagnostic_report(const std::string& client_state, const CheckResults& checks) const {
    return diagnostics_.report(client_state, checks);
}

// The self-test and the update worker hold the connection themselves: their window may close
// before they reach their next stop point.
void Connection::check_connection(CancelFlag& stop, const CheckSink& sink) {
    const auto keep = shared_from_this();
    // The namespace must be spelled out: inside the class the plain name finds this member
    // function and hides the free one.
    kestrune::check_connection(*keep, stop, sink);
}

std::optional<Release> Connection::check_release(const std::string& installed) {
    const auto keep = shared_from_this();
    return kestrune::check_release(keep->api(), installed);
}

std::optional<std::string> Connection::download_release(const Release& release, const CancelFlag& stop,
                                                        const DownloadProgress& progress) {
    const auto keep = shared_from_this();
    return kestrune::download_release(keep->api(), release, keep->folder(), stop, progress);
}

std::string Connection::connect(const CancelFlag& cancelled, const ProgressCallback& progress) {
    auto& diagnostics = diagnostics_;
    diagnostics.start();
    try {
        std::string exit_ip = connect_sequence(cancelled, progress);
        diagnostics.succeed();
        return exit_ip;
    } catch (const std::exception& error) {
        // Recorded before the rethrow, so the diagnostics already hold the failure when the caller
        // sees it.
        diagnostics.fail(error);
        throw;
    }
}

// Local requirements are checked before the user is asked for anything: a missing routing choice
// or core file ends the attempt without a pairing. Failures before the guard exists simply leave
// by exception; from the wait for its start onwards they go through disconnect.
std::string Connection::connect_sequence(const CancelFlag& cancelled, const ProgressCallback& progress) {
    auto& s = *state_;
    auto show = [&](const std::string& text) {
        if (progress) progress(text);
    };
    const ClientError cancel_failure(Code::cancelled);

    // Puts back a system-proxy change left by an earlier run before this attempt starts a guard. A
    // note is made only when the journal had to be set aside.
    if (const Recovery recovery = recover_proxy(folder_); recovery.journal_set_aside)
        diagnostics_.set_journal_note(recovery.switched_off ? JournalNote::set_aside_switched_off
                                                            : JournalNote::set_aside);

    const std::optional<Routing> routing = preferences_.get(ROUTING_PREFERENCE);
    if (!routing) throw ClientError(Code::invalid_routing);

    diagnostics_.enter(Stage::authorization);
    std::error_code error;
    // With the error_code form a path that cannot be examined also gives false, and so ends as
    // xray_missing.
    if (!fs::is_regular_file(utf8::to_path(xray_), error)) throw ClientError(Code::xray_missing);

    std::optional<Json> record = session_.load_session();
    // If the time now is 1000, a record expiring at 1060 is renewed and one expiring at 1061 is
    // used as it is. An expiry that is not an integer counts as 0 and is therefore renewed.
    if (record && json_integer(record->at("expires_at")).value_or(0) <= unix_now() + RENEW_MARGIN_SECONDS) {
        try {
            record = session_.renew(*record, &cancelled);
        } catch (const ClientError& refused) {
            // Only a 401 means the session itself was refused. Any other failure, such as an
            // unreachable service or a cancel, ends the attempt without a new pairing.
            if (refused.status() != 401) throw;
            record.reset();  // renew wrote the rejected marker; pair again
        }
    }
    if (!record) {
        show(std::string(text::PAIRING));
        auto show_code = [&](const std::string& url, const std::string& code) {
            show(std::string(text::PAIRING_CODE) + code + std::string(text::PAIRING_PAGE) + url);
        };
        Json paired = api_->authorize_device(cancelled, show_code, s.browser);
        session_.save_session(paired);  // held in memory when the folder will not take it: the attempt goes on
        record = std::move(paired);
    }
    // Checked after the save, so a pairing the user has just approved is kept even when the
    // attempt is cancelled.
    if (cancelled.is_set()) throw cancel_failure;

    diagnostics_.enter(Stage::configuration);
    show(std::string(text::CONFIGURATION));
    std::optional<Node> node;
    // The service may refuse a record that looks valid by the local clock. It is then renewed and
    // the request repeated once; a second refusal ends the attempt.
    try {
        node = proxy_node(*record, true, &cancelled);
    } catch (const ClientError& refused) {
        if (refused.status() != 401) throw;
        node = proxy_node(session_.renew(*record, &cancelled), true, &cancelled);
    }
    if (cancelled.is_set()) throw cancel_failure;

    diagnostics_.enter(Stage::xray);
    show(std::string(text::STARTING));
    // Cleared before the new guard gets the log, so none of its own entries can be lost.
    s.access_log->clear();
    auto guard = std::make_shared<Guard>(xray_, node->uri, *routing, s.access_log, s.guard_command);
    std::shared_ptr<Guard> replaced;
    {
        std::lock_guard lock(s.mutex);
        // From here on guard() returns the new handle, although it is still starting, and
        // disconnect can close it.
        replaced = std::exchange(s.guard, guard);
    }
    replaced.reset();  // a handle nobody disconnected closes here, outside the lock

    try {
        Guard::Started started;
        {
            // The guard may wait for ever (its helper on an authorization prompt): a cancel
            // closes it, and its bounded close ends the wait for the next status.
            CloseOnCancel closer(cancelled, *guard);
            // Passes the guard's own stages on, so the diagnostics follow its progress during the
            // start.
            started = guard->await_start([&](Stage stage) { diagnostics_.enter(stage); });
        }
        // Tested before the result, because closing the guard on a cancel can itself look like a
        // failed start.
        if (cancelled.is_set()) throw cancel_failure;
        if (auto* failed = std::get_if<Guard::StartFailed>(&started))
            throw failed->code ? ClientError::named(*failed->code) : ClientError(Code::xray_start_failed);
        const auto* ready = std::get_if<guard_protocol::Ready>(&started);
        guard->set_port(ready->probe_port);
        guard->set_stats_port(ready->stats_port);
        // The guard writes its last line once the proxy is back: the window hears of it then.
        guard->on_end([&s] {
            // Copied under the lock and called outside it: a callback that calls set_guard_watch
            // or guard() would otherwise lock the same mutex twice. The copy is taken when the
            // guard ends, so a watch set after connecting is used too.
            std::function<void()> wake;
            {
                std::lock_guard lock(s.mutex);
                wake = s.guard_watch;
            }
            if (wake) wake();
        });
        // Set only once the guard is ready, so a node that failed to start is never shown as
        // active.
        catalogue_.set_active(node);
        return ready->exit_ip;
    } catch (...) {
        disconnect();  // its own failure, if any, replaces the first one
        throw;
    }
}

// The request and its parsing finish before choose is called, so a failure in either leaves the
// catalogue as it was.
Node Connection::proxy_node(const Json& record, bool update_catalogue, const CancelFlag* cancel) {
    return catalogue_.choose(kestrune::catalogue(api_->proxy_config(record, cancel)), update_catalogue);
}

// Can be called without a guard: it then still clears the active node and runs the proxy recovery.
void Connection::disconnect() {
    catalogue_.set_active(std::nullopt);
    std::shared_ptr<Guard> guard;
    {
        std::lock_guard lock(state_->mutex);
        // Taken out of the shared state first, so close runs without the mutex and a second call
        // finds no guard to close.
        guard = std::move(state_->guard);
        state_->guard.reset();
    }
    std::exception_ptr close_failure;
    if (guard) {
        try {
            guard->close();
        } catch (...) {
            // Held back so that the recovery below still runs, and thrown after it.
            close_failure = std::current_exception();
        }
        guard.reset();
    }
    // Runs even when closing failed: a guard that had to be killed left its change journalled.
    recover_proxy(folder_);
    if (close_failure) std::rethrow_exception(close_failure);
}

bool Connection::guard_ended() {
    const std::shared_ptr<Guard> guard = this->guard();
    // Either sign is enough: the guard may have announced its end while its process is still
    // finishing, or have ended without announcing it.
    return guard && (guard->reported_end() || guard->poll().has_value());
}

// Replaces the previous callback; an empty function turns the notification off.
void Connection::set_guard_watch(std::function<void()> wake) {
    std::lock_guard lock(state_->mutex);
    state_->guard_watch = std::move(wake);
}

void Connection::check_guard() {
    std::shared_ptr<Guard> guard = this->guard();
    if (!guard || !(guard->reported_end() || guard->poll())) return;
    // Copied into a string because the guard is released before the code is used. A guard that
    // left no code of its own is reported as xray_stopped.
    const std::string code = guard->exit_error().value_or(std::string(code_key(Code::xray_stopped)));
    guard.reset();
    // Recorded before disconnect, so a failure while closing cannot hide why the guard ended.
    diagnostics_.fail(std::optional<std::string_view>(code));
    disconnect();
    throw ClientError::named(code);
}

void Connection::logout() {
    disconnect();
    bool unconfirmed = false;
    std::exception_ptr other_failure;
    {
        // Held from loading the record until it is cleared, so code that takes the same lock sees
        // the session either before the sign-out or after it, never halfway.
        std::lock_guard lock(session_.session_lock());
        try {
            std::optional<Json> record = session_.load_session();
            if (record) {
                // Skipped without a stored record; there is then nothing to revoke and the
                // sign-out counts as confirmed.
                api_->request("/api/auth/logout", "POST", std::nullopt,
                              json_text_member(*record, "access_token").value_or(""));
            }
        } catch (const ClientError&) {
            // A refusal and an unreachable service are treated alike: the local data is still
            // cleared, and the caller is told at the end.
            unconfirmed = true;
        } catch (...) {
            other_failure = std::current_exception();
        }
        state_->access_log->clear();
        catalogue_.forget_nodes();
        // The state signed_out marks a deliberate sign-out, unlike the rejected marker that a
        // refused renewal writes.
        session_.clear_session(SessionState::signed_out);
    }
    if (other_failure) std::rethrow_exception(other_failure);
    if (unconfirmed) throw ClientError(Code::logout_unconfirmed);
}

}  // namespace kestrune
