// The window's usage and traffic figures: the two polls that tick starts, the events their
// workers post back, and the traffic dialog.
#include <thread>

#include "ui/traffic_dialog.hpp"
#include "ui/usage_display.hpp"
#include "ui/window.hpp"

namespace kestrune::ui {

namespace {

constexpr auto SAMPLE_INTERVAL = std::chrono::seconds(2);

}  // namespace

void Window::display_usage(const Json& answer, const std::string& status) {
    const UsageTexts texts = usage_texts(answer, status);
    root.set_var(usage_remaining, texts.remaining);
    root.set_var(usage_detail, texts.detail);
    root.set_var(usage_percent, texts.percent);
}

void Window::poll_usage() {
    if (busy || usage_pending || clock().now() < usage_next_query) return;
    usage_pending = true;
    // Detached: the job owns what it uses and the queue is shared, so the worker neither keeps
    // the process alive nor outlives anything it touches.
    std::thread([queue = events, job = connection.usage_query(), generation = usage_generation] {
        Json answer = nullptr;
        std::string status = "暂不可用";
        try {
            if (auto result = job()) answer = std::move(*result);
            else status = "未登录";
        } catch (...) {
            // Service, network and malformed-answer failures alike: the figures are unavailable.
        }
        queue->post(UsageEvent{generation, std::move(answer), std::move(status)});
    }).detach();
}

void Window::restart_rate() {
    traffic_sample.reset();
    traffic_last_query.reset();
    if (traffic_owner) root.set_var(transfer, "实时流量 · 正在读取…");
}

void Window::poll_traffic(bool sample) {
    const std::optional<GuardInfo> guard = connection.current_guard();
    const std::optional<std::uint64_t> id = guard ? std::optional(guard->id) : std::nullopt;
    if (id != traffic_owner) {
        traffic_owner = id;
        traffic_sample.reset();
        traffic_last_query.reset();
        root.set_var(transfer, guard ? "实时流量 · 正在读取…" : "实时流量 · 未连接");
    }
    if (!sample || !guard || !guard->stats_port || traffic_pending) return;
    const Duration now = clock().now();
    if (traffic_last_query && now - *traffic_last_query < SAMPLE_INTERVAL) return;
    traffic_pending = true;
    traffic_last_query = now;
    std::thread([queue = events, job = connection.traffic_query(), id = guard->id, port = *guard->stats_port] {
        std::optional<TrafficCounters> counters;
        try {
            counters = job(port);
        } catch (...) {
            // A failed query is a missing sample, as its own failures are.
        }
        queue->post(TrafficEvent{id, clock().seconds(), std::move(counters)});
    }).detach();
}

void Window::update_traffic(std::uint64_t guard, double time, const std::optional<TrafficCounters>& counters) {
    traffic_pending = false;
    const std::optional<GuardInfo> current = connection.current_guard();
    if (guard != traffic_owner || !current || guard != current->id) return;
    if (!counters) {
        traffic_sample.reset();
        root.set_var(transfer, "实时流量 · 暂不可用");
        return;
    }
    const std::optional<TrafficSample> previous = std::exchange(traffic_sample, TrafficSample{time, *counters});
    if (!previous) {
        root.set_var(transfer, "实时流量 · 正在读取…");
        return;
    }
    root.set_var(transfer, rate_text(previous->second, *counters, time - previous->first));
}

const TrafficSample* Window::current_traffic_sample() const {
    if (!traffic_sample || !traffic_owner) return nullptr;
    const std::optional<GuardInfo> current = connection.current_guard();
    if (!current || current->id != *traffic_owner) return nullptr;
    return &*traffic_sample;
}

void Window::open_traffic() {
    if (!traffic_dialog) traffic_dialog = std::make_unique<TrafficDialog>(*this);
    traffic_dialog->open_or_raise();
}

}  // namespace kestrune::ui
