// One fake per port of the window: each dialog's tests take the one its dialog uses, and
// FakeConnection (support_fake_connection.hpp) holds all seven for the window. Every action can be
// held at a gate and made to fail.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "core/access_log.hpp"
#include "core/diagnostics.hpp"
#include "core/selftest.hpp"
#include "core/updater.hpp"
#include "ui/ports.hpp"

namespace kestrune::gui_test {

// The node catalogue, the choice and the speed test. The catalogue is replaced whole, as the
// connection does; the active node is the session's, which FakeActions sets.
class FakeNodes : public ui::NodesPort {
public:
    std::shared_ptr<const std::vector<kestrune::Node>> nodes() const override {
        std::lock_guard lock(mutex_);
        return nodes_;
    }
    void set_nodes(std::vector<kestrune::Node> nodes) {
        std::lock_guard lock(mutex_);
        nodes_ = std::make_shared<const std::vector<kestrune::Node>>(std::move(nodes));
    }
    std::string preferred_node() const override {
        std::lock_guard lock(mutex_);
        return preferred_;
    }
    std::optional<std::string> active_node_id() const override {
        std::lock_guard lock(mutex_);
        return active_id_;
    }
    void set_active(std::optional<std::string> id) {
        std::lock_guard lock(mutex_);
        active_id_ = std::move(id);
    }
    bool select_node(const std::string& id) override {
        ++node_selections;
        std::lock_guard lock(mutex_);
        bool known = false;
        for (const auto& node : *nodes_) known = known || node.id == id;
        if (!known) return false;
        if (select_failure) throw kestrune::IoError("write failed");
        preferred_ = id;
        return true;
    }
    std::atomic<int> node_selections{0};
    bool select_failure = false;

    // Speed tests: each answers from `speeds` (absent values when the node has none) once
    // `speed_gate` is set, or when stopped. Runs on the picker's worker.
    kestrune::SpeedResult speed_test(const kestrune::Node& node, CancelFlag& stop) override {
        ++speed_tests;
        const int now_running = ++running_;
        for (int seen = most_at_once.load();
             now_running > seen && !most_at_once.compare_exchange_weak(seen, now_running);) {
        }
        {
            std::lock_guard lock(mutex_);
            measuring_.push_back(node.id);
        }
        while (!speed_gate.is_set() && !stop.wait(std::chrono::milliseconds(5))) {
        }
        ++speed_tests_done;
        --running_;
        std::lock_guard lock(mutex_);
        auto it = speeds.find(node.id);
        return it == speeds.end() ? kestrune::SpeedResult{} : it->second;
    }
    std::vector<std::string> measured() const {
        std::lock_guard lock(mutex_);
        return measuring_;
    }
    std::map<std::string, kestrune::SpeedResult> speeds;  // set before a test starts
    CancelFlag speed_gate;
    std::atomic<int> speed_tests{0}, speed_tests_done{0}, most_at_once{0};

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const std::vector<kestrune::Node>> nodes_ = std::make_shared<const std::vector<kestrune::Node>>();
    std::string preferred_;
    std::optional<std::string> active_id_;
    std::vector<std::string> measuring_;
    std::atomic<int> running_{0};
};

// The connection actions, over the session that `nodes` keeps.
class FakeActions : public ui::ActionsPort {
public:
    struct Action {
        CancelFlag gate;             // the action returns once this is set
        std::function<void()> fail;  // throws, when set
        std::atomic<int> calls{0};
        std::atomic<int> returned{0};  // calls that have left the fake, thrown or not
        std::atomic<bool> on_ui_thread{false};
        Action() { gate.set(); }
    };

    explicit FakeActions(FakeNodes& nodes) : nodes_(nodes) {}

    Action connecting, disconnecting, logging_out;
    Action checking_guard;  // the recovery once the guard has ended
    std::string exit_address = "203.0.113.7";
    std::vector<std::string> progress_texts = {"正在获取代理配置…"};
    // While set, the guard has ended; check_guard then throws it once.
    void set_guard_failure(std::function<void()> failure) {
        std::lock_guard lock(mutex_);
        guard_failure_ = std::move(failure);
    }
    // The same, as the guard's own report brings it: the window's watch hears of it at once.
    void report_guard_failure(std::function<void()> failure) {
        set_guard_failure(std::move(failure));
        std::function<void()> watch;
        {
            std::lock_guard lock(mutex_);
            watch = guard_watch_;
        }
        if (watch) watch();
    }
    void set_guard_watch(std::function<void()> wake) override {
        std::lock_guard lock(mutex_);
        guard_watch_ = std::move(wake);
    }
    std::thread::id ui_thread = std::this_thread::get_id();
    std::string origin = "http://127.0.0.1:18080";
    std::vector<std::string> connected_with;  // the node of each connection made (UI reads after it)

    std::string connect(const CancelFlag& cancel, const Progress& progress) override {
        const Leave leave{connecting};
        enter(connecting);
        for (const auto& text : progress_texts) progress(text);
        connecting.gate.wait(std::chrono::seconds(30));
        if (connecting.fail) connecting.fail();
        if (cancel.is_set()) throw ClientError("cancelled");
        // The preferred node when the catalogue has it, else the first, as the connection does.
        std::optional<std::string> active;
        std::string label = "香港 01 😀";
        const std::string preferred = nodes_.preferred_node();
        for (const auto& node : *nodes_.nodes()) {
            if (node.id != preferred && active) continue;
            active = node.id;
            label = node.label;
        }
        nodes_.set_active(active);
        std::lock_guard lock(mutex_);
        label_ = label;
        connected_with.push_back(active.value_or(""));
        return exit_address;
    }
    void disconnect() override {
        const Leave leave{disconnecting};
        enter(disconnecting);
        disconnecting.gate.wait(std::chrono::seconds(30));
        if (disconnecting.fail) disconnecting.fail();
        nodes_.set_active(std::nullopt);
        std::lock_guard lock(mutex_);
        label_.reset();
    }
    void logout() override {
        const Leave leave{logging_out};
        enter(logging_out);
        logging_out.gate.wait(std::chrono::seconds(30));
        if (logging_out.fail) logging_out.fail();
    }
    bool guard_ended() override {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(guard_failure_);
    }
    void check_guard() override {
        const Leave leave{checking_guard};
        enter(checking_guard);
        checking_guard.gate.wait(std::chrono::seconds(30));
        std::function<void()> failure;
        {
            std::lock_guard lock(mutex_);
            failure = std::exchange(guard_failure_, nullptr);
        }
        if (failure) failure();
    }
    std::optional<std::string> active_node_label() const override {
        std::lock_guard lock(mutex_);
        return label_;
    }
    std::string api_origin() const override { return origin; }
    bool session_unsaved() const override { return unsaved; }
    std::atomic<bool> unsaved{false};

private:
    struct Leave {
        Action& action;
        ~Leave() { ++action.returned; }
    };
    void enter(Action& action) {
        action.on_ui_thread = std::this_thread::get_id() == ui_thread;
        ++action.calls;
    }
    FakeNodes& nodes_;
    mutable std::mutex mutex_;
    std::optional<std::string> label_;
    std::function<void()> guard_failure_;
    std::function<void()> guard_watch_;
};

// What the usage and counter jobs answer. Shared with the jobs, which may outlive the fake.
struct FakeFigures {
    std::mutex mutex;
    std::optional<Json> usage = Json{{"used_bytes", 1536}, {"limit_bytes", 0}};
    std::function<void()> usage_failure;  // throws, when set
    CancelFlag usage_gate;                // the usage job answers once this is set
    std::atomic<int> usage_calls{0};
    std::optional<TrafficCounters> counters;  // the next counter sample; null is a failed one
    std::atomic<int> traffic_calls{0};
    std::atomic<int> last_port{0};
    FakeFigures() { usage_gate.set(); }

    void set_counters(std::uint64_t up, std::uint64_t down) {
        TrafficCounters c;
        c.at("proxy") = {static_cast<std::int64_t>(up), static_cast<std::int64_t>(down)};
        std::lock_guard lock(mutex);
        counters = c;
    }
};

// Plan usage, live counters, the running guard and the access log.
class FakeUsage : public ui::UsagePort {
public:
    std::shared_ptr<FakeFigures> figures = std::make_shared<FakeFigures>();
    AccessLog log;

    std::function<std::optional<Json>()> usage_query() override {
        return [figures = figures]() -> std::optional<Json> {
            ++figures->usage_calls;
            figures->usage_gate.wait(std::chrono::seconds(30));
            std::lock_guard lock(figures->mutex);
            if (figures->usage_failure) figures->usage_failure();
            return figures->usage;
        };
    }
    std::function<std::optional<TrafficCounters>(int)> traffic_query() override {
        return [figures = figures](int port) {
            ++figures->traffic_calls;
            figures->last_port = port;
            std::lock_guard lock(figures->mutex);
            return figures->counters;
        };
    }
    std::optional<ui::GuardInfo> current_guard() const override {
        std::lock_guard lock(mutex_);
        return guard_;
    }
    AccessLog& access_log() override { return log; }
    // A guard instance starts (no statistics port until it reports ready) or ends (nullopt).
    void set_guard(std::optional<ui::GuardInfo> guard) {
        std::lock_guard lock(mutex_);
        guard_ = guard;
    }

private:
    mutable std::mutex mutex_;
    std::optional<ui::GuardInfo> guard_;
};

// The stored preferences, as values: the routing starts as the default one; a set `save_failure`
// makes every save fail; the routing's and the tray word's saves are counted.
class FakePreferences : public ui::PreferencesPort {
public:
    std::atomic<int> routing_saves{0};
    std::atomic<int> hint_notes{0};
    bool save_failure = false;

    std::optional<kestrune::Routing> routing() const { return get(kestrune::ROUTING_PREFERENCE); }
    bool hint_shown() const { return get(kestrune::TRAY_HINT_PREFERENCE).value_or(false); }
    std::optional<kestrune::WindowPosition> window_position() const {
        return get(kestrune::WINDOW_POSITION_PREFERENCE);
    }
    // Absent: no place stored.
    void set_window_position(std::optional<kestrune::WindowPosition> position) {
        std::lock_guard lock(mutex_);
        if (position) values_[kestrune::WINDOW_POSITION_PREFERENCE.file] = *position;
        else values_.erase(kestrune::WINDOW_POSITION_PREFERENCE.file);
    }
    void set_hint_shown(bool shown) {
        std::lock_guard lock(mutex_);
        values_[kestrune::TRAY_HINT_PREFERENCE.file] = shown;
    }
    // Absent: a routing that could not be read.
    void set_routing(std::optional<kestrune::Routing> routing) {
        std::lock_guard lock(mutex_);
        if (routing) values_[kestrune::ROUTING_PREFERENCE.file] = std::move(*routing);
        else values_.erase(kestrune::ROUTING_PREFERENCE.file);
    }

protected:
    std::any value_of(std::string_view file) const override {
        std::lock_guard lock(mutex_);
        const auto found = values_.find(file);
        return found == values_.end() ? std::any() : found->second;
    }
    void save(std::string_view file, const std::function<Json(std::string_view origin)>& data,
              std::any value) override {
        if (file == kestrune::ROUTING_PREFERENCE.file) ++routing_saves;
        if (file == kestrune::TRAY_HINT_PREFERENCE.file) ++hint_notes;
        if (save_failure) throw kestrune::IoError("write failed");
        data("http://127.0.0.1:18080");  // the stored form is made, as the store makes it
        std::lock_guard lock(mutex_);
        values_[file] = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string_view, std::any> values_{{kestrune::ROUTING_PREFERENCE.file, kestrune::Routing()}};
};

// Starting with the system, kept in memory; a set `login_failure` makes the system refuse every
// change of the login item.
class FakeDesktop : public ui::DesktopPort {
public:
    std::atomic<bool> login_item{false};
    bool login_failure = false;
    std::atomic<int> login_changes{0};

    bool starts_at_login() const override { return login_item; }
    void set_starts_at_login(bool on) override {
        ++login_changes;
        if (login_failure) throw kestrune::IoError("the system refused");
        login_item = on;
    }
};

// The real report over a tracker the test drives, and a scripted self-test.
class FakeDiagnostics : public ui::DiagnosticsPort {
public:
    kestrune::Diagnostics diagnostics;
    std::function<void(CancelFlag& stop, const kestrune::CheckSink& sink)> self_test =
        [](CancelFlag&, const kestrune::CheckSink&) {};
    std::atomic<int> self_tests_started{0}, self_tests_running{0};
    // A self-test may outlive its window and the window process's hold on the port, as the
    // connection's does; the fake stays until the last one has left it.
    ~FakeDiagnostics() override {
        for (int i = 0; i < 2000 && self_tests_running > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::string diagnostic_report(const std::string& client_state,
                                  const kestrune::CheckResults& checks) const override {
        return diagnostics.report(client_state, checks);
    }
    void check_connection(CancelFlag& stop, const kestrune::CheckSink& sink) override {
        ++self_tests_started;
        ++self_tests_running;
        self_test(stop, sink);
        --self_tests_running;
    }
};

// Release check and download: scripted answers, set before a check starts.
class FakeUpdates : public ui::UpdatesPort {
public:
    std::function<std::optional<kestrune::Release>(const std::string& installed)> release_check =
        [](const std::string&) { return std::optional<kestrune::Release>(); };
    std::function<std::optional<std::string>(const kestrune::Release&, const CancelFlag&,
                                             const kestrune::DownloadProgress&)>
        release_download = [](const kestrune::Release&, const CancelFlag&, const kestrune::DownloadProgress&) {
            return std::optional<std::string>();
        };
    std::atomic<int> release_checks{0}, update_workers_running{0};

    std::optional<kestrune::Release> check_release(const std::string& installed) override {
        ++release_checks;
        ++update_workers_running;
        try {
            auto found = release_check(installed);
            if (!found) --update_workers_running;
            return found;
        } catch (...) {
            --update_workers_running;
            throw;
        }
    }
    std::optional<std::string> download_release(const kestrune::Release& release, const CancelFlag& stop,
                                                const kestrune::DownloadProgress& progress) override {
        struct Done {
            std::atomic<int>& running;
            ~Done() { --running; }
        } done{update_workers_running};
        return release_download(release, stop, progress);
    }
};

}  // namespace kestrune::gui_test
