// A connection double for the window tests: each action can be held at a gate and made to fail.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "core/guard_handle.hpp"
#include "ui/ports.hpp"

namespace kestrune::gui_test {

// What the usage and counter jobs answer. Shared with the jobs, which may outlive the double.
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

class FakeConnection : public ui::ConnectionPort {
public:
    struct Action {
        CancelFlag gate;                          // the action returns once this is set
        std::function<void()> fail;               // throws, when set
        std::atomic<int> calls{0};
        std::atomic<bool> on_ui_thread{false};
        Action() { gate.set(); }
    };

    Action connecting, disconnecting, logging_out;
    std::string exit_address = "203.0.113.7";
    std::vector<std::string> progress_texts = {"正在获取代理配置…"};
    std::function<void()> guard_failure;  // check_guard throws this once, when set
    std::optional<std::string> mode;
    std::thread::id ui_thread = std::this_thread::get_id();

    // ActionsPort
    std::string connect(const CancelFlag& cancel, const Progress& progress) override {
        enter(connecting);
        for (const auto& text : progress_texts) progress(text);
        connecting.gate.wait(std::chrono::seconds(30));
        if (connecting.fail) connecting.fail();
        if (cancel.is_set()) throw ClientError("cancelled");
        std::lock_guard lock(mutex_);
        label_ = "香港 01 😀";
        return exit_address;
    }
    void disconnect() override {
        enter(disconnecting);
        disconnecting.gate.wait(std::chrono::seconds(30));
        if (disconnecting.fail) disconnecting.fail();
        std::lock_guard lock(mutex_);
        label_.reset();
    }
    void logout() override {
        enter(logging_out);
        logging_out.gate.wait(std::chrono::seconds(30));
        if (logging_out.fail) logging_out.fail();
    }
    void check_guard() override {
        ++guard_checks;
        if (auto failure = std::exchange(guard_failure, nullptr)) failure();
    }
    std::optional<std::string> active_node_label() const override {
        std::lock_guard lock(mutex_);
        return label_;
    }
    std::string api_origin() const override { return "http://127.0.0.1:18080"; }

    // RoutingPort
    std::optional<std::string> routing_mode() const override { return mode; }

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

    std::atomic<int> guard_checks{0};

private:
    void enter(Action& action) {
        action.on_ui_thread = std::this_thread::get_id() == ui_thread;
        ++action.calls;
    }
    mutable std::mutex mutex_;
    std::optional<std::string> label_;
    std::optional<ui::GuardInfo> guard_;
};

}  // namespace kestrune::gui_test
