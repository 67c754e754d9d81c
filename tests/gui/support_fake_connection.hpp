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
#include "ui/ports.hpp"

namespace kestrune::gui_test {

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

    std::atomic<int> guard_checks{0};

private:
    void enter(Action& action) {
        action.on_ui_thread = std::this_thread::get_id() == ui_thread;
        ++action.calls;
    }
    mutable std::mutex mutex_;
    std::optional<std::string> label_;
};

}  // namespace kestrune::gui_test
