#include "core/connection.hpp"

#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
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
#include "platform/family.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

constexpr const char* SESSION_FILE = "session.dat";
constexpr const char* ROUTING_FILE = "routing.dat";
constexpr const char* NODE_FILE = "node.dat";
// A record that expires within this many seconds is renewed before it is used.
constexpr std::int64_t RENEW_MARGIN_SECONDS = 60;

// The markers session.dat keeps in place of a record.
constexpr std::string_view SIGNED_OUT_MARKER = "signed_out";
constexpr std::string_view REJECTED_MARKER = "rejected";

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
    std::error_code error;
    fs::path absolute = fs::absolute(utf8::to_path(path), error);
    if (error) return path;
    fs::path resolved = fs::weakly_canonical(absolute, error);
    return utf8::path_text(error ? absolute.lexically_normal() : resolved);
}

std::string folder_file(const std::string& folder, const char* name) {
    return utf8::path_text(utf8::to_path(folder) / name);
}

// Member-by-member equality, whatever order the members were written in.
bool same_json(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            auto other = b.find(key);
            if (other == b.end() || !same_json(value, *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// While it lives, a cancel closes the guard (from a thread of its own, as the close waits).
class CancelClosesGuard {
public:
    // The watcher sleeps until either the cancel or the end of the wait, so a connect that
    // succeeded goes on at once.
    CancelClosesGuard(const CancelFlag& cancelled, Guard& guard)
        : link_(cancelled, wake_), watcher_([this, &cancelled, &guard] {
              wake_.wait();
              if (done_.is_set() || !cancelled.is_set()) return;
              try {
                  guard.close();
              } catch (...) {
                  // The disconnect after the cancel closes it again and reports.
              }
          }) {}
    ~CancelClosesGuard() {
        done_.set();
        wake_.set();
        watcher_.join();
    }
    CancelClosesGuard(const CancelClosesGuard&) = delete;
    CancelClosesGuard& operator=(const CancelClosesGuard&) = delete;

private:
    CancelFlag done_, wake_;
    CancelLink link_;
    std::thread watcher_;
};

}  // namespace

struct Connection::State {
    State(const std::string& origin, const std::string& xray_path, const std::string& data_folder, std::string guard)
        : api(origin),
          xray(resolved_path(xray_path)),
          guard_command(std::move(guard)),
          folder(data_folder),
          storage(folder_file(data_folder, SESSION_FILE)),
          routing_storage(folder_file(data_folder, ROUTING_FILE)),
          node_storage(folder_file(data_folder, NODE_FILE)) {}

    DesktopAPI api;
    BrowserOpener browser;  // empty: the platform's own
    const std::string xray;
    const std::string guard_command;
    const std::string folder;
    platform::ProtectedFile storage;
    std::mutex session_lock;  // not re-entrant: only renew and logout take it
    platform::ProtectedFile routing_storage;
    platform::ProtectedFile node_storage;

    // Guards the fields below; never held across a file, network or process operation.
    mutable std::mutex mutex;
    std::shared_ptr<const std::vector<Node>> nodes = std::make_shared<const std::vector<Node>>();
    std::optional<Node> active_node;
    std::string preferred_node;
    std::optional<Routing> routing;
    std::shared_ptr<Guard> guard;

    std::shared_ptr<AccessLog> access_log = std::make_shared<AccessLog>();
    mutable Diagnostics diagnostics{MESSAGES};
};

Connection::Connection(const std::string& origin, const std::string& xray, const std::string& folder,
                       std::string guard_command)
    : state_(std::make_unique<State>(origin, xray, folder, std::move(guard_command))) {
    auto& s = *state_;
    try {
        auto stored = s.node_storage.read();
        if (stored && stored->is_object() && json_text_member(*stored, "origin") == s.api.origin) {
            if (auto node = json_text_member(*stored, "node")) s.preferred_node = *node;
        }
    } catch (const std::exception&) {
        // An unreadable node choice only means there is no preference.
    }
    try {
        auto stored = s.routing_storage.read();
        s.routing = Routing::from_data(stored ? *stored : Json(nullptr));
    } catch (const std::exception&) {
        // Left absent: connecting then reports invalid_routing until the user saves one.
        s.routing.reset();
    }
}

Connection::~Connection() = default;

void Connection::set_browser(std::function<bool(const std::string& url)> opener) {
    state_->browser = std::move(opener);
}

DesktopAPI& Connection::api() const { return state_->api; }
const std::string& Connection::origin() const { return state_->api.origin; }
const std::string& Connection::xray() const { return state_->xray; }
const std::string& Connection::folder() const { return state_->folder; }

std::shared_ptr<const std::vector<Node>> Connection::nodes() const {
    std::lock_guard lock(state_->mutex);
    return state_->nodes;
}

std::optional<Node> Connection::active_node() const {
    std::lock_guard lock(state_->mutex);
    return state_->active_node;
}

std::string Connection::preferred_node() const {
    std::lock_guard lock(state_->mutex);
    return state_->preferred_node;
}

std::optional<Routing> Connection::routing() const {
    std::lock_guard lock(state_->mutex);
    return state_->routing;
}

std::shared_ptr<Guard> Connection::guard() const {
    std::lock_guard lock(state_->mutex);
    return state_->guard;
}

AccessLog& Connection::access_log() const { return *state_->access_log; }
Diagnostics& Connection::diagnostics() const { return state_->diagnostics; }

void Connection::save_routing(const Routing& routing) {
    state_->routing_storage.write(routing.to_data());
    std::lock_guard lock(state_->mutex);
    state_->routing = routing;
}

bool Connection::select_node(const std::string& id) {
    {
        std::lock_guard lock(state_->mutex);
        bool known = false;
        for (const auto& node : *state_->nodes) known = known || node.id == id;
        if (!known) return false;
    }
    Json choice = Json::object();
    choice["origin"] = origin();
    choice["node"] = id;
    state_->node_storage.write(choice);
    std::lock_guard lock(state_->mutex);
    state_->preferred_node = id;
    return true;
}

SessionRead Connection::read_session() {
    const ClientError unreadable("session_unreadable");
    std::optional<Json> stored;
    try {
        stored = state_->storage.read();
    } catch (const std::exception&) {
        throw unreadable;
    }
    if (!stored) return {std::nullopt, SessionState::missing};
    if (!stored->is_object()) throw unreadable;
    if (json_text_member(*stored, "origin") != origin()) return {std::nullopt, SessionState::origin_changed};
    auto marker = json_text_member(*stored, "state");
    if (marker == SIGNED_OUT_MARKER) return {std::nullopt, SessionState::signed_out};
    if (marker == REJECTED_MARKER) return {std::nullopt, SessionState::rejected};
    auto record = stored->find("session");
    if (record == stored->end()) throw unreadable;
    try {
        return {validate_session(*record), SessionState::saved};
    } catch (const std::exception&) {
        throw unreadable;
    }
}

std::optional<Json> Connection::load_session() {
    try {
        SessionRead read = read_session();
        state_->diagnostics.set_session_status(read.state);
        return std::move(read.record);
    } catch (const ClientError&) {
        state_->diagnostics.set_session_status(SessionState::unreadable);
        throw;
    }
}

void Connection::save_session(const Json& record) {
    Json envelope = Json::object();
    envelope["origin"] = origin();
    envelope["session"] = record;
    state_->storage.write(envelope);
}

void Connection::clear_session(SessionState reason) {
    if (reason != SessionState::signed_out && reason != SessionState::rejected)
        throw std::invalid_argument("no marker stands for this session state");
    state_->diagnostics.set_session_status(reason);
    Json marker = Json::object();
    marker["origin"] = origin();
    marker["state"] = std::string(reason == SessionState::rejected ? REJECTED_MARKER : SIGNED_OUT_MARKER);
    try {
        state_->storage.write(marker);
    } catch (const std::exception&) {
        // No record may stay behind: remove the file when the marker cannot be written.
        state_->storage.clear();
    }
}

Json Connection::renew(const Json& record) {
    std::lock_guard lock(state_->session_lock);
    SessionRead current = read_session();
    if (!current.record) throw ClientError("invalid_session", 401);
    // Another thread renewed this record while we waited for the lock.
    if (!same_json(*current.record, record)) return *current.record;
    Json renewed;
    try {
        renewed = state_->api.refresh(record);
    } catch (const ClientError& error) {
        if (error.status() == 401) {
            try {
                clear_session(SessionState::rejected);
            } catch (const std::exception&) {
                // The refusal is the failure to report; a stale record left behind is
                // refused again at the next renewal.
            }
        }
        throw;
    }
    save_session(renewed);
    state_->diagnostics.set_session_status(SessionState::refreshed);
    return renewed;
}

std::optional<Json> Connection::account_usage() {
    SessionRead current = read_session();
    if (!current.record) return std::nullopt;
    try {
        return state_->api.usage(*current.record);
    } catch (const ClientError& error) {
        if (error.status() != 401) throw;
    }
    return state_->api.usage(renew(*current.record));
}

std::string Connection::connect(const CancelFlag& cancelled, const ProgressCallback& progress) {
    auto& diagnostics = state_->diagnostics;
    diagnostics.start();
    try {
        std::string exit_ip = connect_sequence(cancelled, progress);
        diagnostics.succeed();
        return exit_ip;
    } catch (const std::exception& error) {
        diagnostics.fail(error);
        throw;
    }
}

std::string Connection::connect_sequence(const CancelFlag& cancelled, const ProgressCallback& progress) {
    auto& s = *state_;
    auto show = [&](const std::string& text) {
        if (progress) progress(text);
    };
    const ClientError cancel_failure("cancelled");

    recover_proxy(s.folder);

    std::optional<Routing> routing = this->routing();
    if (!routing) throw ClientError("invalid_routing");

    s.diagnostics.enter("authorization");
    std::error_code error;
    if (!fs::is_regular_file(utf8::to_path(s.xray), error)) throw ClientError("xray_missing");

    std::optional<Json> record = load_session();
    if (record && json_integer(record->at("expires_at")).value_or(0) <= unix_now() + RENEW_MARGIN_SECONDS) {
        try {
            record = renew(*record);
        } catch (const ClientError& refused) {
            if (refused.status() != 401) throw;
            record.reset();  // renew wrote the rejected marker; pair again
        }
    }
    if (!record) {
        show(std::string(text::PAIRING));
        auto show_code = [&](const std::string& url, const std::string& code) {
            show(std::string(text::PAIRING_CODE) + code + std::string(text::PAIRING_PAGE) + url);
        };
        Json paired = s.api.authorize_device(cancelled, show_code, s.browser);
        save_session(paired);
        record = std::move(paired);
    }
    if (cancelled.is_set()) throw cancel_failure;

    s.diagnostics.enter("configuration");
    show(std::string(text::CONFIGURATION));
    std::optional<Node> node;
    try {
        node = proxy_node(*record, true);
    } catch (const ClientError& refused) {
        if (refused.status() != 401) throw;
        node = proxy_node(renew(*record), true);
    }
    if (cancelled.is_set()) throw cancel_failure;

    s.diagnostics.enter("xray");
    show(std::string(text::STARTING));
    s.access_log->clear();
    auto guard = std::make_shared<Guard>(s.xray, node->uri, *routing, s.access_log, s.guard_command);
    std::shared_ptr<Guard> replaced;
    {
        std::lock_guard lock(s.mutex);
        replaced = std::exchange(s.guard, guard);
    }
    replaced.reset();  // a handle nobody disconnected closes here, outside the lock

    try {
        Guard::Started started;
        {
            // The guard may wait for ever (its helper on an authorization prompt): a cancel
            // closes it, and its bounded close ends the wait for the next status.
            CancelClosesGuard closer(cancelled, *guard);
            started = guard->await_start([&](const std::string& stage) { s.diagnostics.enter(stage); });
        }
        if (cancelled.is_set()) throw cancel_failure;
        if (auto* failed = std::get_if<Guard::StartFailed>(&started))
            throw ClientError(failed->code.value_or("xray_start_failed"));
        const auto* ready = std::get_if<guard_protocol::Ready>(&started);
        guard->set_port(ready->probe_port);
        guard->set_stats_port(ready->stats_port);
        {
            std::lock_guard lock(s.mutex);
            s.active_node = node;
        }
        return ready->exit_ip;
    } catch (...) {
        disconnect();  // its own failure, if any, replaces the first one
        throw;
    }
}

Node Connection::proxy_node(const Json& record, bool update_catalogue) {
    std::vector<Node> catalogue_nodes = catalogue(state_->api.proxy_config(record));
    std::string preferred;
    {
        std::lock_guard lock(state_->mutex);
        // Unchanged nodes keep the shared value, so readers see that nothing is new.
        if (update_catalogue && *state_->nodes != catalogue_nodes)
            state_->nodes = std::make_shared<const std::vector<Node>>(catalogue_nodes);
        preferred = state_->preferred_node;
    }
    for (const auto& node : catalogue_nodes)
        if (!preferred.empty() && node.id == preferred) return node;
    return catalogue_nodes.front();
}

void Connection::disconnect() {
    std::shared_ptr<Guard> guard;
    {
        std::lock_guard lock(state_->mutex);
        state_->active_node.reset();
        guard = std::move(state_->guard);
        state_->guard.reset();
    }
    std::exception_ptr close_failure;
    if (guard) {
        try {
            guard->close();
        } catch (...) {
            close_failure = std::current_exception();
        }
        guard.reset();
    }
    // Runs even when closing failed: a guard that had to be killed left its change journalled.
    recover_proxy(state_->folder);
    if (close_failure) std::rethrow_exception(close_failure);
}

void Connection::check_guard() {
    std::shared_ptr<Guard> guard = this->guard();
    if (!guard || !guard->poll()) return;
    std::string code = guard->exit_error().value_or("xray_stopped");
    guard.reset();
    state_->diagnostics.fail(std::optional<std::string_view>(code));
    disconnect();
    throw ClientError(code);
}

void Connection::logout() {
    disconnect();
    bool unconfirmed = false;
    std::exception_ptr other_failure;
    {
        std::lock_guard lock(state_->session_lock);
        try {
            std::optional<Json> record = load_session();
            if (record) {
                state_->api.request("/api/auth/logout", "POST", std::nullopt,
                                    json_text_member(*record, "access_token").value_or(""));
            }
        } catch (const ClientError&) {
            unconfirmed = true;
        } catch (...) {
            other_failure = std::current_exception();
        }
        state_->access_log->clear();
        {
            std::lock_guard fields(state_->mutex);
            state_->nodes = std::make_shared<const std::vector<Node>>();
        }
        clear_session(SessionState::signed_out);
    }
    if (other_failure) std::rethrow_exception(other_failure);
    if (unconfirmed) throw ClientError("logout_unconfirmed");
}

}  // namespace kestrune
